/*
 * Keeps the conversations that some caller holds a reference to, and moves their changes between
 * the datastore, the subscriptions and the caches around them. The first reference to an id starts
 * a datastore load, whose callback builds the message model, lists the conversation, answers the
 * waiting references and brings the subscription into line. Later changes only mark a conversation
 * dirty and arm one timer, whose pass hands clones to the datastore worker and announces new IM
 * state. Returning the last reference undoes this: it unsubscribes, cancels a load still under way
 * and frees the conversation. Creation publishes a single global model as its last step that can
 * fail, and connection or sign-in messages are passed on to the parts the model owns.
 */
#include "phone/im/im_model.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_state.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/im/im_action.h"
#include "phone/im/im_avatar_controller.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_contact_cache.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_store.h"
#include "phone/im/im_subscription.h"

namespace {

// Changes made within this time of the first one share a single store pass, because an armed timer
// is not moved.
constexpr int64_t UPDATE_DELAY_MS = 50;

// One entry exists for each reference taken, and the im_conversation_ref given to callers is this
// pointer cast. The link stands first because the list calls take and return the entry itself.
struct ref_entry {
  dlist_node link;
  uint64_t conversation_id;
  im_ref_options options;
  // The worker's handle for the load, 0 once the load has reported. Later entries copy it from the
  // first, so whichever reference is returned last can still cancel.
  int64_t load_op;
  uint32_t *count;  // shared by every entry of the id
};

im_model *the_model;

// The zero fill matters: im_model_free tells from null pointers and false flags which parts of a
// half-built model exist, and a new ref_entry starts with no load and no options.
template <typename T>
T *allocate() {
  return static_cast<T *>(calloc(1, sizeof(T)));
}

// Also serves as the test for whether an id is still referenced at all, so callers unlink an entry
// before asking about the others.
ref_entry *first_entry(im_model *model, uint64_t id) {
  for (auto *e = static_cast<ref_entry *>(dlist_head(&model->refs)); e; e = static_cast<ref_entry *>(dlist_next_i(e)))
    if (e->conversation_id == id) return e;
  return nullptr;
}

im_conversation *find_in(const dlist *list, uint64_t id) {
  for (auto *c = static_cast<im_conversation *>(dlist_head(list)); c; c = static_cast<im_conversation *>(dlist_next_i(c)))
    if (c->id == id) return c;
  return nullptr;
}

void schedule_update(im_model *model, int64_t delay_ms);

// Stores each dirty conversation as a clone, so the live one can go on changing while the worker
// holds the batch. Only the complete list is walked; an incomplete conversation is never written
// from here.
void update_callback(qzloop_timer *, void *arg) {
  auto *model = static_cast<im_model *>(arg);
  dlist batch;
  dlist_init(&batch);
  bool retry = false;
  for (auto *c = static_cast<im_conversation *>(dlist_head(&model->conversations)); c;
       c = static_cast<im_conversation *>(dlist_next_i(c))) {
    if (!c->dirty) continue;
    im_conversation *copy = im_conversation_clone(c);
    if (!copy) {
      // Stays dirty: the next pass stores it, or the change is never written.
      retry = true;
      continue;
    }
    // Raised only once the clone exists, so a failed clone uses up no number. The clone still has
    // the old value and dirty flag, hence the two copies below.
    c->ecapi_change_sequence++;
    c->dirty = 0;
    copy->ecapi_change_sequence = c->ecapi_change_sequence;
    copy->dirty = 0;
    // The clone was taken before this loop, so these marks change the live members only.
    for (auto *m = static_cast<im_member *>(dlist_head(&c->members)); m; m = static_cast<im_member *>(dlist_next_i(m))) {
      m->stored = 1;
      m->dirty = 0;
    }
    dlist_push_back_i(&batch, copy);
  }
  if (!dlist_empty(&batch)) {
    QZ_INFO(DEBUG_IM, "Updated %zu dirty conversations", static_cast<size_t>(dlist_size(&batch)));
    datastore_worker *worker = im_datastore_worker_get();
    // Without a worker there is no operation and the batch stays full; the loop after the submit
    // then frees the clones. Otherwise the completion lambda frees the list it is given, whatever
    // the error.
    datastore_op_handle *op = worker ? datastore_im_store_conversations(&batch, nullptr, [](error_code, void *, dlist *list) {
      while (auto *c = static_cast<im_conversation *>(dlist_pop_front(list))) im_conversation_free(c);
    })
                                     : nullptr;
    if (op) datastore_worker_submit(worker, op);
    while (auto *c = static_cast<im_conversation *>(dlist_pop_front(&batch))) im_conversation_free(c);
  }
  // Pushed even when nothing was dirty: a fresh load arms the timer just to get here.
  state_update_push_by_type(STATE_TYPE_IM);
  if (retry) schedule_update(model, UPDATE_DELAY_MS);
}

// Does nothing while a pass is pending, so the earlier deadline stands: a request for 0 ms made 10
// ms into a 50 ms wait still runs at 50 ms. A steady flow of changes therefore cannot keep putting
// the store off.
void schedule_update(im_model *model, int64_t delay_ms) {
  if (!model->update_timer_made || qzloop_timer_is_scheduled(&model->update_timer)) return;
  qzloop_timer_schedule_rel(&model->update_timer, qz_dur_from_ms(delay_ms), update_callback, model);
}

// One reference asking for it is enough, so the answer must be worked out again whenever a
// reference comes or goes.
bool wants_super(im_model *model, uint64_t id) {
  for (auto *e = static_cast<ref_entry *>(dlist_head(&model->refs)); e; e = static_cast<ref_entry *>(dlist_next_i(e)))
    if (e->conversation_id == id && e->options.super) return true;
  return false;
}

// Makes the subscription match the references left. Unforced, it renews an existing subscription
// but does not begin one, so a second reference taken during the load leaves the state at none;
// the load callback then forces the first subscribe. With no reference left, an existing
// subscription is ended.
void subscription_in_line(im_model *model, uint64_t id, bool forced) {
  if (!model->subscriptions) return;
  uint32_t state = im_subscription_state(model->subscriptions, id);
  if (first_entry(model, id)) {
    if (state == IM_SUBSCRIPTION_NONE && !forced) return;
    im_subscribe(model->subscriptions, id, wants_super(model, id));
  } else if (state != IM_SUBSCRIPTION_NONE) {
    im_unsubscribe(model->subscriptions, id);
  }
}

// Only a duologue has a single other member whose contact is worth asking for; other types return
// at once.
void refresh_other(im_model *model, const im_conversation *c) {
  if (c->type != IM_CONVERSATION_TYPE_DUOLOGUE || !model->contact_cache) return;
  if (const im_member *other = im_conversation_find_other(c))
    im_contact_cache_update(model->contact_cache, im_contact_cache_key_member(c->id, other->member_index));
}

// Frees what the result still holds, not the result itself. Anything the caller wants to keep must
// be taken out of it first.
void free_load_result(im_conversation_dto *result) {
  im_conversation_free(result->conversation);
  result->conversation = nullptr;
  while (auto *m = static_cast<im_message *>(dlist_pop_front(&result->messages))) im_message_free(m);
  while (auto *k = static_cast<action_contact *>(dlist_pop_front(&result->contacts))) qz::phone::datastore::datastore_im_free_contact(k);
}

// Turns a finished load into a live conversation, or reports the failure to the waiting
// references. It goes through the_model, not the user argument, because the model may have been
// freed while the load ran.
void load_conversation_cb(error_code err, void *, im_conversation_dto *result) {
  im_model *model = the_model;
  uint64_t id = result->conversation_id;
  // A cancelled load belongs to references that are gone.
  if (err == ERROR_CANCELLED || !model || !first_entry(model, id)) {
    free_load_result(result);
    return;
  }
  // A load can succeed without finding a row; the waiting callbacks are told not found instead of
  // success.
  if (err == ERROR_SUCCESS && !result->conversation) err = ERROR_NOT_FOUND;
  im_conversation *c = nullptr;
  if (err == ERROR_SUCCESS) {
    c = result->conversation;
    // Ownership moves to c here. Without clearing the field, the failure path below would free the
    // conversation a second time.
    result->conversation = nullptr;
    c->messages = im_messages_model_create(id, model->subscriptions, model->cloud_queue, nullptr, model->loop);
    if (!c->messages) {
      err = ERROR_OUT_OF_MEMORY;
      im_conversation_free(c);
      c = nullptr;
    }
  }
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Cache load failed for %llu, err = %p{error}", static_cast<unsigned long long>(id), &err);
    free_load_result(result);
  } else {
    im_messages_model_set_message_count(c->messages, c->cloud_message_count);
    im_messages_model_set_agg_read_index(c->messages, c->aggregate_read_index);
    im_messages_model_set_self_active(c->messages, im_conversation_self_is_active(c));
    im_messages_model_load(c->messages, &result->messages);
    if (const im_member *self = im_conversation_find_self(c)) {
      im_messages_model_set_read_index(c->messages, self->read_index);
      c->self_cloud_read_index = self->cloud_read_index;
    }
    // A contact the cache accepts belongs to the cache; one it refuses, or one with no cache to go
    // to, is freed here.
    while (auto *k = static_cast<action_contact *>(dlist_pop_front(&result->contacts))) {
      if (!model->contact_cache ||
          im_contact_cache_insert_contact(model->contact_cache,
                                          im_contact_cache_key_member(id, k->member_index), k) != ERROR_SUCCESS)
        qz::phone::datastore::datastore_im_free_contact(k);
    }
    refresh_other(model, c);
    // What was just read from the store need not be written back.
    c->dirty = 0;
    c->incomplete = 0;
    dlist_push_back_i(&model->conversations, c);
    // The conversation is clean, so this pass writes nothing for it; it is wanted for the state
    // push at its end.
    schedule_update(model, 0);
    QZ_DEBUG(DEBUG_IM, "Loaded conversation %llu (%s).", static_cast<unsigned long long>(id), c->title ? c->title : "");
  }
  // A callback may return its reference: walk a snapshot of the waiting ones.
  for (auto *e = static_cast<ref_entry *>(dlist_head(&model->refs)); e;) {
    auto *next = static_cast<ref_entry *>(dlist_next_i(e));
    if (e->conversation_id == id) {
      e->load_op = 0;
      if (e->options.callback) {
        void (*callback)(error_code, void *) = e->options.callback;
        // Cleared before the call, since the walk starts again from the head afterwards. With
        // references A and B, A's callback may return B and leave the saved next pointer dangling;
        // the restart avoids that pointer, and the cleared field keeps A from being called twice.
        e->options.callback = nullptr;
        callback(err, e->options.user);
        next = static_cast<ref_entry *>(dlist_head(&model->refs));  // the list may have changed
      }
    }
    e = next;
  }
  // Runs after the callbacks because they may have returned the last reference, in which case
  // nothing is subscribed. It also runs after a failed load, so a referenced conversation that is
  // not in the store is still subscribed to.
  subscription_in_line(model, id, true);
}

// Turns loop messages into model events. For the connection message only a first word of 1 means
// connected, and for the sign-in state only 0 leads to an event.
void listener(qzloop_message *message, void *arg) {
  auto *model = static_cast<im_model *>(arg);
  switch (message->id) {
    case PMSG_EVSIP_CONNECTED:
      im_model_notify(model, message->word1 == 1 ? IM_NOTIFY_CONNECTED : IM_NOTIFY_DISCONNECTED);
      break;
    case PMSG_PROVISIONING_AUTH_STATE:
      if (message->word1 == 0) im_model_notify(model, IM_NOTIFY_SIGNED_OUT);
      break;
    // The user's own contact is requested only if the cache has no entry for it, so repeated
    // messages do not ask again.
    case PMSG_EVSIP_OWNER_RECEIVED:
      if (model->contact_cache &&
          im_contact_cache_get_contact(model->contact_cache, im_contact_cache_key_self(), nullptr) == ERROR_NOT_FOUND)
        im_contact_cache_update(model->contact_cache, im_contact_cache_key_self());
      break;
    default: break;
  }
}

// The slot is recorded only after success, so im_model_free unlistens exactly the registrations
// that were made. The assertion comes first to keep the slot array within its bounds.
error_code listen(im_model *model, uint32_t id) {
  QZ_ASSERT(model->listener_count < IM_MODEL_LISTENER_SLOTS, "im_model: too many listeners");
  int slot = -1;
  error_code err = qzloop_message_listen(model->message_queue, id, listener, model, &slot);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to listen to PMSG[%d], err = %p{error}", static_cast<int>(id), &err);
    return err;
  }
  model->listener_slots[model->listener_count++] = slot;
  return ERROR_SUCCESS;
}

}  // namespace

// Builds the parts in order of need, the cloud queue before the subscriptions that use it, and the
// avatar model before its controller. A fatal failure hands the partly built model to
// im_model_free and returns with out untouched.
error_code im_model_create(qzloop *loop, qzloop_message_queue *queue, im_model **out) {
  QZ_ASSERT(!the_model, "only one im_model allowed");
  im_model *model = allocate<im_model>();
  if (!model) return ERROR_OUT_OF_MEMORY;
  dlist_init(&model->conversations);
  dlist_init(&model->incomplete_conversations);
  dlist_init(&model->refs);
  model->loop = loop;
  error_code err = qzloop_timer_create(loop, "im_model_update", &model->update_timer);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to create IM model update timer.");
    im_model_free(model);
    return err;
  }
  // Set only now, because im_model_free destroys the timer just when this flag is true.
  model->update_timer_made = true;
  model->cloud_queue = im_cloud_queue_create(16, 16);
  if (!model->cloud_queue) {
    QZ_WARN(DEBUG_IM, "im_cloud_queue_create failed");
    im_model_free(model);
    return ERROR_UNKNOWN;
  }
  err = im_action_cache_create(model, loop, &model->action_cache);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action_cache_create failed, err = %p{error}", &err);
    im_model_free(model);
    return err;
  }
  err = im_contact_cache_create(model, loop, &model->contact_cache);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_contact_cache_create failed, err = %p{error}", &err);
    im_model_free(model);
    return err;
  }
  model->subscriptions = im_subscription_model_create(model, model->cloud_queue, loop);
  if (!model->subscriptions) {
    QZ_WARN(DEBUG_IM, "im_subscription_model_create failed");
    im_model_free(model);
    return ERROR_UNKNOWN;
  }
  err = im_avatar_model_create(&model->avatar_model);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_avatar_model_create failed, err = %p{error}", &err);
    im_model_free(model);
    return err;
  }
  // Not fatal: the model goes on without the stored avatars.
  if ((err = im_avatar_model_load(model->avatar_model)) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_IM, "Stored avatars not read, err = %p{error}", &err);
  err = im_avatar_controller_create(model->avatar_model, loop, &model->avatar_controller);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_avatar_controller_create failed, err = %p{error}", &err);
    im_model_free(model);
    return err;
  }
  model->caches_made = im_cache_create(loop);
  if (!model->caches_made) {
    QZ_WARN(DEBUG_IM, "im_cache_create failed");
    im_model_free(model);
    return ERROR_UNKNOWN;
  }
  // The stored actions come back before anything new is numbered.
  err = im_action_cache_load(model->action_cache);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "im_action_cache_load failed, err = %p{error}", &err);
    im_model_free(model);
    return err;
  }
  model->message_queue = queue;
  if (queue) {
    for (uint32_t id : {PMSG_EVSIP_CONNECTED, PMSG_PROVISIONING_AUTH_STATE, PMSG_EVSIP_OWNER_RECEIVED}) {
      err = listen(model, id);
      if (err != ERROR_SUCCESS) {
        im_model_free(model);
        return err;
      }
    }
  }
  // Published after the last step that can fail, so the global getters return null during creation
  // and never show a model that is then freed.
  the_model = model;
  if (out) *out = model;
  if (kv_store_async *settings = model_get_phone()->settings_store) {
    err = im_crypt_counter_start(settings);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "Message counter not started: %p{error}", &err);
  }
  return ERROR_SUCCESS;
}

// Accepts null and a partly built model. Listeners go first so that no message reaches a model
// being taken apart. The conversations go before the subscriptions and the cloud queue, because
// their message models hold pointers to both.
void im_model_free(im_model *model) {
  if (!model) return;
  for (uint32_t i = 0; i < model->listener_count; i++)
    qzloop_message_unlisten(model->message_queue, model->listener_slots[i]);
  if (model->action_cache) {
    im_action_cache *cache = model->action_cache;
    im_action_cache_destroy(cache);
    // the_model still points here during the teardown, so im_action_cache_get must find null and
    // not the destroyed cache.
    model->action_cache = nullptr;
  }
  while (auto *e = static_cast<ref_entry *>(dlist_pop_front(&model->refs))) {
    // The shared count goes with the last entry of its id: with three entries, the first two pops
    // still find another one and the third frees the count.
    if (!first_entry(model, e->conversation_id)) free(e->count);
    free(e);
  }
  while (auto *c = static_cast<im_conversation *>(dlist_pop_front(&model->conversations))) im_model_conversation_free(c);
  while (auto *c = static_cast<im_conversation *>(dlist_pop_front(&model->incomplete_conversations)))
    im_model_conversation_free(c);
  if (model->subscriptions) im_subscription_model_free(model->subscriptions);
  if (model->contact_cache) im_contact_cache_destroy(model->contact_cache);
  im_avatar_controller_destroy(model->avatar_controller);
  im_avatar_model_destroy(model->avatar_model);
  if (model->caches_made) im_cache_destroy();
  if (model->cloud_queue) im_cloud_queue_free(model->cloud_queue);
  if (model->update_timer_made) qzloop_timer_destroy(&model->update_timer);
  // A model that failed during creation was never published, hence the comparison.
  if (the_model == model) the_model = nullptr;
  free(model);
}

// Null before im_model_create succeeds and again after im_model_free; the getters below follow the
// same rule.
im_model *im_model_get() { return the_model; }

im_cloud_queue *im_cloud_queue_get() { return the_model ? the_model->cloud_queue : nullptr; }

im_subscription_model *im_subscription_model_get() { return the_model ? the_model->subscriptions : nullptr; }

im_contact_cache *im_contact_cache_get() { return the_model ? the_model->contact_cache : nullptr; }

im_action_cache *im_action_cache_get() { return the_model ? the_model->action_cache : nullptr; }

// Shared caches are cleared before the parts hear of the event. Signing out deletes the whole
// cache, while a lost connection drops only its transient state; both reset the cloud history, and
// connecting clears nothing.
error_code im_model_notify(im_model *model, uint32_t event) {
  if (event == IM_NOTIFY_SIGNED_OUT) {
    im_cache_delete_all();
    im_cloud_history_reset();
  } else if (event == IM_NOTIFY_DISCONNECTED) {
    im_cache_clear_transient_state();
    im_cloud_history_reset();
  }
  im_cloud_queue_notify(model->cloud_queue, event);
  im_subscription_model_notify(model->subscriptions, event);
  im_search_cache_notify(event);
  im_contact_cache_notify(model->contact_cache, event);
  im_action_cache_notify(model->action_cache, event);
  return ERROR_SUCCESS;
}

im_conversation *im_model_find_conversation(im_model *model, uint64_t id) {
  return model ? find_in(&model->conversations, id) : nullptr;
}

im_conversation *im_model_find_incomplete_conversation(im_model *model, uint64_t id) {
  return model ? find_in(&model->incomplete_conversations, id) : nullptr;
}

// Pass null to start and the last result to go on. That result must still be in the list, since
// the next one is read from its link.
const im_conversation *im_model_iterate_conversations(im_model *model, const im_conversation *previous) {
  if (!model) return nullptr;
  return static_cast<const im_conversation *>(previous ? dlist_next_i(previous) : dlist_head(&model->conversations));
}

// Makes an empty conversation for an id that is not complete yet. It stays in its own list, out of
// reach of the store pass and of im_model_find_conversation, until im_model_complete_conversation
// moves it.
im_conversation *im_model_create_incomplete_conversation(im_model *model, uint64_t id) {
  auto *c = static_cast<im_conversation *>(small_alloc(sizeof(im_conversation)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  dlist_init(&c->members);
  c->id = id;
  c->incomplete = 1;
  c->messages = im_messages_model_create(id, model->subscriptions, model->cloud_queue, nullptr, model->loop);
  if (!c->messages) {
    small_free(c);
    return nullptr;
  }
  c->messages->previews_wait = 1;
  dlist_push_back_i(&model->incomplete_conversations, c);
  return c;
}

error_code im_model_complete_conversation(im_model *model, im_conversation *c) {
  QZ_DEBUG(DEBUG_IM, "Completed conversation %llu (%s).", static_cast<unsigned long long>(c->id), c->title ? c->title : "");
  // The flag tells which list holds the conversation, so it is read here before being cleared. One
  // that was already complete just moves to the end of its list.
  if (c->incomplete) dlist_remove_i(&model->incomplete_conversations, c);
  else dlist_remove_i(&model->conversations, c);
  dlist_push_back_i(&model->conversations, c);
  c->incomplete = 0;
  // Must follow the move: the update searches only the complete list, and would otherwise return
  // not found and schedule no store.
  im_model_update_conversation(model, c->id);
  refresh_other(model, c);
  im_messages_model_write_waiting_previews(c->messages);
  return ERROR_SUCCESS;
}

error_code im_model_update_conversation(im_model *model, uint64_t id) {
  im_conversation *c = im_model_find_conversation(model, id);
  if (!c) return ERROR_NOT_FOUND;
  c->dirty = 1;
  bool active = im_conversation_self_is_active(c);
  // Once the user is no longer active in the conversation, the description is emptied in place and
  // the other members' user details are scrubbed; the user's own entry is kept. The flag limits
  // the warning to calls that really blanked something.
  if (!active) {
    bool blanked = false;
    if (c->description && c->description[0]) {
      c->description[0] = 0;
      blanked = true;
    }
    for (auto *m = static_cast<im_member *>(dlist_head(&c->members)); m; m = static_cast<im_member *>(dlist_next_i(m))) {
      if (im_member_is_self(m) || !im_member_scrub_user_info(m)) continue;
      m->dirty = 1;
      blanked = true;
    }
    if (blanked) QZ_WARN(DEBUG_IM, "Making %llu an inactive stub", static_cast<unsigned long long>(id));
  }
  if (c->messages) im_messages_model_set_self_active(c->messages, active);
  schedule_update(model, UPDATE_DELAY_MS);
  return ERROR_SUCCESS;
}

error_code im_model_update_member(im_model *model, uint64_t id, uint32_t member_index) {
  im_conversation *c = im_model_find_conversation(model, id);
  im_member *m = c ? im_conversation_find_member(c, member_index) : nullptr;
  if (!m) return ERROR_NOT_FOUND;
  m->dirty = 1;
  // The number the next store pass will give the conversation: at sequence 7 the member gets 8,
  // and the pass raises the conversation to 8. Several changes before that pass share the number.
  m->change_seq = c->ecapi_change_sequence + 1;
  return im_model_update_conversation(model, id);
}

// Runs a pending pass at once and does nothing when none is pending. The timer is cancelled first
// so the pass does not run again at its old time, and so that a retry can arm it anew.
void im_model_store_now(im_model *model) {
  if (!model || !model->update_timer_made || !qzloop_timer_is_scheduled(&model->update_timer)) return;
  qzloop_timer_cancel(&model->update_timer);
  update_callback(&model->update_timer, model);
}

// The first reference to an id creates the shared count and starts the load; later ones join both.
// The caller gives the result back through im_model_return_ref.
error_code im_model_take_ref(im_model *model, uint64_t id, const im_ref_options *options, im_conversation_ref **out) {
  ref_entry *existing = first_entry(model, id);
  auto *entry = allocate<ref_entry>();
  if (!entry) return ERROR_OUT_OF_MEMORY;
  if (existing) {
    entry->count = existing->count;
    entry->load_op = existing->load_op;
  } else {
    entry->count = allocate<uint32_t>();
    if (!entry->count) {
      free(entry);
      return ERROR_OUT_OF_MEMORY;
    }
  }
  entry->conversation_id = id;
  if (options) entry->options = *options;
  ++*entry->count;
  QZ_TRACE(DEBUG_IM, "im_model create_ref (%llu,count=%u)", static_cast<unsigned long long>(id), *entry->count);
  dlist_push_back_i(&model->refs, entry);
  *out = reinterpret_cast<im_conversation_ref *>(entry);
  // The new entry may be the first to ask for super, so an existing subscription is renewed. Only
  // the first reference decides about loading; a later one starts no load, whatever its no_load
  // says.
  if (existing) {
    subscription_in_line(model, id, false);
  } else if (!entry->options.no_load) {
    datastore_worker *worker = im_datastore_worker_get();
    datastore_op_handle *op = worker ? datastore_im_load_conversation(id, model, load_conversation_cb) : nullptr;
    if (op) entry->load_op = datastore_worker_submit(worker, op);
  }
  return ERROR_SUCCESS;
}

uint64_t im_conversation_ref_id(const im_conversation_ref *ref) {
  return reinterpret_cast<const ref_entry *>(ref)->conversation_id;
}

// The entry is unlinked before the subscription is checked, so only the remaining references
// count. Going from 2 to 1 keeps the conversation; going from 1 to 0 drops its contacts, frees it
// and cancels the load. The reference is invalid afterwards in both cases.
error_code im_model_return_ref(im_model *model, im_conversation_ref *ref) {
  auto *entry = reinterpret_cast<ref_entry *>(ref);
  uint64_t id = entry->conversation_id;
  dlist_remove_i(&model->refs, entry);
  subscription_in_line(model, id, false);
  --*entry->count;
  QZ_TRACE(DEBUG_IM, "im_model destroy_ref (%llu,count=%u)", static_cast<unsigned long long>(id), *entry->count);
  if (*entry->count == 0) {
    free(entry->count);
    if (model->contact_cache) im_contact_cache_remove_conversation(model->contact_cache, id);
    // The conversation may be in either list, or in neither while its load is running; the list
    // variable remembers where to unlink it.
    im_conversation *c = find_in(&model->conversations, id);
    dlist *list = &model->conversations;
    if (!c) {
      c = find_in(&model->incomplete_conversations, id);
      list = &model->incomplete_conversations;
    }
    if (c) {
      dlist_remove_i(list, c);
      im_model_conversation_free(c);
      state_update_push_by_type(STATE_TYPE_IM);
    }
    // Non-zero only while the load has not reported. If the callback still runs, it finds the load
    // cancelled or no reference left, and frees the result.
    if (entry->load_op)
      if (datastore_worker *worker = im_datastore_worker_get()) datastore_op_cancel(worker, entry->load_op);
  }
  free(entry);
  return ERROR_SUCCESS;
}

// The caller must have unlinked the conversation already, as no list is touched here. The message
// model is freed separately and its pointer cleared before the conversation itself goes.
void im_model_conversation_free(im_conversation *conversation) {
  if (!conversation) return;
  im_evsip_forget_conversation(conversation);
  im_messages_model_free(conversation->messages);
  conversation->messages = nullptr;
  im_conversation_free(conversation);
}
