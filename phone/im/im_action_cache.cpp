/*
 * Keeps pending IM actions in a list and carries them from submission to deletion. A submitted
 * action takes a reference on its conversation, gets a number and a row, and is listed when the
 * row's store completes; then try_exec may run it. Type hooks report back through update_state and
 * complete_with, and DONE starts the row's deletion, whose completion frees the record. Stored
 * rows rejoin the list under their old ids, and submissions made before they are read wait in a
 * second list. Row operations still out are counted, and the last one frees a destroyed queue.
 */
#include <cstdlib>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_state.h"
#include "phone/im/im_action.h"
#include "phone/im/im_action_attachment.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_store.h"
#include "phone/im/im_subscription.h"
#include "phone/im/im_views.h"

// The queue's life cycle shared by every action type: numbering, the row in
// im.db, running when the subscription is active, the one retry timer, the
// chain to a successor and the reload after a restart.

namespace {

unsigned long long conv(uint64_t id) { return static_cast<unsigned long long>(id); }

im_action *head(const dlist *list) { return static_cast<im_action *>(dlist_head(list)); }
im_action *next(const im_action *a) { return static_cast<im_action *>(dlist_next_i(a)); }

void try_exec(im_action *a);
void delete_action(im_action *a);

// Frees the record and leaves its row alone, so a stored action destroyed without delete_action
// comes back at the next load. The two flags tell which list, if either, holds the record. The
// conversation reference may already be null, since delete_action returns it early.
void destroy_action(im_action *a) {
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) destroy", a->id, a->type);
  if (a->destroy) a->destroy(a);
  if (a->cache && a->listed) dlist_remove_i(&a->cache->actions, a);
  if (a->cache && a->waiting_for_load) dlist_remove_i(&a->cache->early, a);
  a->listed = 0;
  a->waiting_for_load = 0;
  if (a->conversation_ref) {
    if (im_model *model = a->cache ? a->cache->model : im_model_get()) im_model_return_ref(model, a->conversation_ref);
    a->conversation_ref = nullptr;
  }
  small_free(a);
}

// The queue and its callbacks are set before the lookups and stay set on failure: the loading
// paths need a->cache for delete_action, while submit clears it again.
error_code set_props(im_action_cache *cache, im_action *a) {
  a->cache = cache;
  a->update_state = im_action_cache_update_state;
  a->complete_with = im_action_cache_complete_with;
  im_conversation *c = im_model_find_conversation(cache->model, a->conversation_id);
  if (!c) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) set_props, action refers to uncached conversation %llu", a->id, a->type,
            conv(a->conversation_id));
    return ERROR_NOT_FOUND;
  }
  im_message *m = nullptr;
  if (!c->messages || im_messages_model_get(c->messages, a->message_index, &m) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) set_props, action refers to uncached message %llu/%u", a->id, a->type,
            conv(a->conversation_id), a->message_index);
    return ERROR_NOT_FOUND;
  }
  a->conversation = c;
  a->message = m;
  return ERROR_SUCCESS;
}

// A row operation's completion after the queue was destroyed: the model,
// its references and its requests are gone, so only the records are freed.
bool outlived(im_action *a) {
  im_action_cache *cache = a->cache;
  // With two operations out in a destroyed queue, the first completion takes the count from 2 to 1
  // and frees its action; the second reaches 0 and frees the queue as well.
  cache->in_flight--;
  if (!cache->destroyed) return false;
  small_free(a);
  if (cache->in_flight == 0) free(cache);
  return true;
}

// Runs as the worker's completion, or directly from store_new when no operation could be made. The
// action is listed before its submitted hook runs so that a lookup by id finds it, and an error
// from that hook does not stop try_exec.
void stored(error_code err, void *user) {
  auto *a = static_cast<im_action *>(user);
  if (outlived(a)) return;
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) store_cb, err = %p{error}", a->id, a->type, &err);
  // A row that cannot be written (a full disk, say) costs only the resume
  // after a restart: the user's text or file is still sent now, instead of
  // being dropped unsent.
  if (err != ERROR_SUCCESS)
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) runs without its row, err = %p{error}", a->id, a->type, &err);
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) submit", a->id, a->type);
  dlist_push_back_i(&a->cache->actions, a);
  a->listed = 1;
  if (a->submitted) {
    error_code e = a->submitted(a);
    if (e != ERROR_SUCCESS) QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) submit, err = %p{error}", a->id, a->type, &e);
  }
  try_exec(a);
}

// Writes the numbered action's row; the row's completion lists it.
void store_new(im_action *a) {
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) store", a->id, a->type);
  qz::phone::datastore::im_action_dto dto = {};
  dto.id = a->id;
  dto.type = a->type;
  dto.conversation_id = a->conversation_id;
  dto.message_index = a->message_index;
  datastore_worker *worker = im_datastore_worker_get();
  datastore_op_handle *op = worker ? datastore_im_store_action(&dto, a, stored) : nullptr;
  // Raised before either path below, because stored lowers it again even when it is called
  // directly.
  a->cache->in_flight++;
  if (!op) {
    stored(ERROR_OUT_OF_MEMORY, a);
    return;
  }
  datastore_worker_submit(worker, op);
}

void deleted(error_code err, void *user) {
  auto *a = static_cast<im_action *>(user);
  if (outlived(a)) return;
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) delete_cb, err = %p{error}", a->id, a->type, &err);
  destroy_action(a);
}

// Ends an action in two steps: the conversation reference goes back now, the record stays until
// the row's deletion completes. Meanwhile it may still be listed as DONE, which the walks over the
// list pass over. Callers set DONE first and must not use the action afterwards, since without a
// row operation it is freed before this returns.
void delete_action(im_action *a) {
  if (a->conversation_ref) {
    if (im_model *model = a->cache ? a->cache->model : im_model_get()) im_model_return_ref(model, a->conversation_ref);
    a->conversation_ref = nullptr;
  }
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) delete", a->id, a->type);
  datastore_worker *worker = im_datastore_worker_get();
  datastore_op_handle *op = worker ? datastore_im_delete_action(a->id, a, deleted) : nullptr;
  a->cache->in_flight++;
  if (!op) {
    deleted(ERROR_OUT_OF_MEMORY, a);
    return;
  }
  datastore_worker_submit(worker, op);
}

// Runs a pending action if its conversation's subscription is active and otherwise leaves it for a
// later pass. An exec hook that returns an error loses its record here, so a hook that merely
// wants another try has to return success and stay PENDING.
void try_exec(im_action *a) {
  // A stored action whose conversation is still loading has no message yet;
  // it is tried once the conversation is there.
  if (a->state != IM_CACHED_ACTION_STATE_PENDING || !a->exec || !a->message) return;
  im_subscription_model *subscriptions = a->cache->model->subscriptions;
  uint32_t state = subscriptions ? im_subscription_state(subscriptions, a->conversation_id) : IM_SUBSCRIPTION_NONE;
  if (state == IM_SUBSCRIPTION_ACTIVE) {
    QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) exec", a->id, a->type);
    error_code err = a->exec(a, im_subscription_data_get(subscriptions, a->conversation_id));
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) exec, %p{error}", a->id, a->type, &err);
      // The row stays: the action comes back at the next start.
      destroy_action(a);
    }
  } else if (state == IM_SUBSCRIPTION_NONE) {
    QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) not subscribed to %llu", a->id, a->type, conv(a->conversation_id));
  }
}

// Each pass walks a snapshot: running an action may end it.
void run_all(im_action_cache *cache) {
  size_t n = dlist_size(&cache->actions);
  if (n == 0) return;
  auto **snapshot = static_cast<im_action **>(malloc(n * sizeof(im_action *)));
  if (!snapshot) return;
  size_t i = 0;
  for (im_action *a = head(&cache->actions); a && i < n; a = next(a)) snapshot[i++] = a;
  n = i;
  uint32_t *ids = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
  if (!ids) {
    free(snapshot);
    return;
  }
  // The ids are copied up front because a snapshot pointer may be stale by its turn. If action 5
  // ends action 6 and a new action 9 reuses the memory, looking up 6 finds nothing, and the old
  // pointer is compared without being read.
  for (i = 0; i < n; i++) ids[i] = snapshot[i]->id;
  for (i = 0; i < n; i++) {
    // Only actions still listed under the same id are run.
    im_action *a = im_action_cache_find(cache, ids[i]);
    if (a == snapshot[i]) try_exec(a);
  }
  free(ids);
  free(snapshot);
}

void retry_fired(qzloop_timer *, void *arg) { run_all(static_cast<im_action_cache *>(arg)); }

// Runs after load_finished is set. Popping from the front numbers the actions in the order they
// were submitted.
void release_early(im_action_cache *cache) {
  while (im_action *a = static_cast<im_action *>(dlist_pop_front(&cache->early))) {
    a->waiting_for_load = 0;
    a->id = cache->next_id++;
    store_new(a);
  }
}

// The subscription's update cycle may have ended before the stored action
// was read, and none may follow: an action that can run now runs now.
void run_loaded(im_action *a) {
  // The id is read before the hook, which may end and free the action; the lookup then shows
  // whether the same record is still listed and not DONE. If the hook left it IN_PROGRESS, waiting
  // for an old answer, try_exec does nothing.
  uint32_t id = a->id;
  if (a->loaded) {
    error_code err = a->loaded(a);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) loaded, err = %p{error}", a->id, a->type, &err);
  }
  if (im_action_cache_find(a->cache, id) == a) try_exec(a);
}

// The action is named by its id: by the time the conversation has loaded
// it may be gone, and a cancelled load never calls back at all.
void model_loaded(error_code err, void *user) {
  im_action *a = im_action_cache_find(im_action_cache_get(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)));
  if (!a) return;
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) model_load_cb %llu, err = %p{error}", a->id, a->type,
            conv(a->conversation_id), &err);
    a->state = IM_CACHED_ACTION_STATE_DONE;
    delete_action(a);
    return;
  }
  if (set_props(a->cache, a) != ERROR_SUCCESS) {
    a->state = IM_CACHED_ACTION_STATE_DONE;
    delete_action(a);
    return;
  }
  run_loaded(a);
}

// Removes a row that could not be turned into an action. The completion touches neither a record
// nor the queue, so in_flight is left alone.
void delete_row_only(uint32_t id) {
  datastore_worker *worker = im_datastore_worker_get();
  datastore_op_handle *op = worker ? datastore_im_delete_action(id, nullptr, [](error_code, void *) {}) : nullptr;
  if (op) datastore_worker_submit(worker, op);
}

// Turns a row into a listed action. The queue pointer and callbacks are set first because later
// failures go through delete_action. With the conversation cached the action goes on here;
// otherwise it is listed without a message until model_loaded fills it in.
void load_one(im_action_cache *cache, const im_action_dto *row) {
  im_action *a = nullptr;
  error_code err = im_action_from_dto(row->id, row->type, row->conversation_id, row->message_index, &a);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) from_dto, err = %p{error}", row->id, row->type, &err);
    delete_row_only(row->id);
    return;
  }
  a->cache = cache;
  a->update_state = im_action_cache_update_state;
  a->complete_with = im_action_cache_complete_with;
  bool held = im_model_find_conversation(cache->model, a->conversation_id) != nullptr;
  im_ref_options options = {};
  if (!held) {
    options.callback = model_loaded;
    options.user = reinterpret_cast<void *>(uintptr_t{a->id});
  }
  err = im_model_take_ref(cache->model, a->conversation_id, &options, &a->conversation_ref);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) take_ref, err = %p{error}", a->id, a->type, &err);
    a->state = IM_CACHED_ACTION_STATE_DONE;
    delete_action(a);
    return;
  }
  dlist_push_back_i(&cache->actions, a);
  a->listed = 1;
  if (!held) return;  // model_loaded goes on
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) load_cb", a->id, a->type);
  if (set_props(cache, a) != ERROR_SUCCESS) {
    a->state = IM_CACHED_ACTION_STATE_DONE;
    delete_action(a);
    return;
  }
  run_loaded(a);
}

// load_finished is set after a failed read as well, while loaded needs success: new actions are
// then numbered, but im_action_cache_count_by_type still gives ERROR_NOT_INITIALISED.
void loaded_rows(error_code err, void *user, dlist *rows) {
  if (err == ERROR_CANCELLED) {
    // Cancelled by a clear: the queue may be gone by now.
    while (void *row = dlist_pop_front(rows)) small_free(row);
    return;
  }
  auto *cache = static_cast<im_action_cache *>(user);
  cache->load_op = 0;
  QZ_INFO(DEBUG_IM, "im_action load_cb, err = %p{error}", &err);
  if (err == ERROR_SUCCESS) {
    // A hook run from load_one may submit an action of its own. While load_finished is false that
    // one joins the early list and is numbered after the stored ids: with rows 4 and 9 and next_id
    // at 1, next_id first moves to 10.
    for (auto *row = static_cast<im_action_dto *>(dlist_head(rows)); row;
         row = static_cast<im_action_dto *>(dlist_next_i(row)))
      load_one(cache, row);
    // Every stored id is past: a new action never meets an old row's key.
    for (auto *row = static_cast<im_action_dto *>(dlist_head(rows)); row;
         row = static_cast<im_action_dto *>(dlist_next_i(row)))
      if (row->id >= cache->next_id) cache->next_id = row->id + 1;
    cache->loaded = true;
    state_update_push_by_type(STATE_TYPE_IM);
  }
  while (void *row = dlist_pop_front(rows)) small_free(row);
  cache->load_finished = true;
  release_early(cache);
}

}  // namespace

error_code im_action_cache_create(im_model *model, qzloop *loop, im_action_cache **out) {
  auto *cache = static_cast<im_action_cache *>(calloc(1, sizeof(im_action_cache)));
  if (!cache) return ERROR_OUT_OF_MEMORY;
  dlist_init(&cache->actions);
  dlist_init(&cache->early);
  cache->next_id = IM_ACTION_FIRST_ID;
  cache->model = model;
  error_code err = qzloop_timer_create(loop, "im_action_retry_timer", &cache->retry_timer);
  if (err != ERROR_SUCCESS) {
    free(cache);
    return err;
  }
  *out = cache;
  return ERROR_SUCCESS;
}

// Clearing comes first because cancel hooks can start row deletions and the retry timer; after it
// the timer is destroyed and in_flight is read. With operations still out, the memory is left for
// outlived to free.
void im_action_cache_destroy(im_action_cache *cache) {
  if (!cache) return;
  im_action_cache_clear(cache);
  qzloop_timer_destroy(&cache->retry_timer);
  if (cache->in_flight) {
    cache->destroyed = true;
    return;
  }
  free(cache);
}

error_code im_action_cache_load(im_action_cache *cache) {
  datastore_worker *worker = im_datastore_worker_get();
  if (!worker) return ERROR_NOT_INITIALISED;
  datastore_op_handle *op = datastore_im_load_actions(cache, loaded_rows);
  if (!op) return ERROR_OUT_OF_MEMORY;
  cache->load_op = datastore_worker_submit(worker, op);
  return ERROR_SUCCESS;
}

// On success the queue owns the action, which may already have run or been freed on return,
// because store_new calls stored directly when it has no row operation. If the lookup or the
// reference fails, the caller still owns it, and a->cache is null again so that it can be freed or
// submitted anew.
error_code im_action_cache_submit(im_action_cache *cache, im_action *a) {
  if (a->cache) return ERROR_ALREADY_EXISTS;
  // Before the stored actions are read their ids are unknown: a number
  // given now could be one of theirs. Such an action waits, in order.
  bool early = !cache->load_finished;
  if (!early) a->id = cache->next_id++;
  error_code err = set_props(cache, a);
  if (err != ERROR_SUCCESS) {
    a->cache = nullptr;
    return err;
  }
  err = im_model_take_ref(cache->model, a->conversation_id, nullptr, &a->conversation_ref);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) take_ref, err = %p{error}", a->id, a->type, &err);
    a->cache = nullptr;
    return err;
  }
  // Until release_early the action has no number and is outside the main list, so the find and
  // count functions do not see it.
  if (early) {
    QZ_INFO(DEBUG_IM, "im_action (type=%d) waits for the stored actions", a->type);
    dlist_push_back_i(&cache->early, a);
    a->waiting_for_load = 1;
    return ERROR_SUCCESS;
  }
  store_new(a);
  return ERROR_SUCCESS;
}

// DONE actions are passed over although they can stay listed until their row is deleted, so a late
// callback holding an id does not revive one.
im_action *im_action_cache_find(im_action_cache *cache, uint32_t id) {
  if (!cache) return nullptr;
  for (im_action *a = head(&cache->actions); a; a = next(a))
    if (a->id == id && a->state != IM_CACHED_ACTION_STATE_DONE) return a;
  return nullptr;
}

error_code im_action_cache_find_in_progress(im_action_cache *cache, uint64_t conversation_id, uint32_t message_index,
                                            im_action **out) {
  for (im_action *a = head(&cache->actions); a; a = next(a)) {
    if (a->state == IM_CACHED_ACTION_STATE_DONE || a->conversation_id != conversation_id ||
        a->message_index != message_index)
      continue;
    *out = a;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

error_code im_action_cache_count_by_type(im_action_cache *cache, uint32_t type, uint32_t *count) {
  *count = 0;
  if (!cache || !cache->loaded) return ERROR_NOT_INITIALISED;
  for (im_action *a = head(&cache->actions); a; a = next(a))
    if (a->type == static_cast<int32_t>(type) && a->state != IM_CACHED_ACTION_STATE_DONE) ++*count;
  return ERROR_SUCCESS;
}

error_code im_action_cache_cancel(im_action_cache *, im_action *a) {
  if (!a->cancel || a->state == IM_CACHED_ACTION_STATE_DONE) return ERROR_NOT_SUPPORTED;
  error_code err = a->cancel(a);
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) cancel, err =%p{error}", a->id, a->type, &err);
  return err;
}

// One timer serves the whole queue. A request made while it runs joins the existing deadline
// instead of moving it, so frequent requests cannot push the retry back.
void im_action_cache_schedule_retry(im_action_cache *cache) {
  if (qzloop_timer_is_scheduled(&cache->retry_timer)) return;
  QZ_WARN(DEBUG_IM, "schedule_retry for %dms", static_cast<int>(IM_ACTION_RETRY_MS));
  qzloop_timer_schedule_rel(&cache->retry_timer, qz_dur_from_ms(IM_ACTION_RETRY_MS), retry_fired, cache);
}

// DONE is final, and repeating the current state has no effect. An action starts out PENDING, so
// setting PENDING on it then does not start the timer; hooks in that position call
// im_action_cache_schedule_retry themselves. After DONE the caller must not touch the action.
void im_action_cache_update_state(im_action *a, int32_t state) {
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) update_state %d", a->id, a->type, static_cast<int>(state));
  if (a->state == IM_CACHED_ACTION_STATE_DONE) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) already done", a->id, a->type);
    return;
  }
  if (a->state == state) {
    QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) already in state %d", a->id, a->type, static_cast<int>(state));
    return;
  }
  a->state = state;
  if (state == IM_CACHED_ACTION_STATE_DONE) delete_action(a);
  else if (state == IM_CACHED_ACTION_STATE_PENDING) im_action_cache_schedule_retry(a->cache);
}

void im_action_cache_complete_with(im_action *a, im_action *successor) {
  QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) complete_and_submit (id=%u,type=%d)", a->id, a->type,
           successor ? successor->id : 0, successor ? successor->type : -1);
  QZ_ASSERT(a->cache, "action->cache");
  QZ_ASSERT(a->state != IM_CACHED_ACTION_STATE_DONE, "action->state != IM_CACHED_ACTION_STATE_DONE");
  // Set directly, since update_state would begin the deletion before the successor is in. The
  // successor takes its own conversation reference before delete_action returns this one, so the
  // conversation stays referenced across the change.
  a->state = IM_CACHED_ACTION_STATE_DONE;
  if (successor) {
    error_code err = im_action_cache_submit(a->cache, successor);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) successor not submitted, err = %p{error}", a->id, a->type, &err);
      im_action_free(successor);
    }
  }
  delete_action(a);
}

// For an action the queue does not own: it unlinks nothing and returns no conversation reference.
void im_action_free(im_action *a) {
  if (!a) return;
  if (a->destroy) a->destroy(a);
  small_free(a);
}

// Looks the pair up again by id and index and refreshes the pointers kept in the action, so that a
// hook running after a wait does not use older ones. The outputs are written only on success.
error_code im_action_lookup(im_action *a, im_conversation **conversation, im_message **message) {
  im_model *model = a->cache ? a->cache->model : im_model_get();
  im_conversation *c = im_model_find_conversation(model, a->conversation_id);
  im_message *m = nullptr;
  if (!c || !c->messages || im_messages_model_get(c->messages, a->message_index, &m) != ERROR_SUCCESS)
    return ERROR_NOT_FOUND;
  a->conversation = c;
  a->message = m;
  *conversation = c;
  *message = m;
  return ERROR_SUCCESS;
}

// The model's connection events, the end of an update cycle and sign-out.

void im_action_cache_notify(im_action_cache *cache, uint32_t event) {
  if (!cache) cache = im_action_cache_get();
  if (!cache) return;
  // The count is taken first, so actions appended by a hook wait for the next event: with three
  // listed and a fourth added midway, the walk stops after three.
  size_t n = dlist_size(&cache->actions);
  for (im_action *a = head(&cache->actions); a && n > 0; n--) {
    im_action *after = next(a);
    if (a->notify && a->state != IM_CACHED_ACTION_STATE_DONE) a->notify(a, event);
    a = after;
  }
}

void im_action_cache_update(im_action_cache *cache, uint64_t) {
  if (!cache) cache = im_action_cache_get();
  if (cache) run_all(cache);
}

// Actions without a cancel hook are destroyed and their rows stay for the next load. A cancel hook
// may set DONE instead, as the previews do, which removes the row.
void im_action_cache_clear(im_action_cache *cache) {
  if (!cache) cache = im_action_cache_get();
  if (!cache) return;
  if (cache->load_op) {
    if (datastore_worker *worker = im_datastore_worker_get()) datastore_op_cancel(worker, cache->load_op);
    cache->load_op = 0;
    // As after a failed load, new actions are numbered from here on.
    cache->load_finished = true;
  }
  while (im_action *a = head(&cache->early)) destroy_action(a);
  // The list is emptied into a local one with listed at 0, so hooks run below do not find these
  // actions by id, and destroy_action does not unlink them from a list they have left.
  dlist rest;
  dlist_init(&rest);
  while (im_action *a = static_cast<im_action *>(dlist_pop_front(&cache->actions))) {
    a->listed = 0;
    dlist_push_back_i(&rest, a);
  }
  while (im_action *a = static_cast<im_action *>(dlist_pop_front(&rest))) {
    if (a->state == IM_CACHED_ACTION_STATE_DONE) continue;  // its row deletion frees it
    if (!a->cancel) {
      destroy_action(a);
      continue;
    }
    error_code err = a->cancel(a);
    QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) cancel, err =%p{error}", a->id, a->type, &err);
  }
}
