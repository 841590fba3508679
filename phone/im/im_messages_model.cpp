/*
 * Keeps one conversation's messages in memory as a list without gaps in the local index, and joins
 * it to the service's history by cloud index. Messages arrive pushed, fetched, loaded from the
 * datastore or sent by the user. Pushed ones wait in a buffer until merge can append them, and
 * catch_up fetches the pages missing before them. next_cloud_index and prev_cloud_index mark the
 * two ends at which the run may grow, so every path that adds messages has to move them. Changed
 * messages have their stored mark cleared and go out as clones with the next store, whose callback
 * may outlive the model's release.
 */
#include "phone/im/im_messages_model.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_action_attachment.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_store.h"
#include "phone/im/im_subscription.h"

namespace {

// The pause after a failed history fetch before both directions are tried again.
constexpr int64_t SAPI_RETRY_MS = 2000;
// How soon messages whose write failed (a full disk) are written again when
// nothing else in the conversation changes first.
constexpr int64_t STORE_RETRY_MS = 5000;
// With many unread messages the first fetch starts this far before the read index, so that some
// messages already read come with the unread ones.
constexpr uint32_t READ_WINDOW_BACK = 24;
constexpr uint32_t READ_WINDOW_NEAR_TOP = 25;

// One node of the cloud index tree per held message with a cloud index.
struct index_node {
  // Has to stay the first member: the tree is told the offset of the key but not of the node, and
  // its results are cast straight to index_node.
  aa_node node;
  uint32_t cloud_index;
  im_message *message;
};

struct fetch_record {
  dlist_node link;
  im_messages_model *model;
  im_cloud_history_fetch *handle;
  // Tells fetched which of the two flags to clear and from which end to merge the result.
  bool newer;
};

struct cloud_index_update {
  dlist_node link;
  uint32_t local_index;
  uint32_t cloud_index;
};

// The tree hands over pointers to the keys, not to the nodes, which is why a plain uint32_t can
// serve as the search key in tree_has and stub.
bool index_less(const void *a, const void *b) {
  return *static_cast<const uint32_t *>(a) < *static_cast<const uint32_t *>(b);
}

using model_t = im_messages_model;

im_message *first(const model_t *m) { return static_cast<im_message *>(dlist_head(&m->messages)); }
im_message *last(const model_t *m) { return static_cast<im_message *>(dlist_tail(&m->messages)); }
im_message *next(const im_message *x) { return static_cast<im_message *>(dlist_next_i(x)); }
im_message *prev(const im_message *x) { return static_cast<im_message *>(dlist_prev_i(x)); }

unsigned long long conv(const model_t *m) { return static_cast<unsigned long long>(m->conversation_id); }

bool tree_has(const model_t *m, uint32_t cloud_index) { return aa_tree_find(&m->cloud_index_tree, &cloud_index) != nullptr; }

void tree_add(model_t *m, im_message *x) {
  // Index 0 means that the service has not numbered the message yet, so many messages may carry it
  // and none of them belongs in the tree. For an index already present the first message stays the
  // one that is found.
  if (x->cloud_index == 0 || tree_has(m, x->cloud_index)) return;
  auto *n = static_cast<index_node *>(calloc(1, sizeof(index_node)));
  QZ_ASSERT(n, "m: ");
  n->cloud_index = x->cloud_index;
  n->message = x;
  aa_tree_insert_i(&m->cloud_index_tree, n);
}

// Frees the nodes but not the messages they point to, which belong to the list.
void tree_clear(model_t *m) {
  while (!aa_tree_empty(&m->cloud_index_tree)) {
    auto *n = static_cast<index_node *>(aa_tree_iter_begin(&m->cloud_index_tree));
    aa_tree_remove(&m->cloud_index_tree, &n->cloud_index);
    free(n);
  }
}

// The stub: the held message whose cloud index is the message count.
im_message *stub(const model_t *m) {
  // A count of 0 must not be looked up, since 0 is also the cloud index of unconfirmed messages.
  if (!m->message_count_known || m->message_count == 0) return nullptr;
  uint32_t key = m->message_count;
  auto *n = static_cast<index_node *>(aa_tree_find(&m->cloud_index_tree, &key));
  return n ? n->message : nullptr;
}

void free_list(dlist *list) {
  while (auto *x = static_cast<im_message *>(dlist_pop_front(list))) im_message_free(x);
}

void store(model_t *m);
im_message *find_local(const model_t *m, uint32_t local_index);
void catch_up(model_t *m);
void try_fetch_older(model_t *m);

// The last step of freeing, reached once no write is outstanding. The subscriptions, the cloud
// queue and the action cache are borrowed and stay untouched.
void finally_free(model_t *m) {
  if (m->has_timer) {
    qzloop_timer_destroy(&m->sapi_retry_timer);
    qzloop_timer_destroy(&m->store_retry_timer);
  }
  free(m);
}

void store_retry(qzloop_timer *, void *arg) { store(static_cast<model_t *>(arg)); }

// A write that failed loses nothing: the messages it held are written again
// with the next write of the conversation, or after a while.
void keep_unstored(model_t *m, dlist *list, error_code err) {
  // The list holds the clones that were to be written, so the held messages are looked up by local
  // index. Messages no longer held are passed over, and if none is left no retry is scheduled.
  size_t again = 0;
  for (auto *x = static_cast<im_message *>(dlist_head(list)); x; x = next(x)) {
    if (im_message *held = find_local(m, x->message_index)) {
      held->stored = 0;
      again++;
    }
  }
  QZ_WARN(DEBUG_IM, "Writing %zu messages of %llu failed, err = %p{error}; they are written again later", again,
          conv(m), &err);
  if (again && m->has_timer && !qzloop_timer_is_scheduled(&m->store_retry_timer))
    qzloop_timer_schedule_rel(&m->store_retry_timer, qz_dur_from_ms(STORE_RETRY_MS), store_retry, m);
}

// Runs when a write has ended and owns the list of clones. The model may have been released in the
// meantime, so freed is checked before anything but the counter and the clones is relied on.
void stored(error_code err, void *user, dlist *list) {
  auto *m = static_cast<model_t *>(user);
  m->outstanding_stores--;
  // Has to be worked out before free_list releases the clones. It stays 0 when the batch held
  // nothing but unconfirmed messages, and then no receipt is sent.
  uint32_t newest = 0;
  for (auto *x = static_cast<im_message *>(dlist_head(list)); x; x = next(x))
    if (x->cloud_index > newest) newest = x->cloud_index;
  if (err != ERROR_SUCCESS && err != ERROR_CANCELLED && !m->freed) keep_unstored(m, list, err);
  free_list(list);
  if (m->freed) {
    // Several writes may be under way at release, and the one that ends last frees the model.
    if (m->outstanding_stores == 0) {
      QZ_INFO(DEBUG_IM, "Freeing %llu messages model asynchronously", conv(m));
      finally_free(m);
    }
    return;
  }
  if (err == ERROR_SUCCESS && newest > m->delivered_index && m->cloud_queue) {
    // The service learns that this device has received up to here.
    if (controller_message_t *r = controller_im_set_receipts(m->conversation_id, newest, 0))
      im_cloud_request_submit_oneshot(m->cloud_queue, IM_REQUEST_KIND_GENERIC, r);
  }
}

// When the user is no longer active in the conversation, the stub is the one message that is still
// written.
bool visible(const model_t *m, const im_message *x) { return m->self_active || x == stub(m); }

// A received attachment whose preview bytes have no file yet.
bool wants_preview_file(const im_message *x) {
  return x->type == IM_MESSAGE_ATTACHMENT && !x->local && x->attachment_preview && !x->attachment_preview_path;
}

// Collects whatever changed since the last write into one batch of clones. The clones let the held
// messages go on changing while the worker writes, and stored gives them back.
void store(model_t *m) {
  dlist batch;
  dlist_init(&batch);
  for (im_message *x = first(m); x; x = next(x)) {
    if (x->stored) continue;
    if (visible(m, x)) {
      if (im_message *copy = im_message_clone(x)) {
        // Just the clone gets relative paths. The held message keeps its absolute ones, and
        // im_messages_model_load turns the stored ones back.
        im_attachment_paths_relative(copy);
        dlist_push_back_i(&batch, copy);
      }
    }
    if (wants_preview_file(x) && !m->previews_wait) im_action_serialise_preview_submit(m->conversation_id, x);
    // Set before the write has succeeded, so that a change made meanwhile can clear it again and
    // reach the next batch; keep_unstored clears it after a failure. Messages that are not visible
    // are marked too, which is why becoming active again clears the mark on all of them.
    x->stored = 1;
  }
  if (dlist_empty(&batch)) return;
  datastore_worker *worker = im_datastore_worker_get();
  datastore_op_handle *op = worker ? datastore_im_store_messages(m->conversation_id, &batch, m, stored) : nullptr;
  if (!op) {
    free_list(&batch);
    return;
  }
  // Counts the write as under way, which keeps im_messages_model_free from releasing the memory
  // that stored will be called with.
  m->outstanding_stores++;
  datastore_worker_submit(worker, op);
  state_update_im_invalidate(m->conversation_id);
}

bool same_text(const char *a, const char *b) { return a == b || (a && b && strcmp(a, b) == 0); }

// How far the service's time of a message may lie before the time this
// client stamped when sending it (the clock offset is an estimate).
constexpr int64_t COPY_CLOCK_SLACK_S = 60;

// The user's own message as the service hands it back: the oldest held one
// this client sent from the same member that still waits for its cloud
// index. The same text sent earlier from another device is not it.
im_message *unconfirmed_copy_of(const model_t *m, const im_message *x) {
  // The walk goes from newest to oldest and the last match wins. If "ok" was sent as local
  // messages 7 and 8, the first copy goes to 7; that one then has a cloud index, so the second
  // copy goes to 8. For the time, a held stamp of 1000 accepts a copy stamped 950 (950 + 60 >=
  // 1000) but not one stamped 930.
  im_message *found = nullptr;
  for (im_message *y = last(m); y; y = prev(y))
    if (y->local && y->cloud_index == 0 && y->state != IM_MESSAGE_STATE_FAILED && y->origin == x->origin &&
        y->type == x->type && x->timestamp + COPY_CLOCK_SLACK_S >= y->timestamp &&
        same_text(y->payload_string, x->payload_string) && same_text(y->attachment_id, x->attachment_id))
      found = y;
  return found;
}

// Indexes already given to held messages (a confirmation ahead of the run)
// are not waited for.
void skip_held(model_t *m) {
  while (tree_has(m, m->next_cloud_index)) m->next_cloud_index++;
}

// The copy's cloud index goes to the held message, which keeps its local
// index: one message, shown once, whichever of the copy and the
// confirmation comes first.
void adopt_cloud_index(model_t *m, im_message *held, const im_message *x) {
  // The index must be in place before tree_add, which files the message under it. Clearing stored
  // and raising the sequence makes the change reach the datastore and im_messages_model_dirty.
  held->cloud_index = x->cloud_index;
  if (held->state == IM_MESSAGE_STATE_LOCAL) held->state = IM_MESSAGE_STATE_CONFIRMED;
  held->dirty_sequence = ++m->dirty_sequence;
  held->stored = 0;
  tree_add(m, held);
  m->next_cloud_index = x->cloud_index + 1;
  skip_held(m);
}

// 23 duplicate (also a copy of a held unconfirmed message), 2 not adjacent
// (the message is not taken), else 0.
error_code merge(model_t *m, im_message *x) {
  // The model owns x on ERROR_SUCCESS alone; in the other cases it stays with the caller. With
  // cloud indexes 10 to 12 held, 13 is appended, 9 is put in front, 11 is a duplicate and 15 is
  // refused.
  if (tree_has(m, x->cloud_index)) return ERROR_ALREADY_EXISTS;
  if (x->cloud_index == m->next_cloud_index && !dlist_empty(&m->messages)) {
    if (im_message *held = unconfirmed_copy_of(m, x)) {
      QZ_INFO(DEBUG_IM, "Message %u in %llu is the service's copy of local message %u", x->cloud_index, conv(m),
              held->message_index);
      adopt_cloud_index(m, held, x);
      return ERROR_ALREADY_EXISTS;
    }
  }
  if (dlist_empty(&m->messages)) {
    // The first message takes its cloud index as local index, which leaves room below it for
    // history. If 40 comes first, 39 can later be put in front as local index 39.
    x->message_index = x->cloud_index;
    dlist_push_back_i(&m->messages, x);
    m->next_cloud_index = x->cloud_index + 1;
    m->prev_cloud_index = x->cloud_index - 1;
  } else if (x->cloud_index == m->next_cloud_index) {
    x->message_index = last(m)->message_index + 1;
    dlist_push_back_i(&m->messages, x);
    m->next_cloud_index = x->cloud_index + 1;
    tree_add(m, x);
    // A confirmation may already have given the following index to a message the user sent, and
    // the run then continues behind it.
    skip_held(m);
    return ERROR_SUCCESS;
  } else if (x->cloud_index == m->prev_cloud_index) {
    // Older messages count down from the first local index, so indexes already handed out keep
    // their meaning.
    x->message_index = first(m)->message_index - 1;
    dlist_push_front_i(&m->messages, x);
    m->prev_cloud_index = x->cloud_index - 1;
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  tree_add(m, x);
  return ERROR_SUCCESS;
}

// The first cloud index a catch-up of an empty model would fetch.
uint32_t window_start(const model_t *m) {
  // With 200 messages and a read index of 100, the fetch starts at 76. With a read index of 190
  // just 10 are unread, so it starts one page from the end. With a read index of 20 it starts at
  // 1. For an inactive user it starts at the count itself, which yields the stub alone.
  uint32_t count = m->message_count;
  if (!m->self_active) return count;
  if (m->read_index_known && m->read_index) {
    if (count - m->read_index < READ_WINDOW_NEAR_TOP) return count > IM_MESSAGES_PAGE - 1 ? count - (IM_MESSAGES_PAGE - 1) : 1;
    return m->read_index > READ_WINDOW_BACK ? m->read_index - READ_WINDOW_BACK : 1;
  }
  return count > IM_MESSAGES_PAGE - 1 ? count - (IM_MESSAGES_PAGE - 1) : 1;
}

// Moves pushed messages into the list as far as they join on. It waits while a fetch of newer
// messages runs, since that fetch may bring the ones that belong before them.
void merge_buffer(model_t *m) {
  if (dlist_empty(&m->buffered) || m->fetching_newer || !m->message_count_known) return;
  if (dlist_empty(&m->messages)) {
    uint32_t n = static_cast<uint32_t>(dlist_size(&m->buffered));
    uint32_t oldest = static_cast<im_message *>(dlist_head(&m->buffered))->cloud_index;
    uint32_t newest = static_cast<im_message *>(dlist_tail(&m->buffered))->cloud_index;
    uint32_t w = window_start(m);
    // An empty list takes its start from the first message merged, so the buffer may begin it if
    // it holds the whole conversation or at least a page reaching back to the window start.
    // Otherwise catch_up fetches first; a single push of message 200 out of 200 stays buffered.
    if (n < m->message_count && (newest < w || n < IM_MESSAGES_PAGE || w < oldest)) return;
  }
  while (auto *x = static_cast<im_message *>(dlist_pop_front(&m->buffered))) {
    // These lie before the end of the run, which has passed them already, for instance because a
    // fetch brought them.
    if (x->cloud_index < m->next_cloud_index && !dlist_empty(&m->messages)) {
      im_message_free(x);
      continue;
    }
    error_code err = merge(m, x);
    if (err == ERROR_ALREADY_EXISTS) {
      im_message_free(x);
      continue;
    }
    if (err != ERROR_SUCCESS) {
      // A gap: the message goes back to the front so that the buffer keeps its order. With 13
      // expected and 15 and 16 buffered, catch_up fetches 13 and 14, and fetched then calls this
      // again to take 15 and 16.
      dlist_push_front_i(&m->buffered, x);
      break;
    }
    QZ_INFO(DEBUG_IM,
            "Pushed message %u/%u in %llu [start:%u count:%u prev_cloud_index:%u next_cloud_index:%u "
            "cloud_message_count:%u]",
            x->message_index, x->cloud_index, conv(m), im_messages_model_start(m), im_messages_model_count(m),
            m->prev_cloud_index, m->next_cloud_index, m->message_count);
  }
}

void fetched(void *user, error_code result, dlist *messages);

error_code make_fetch(model_t *m, uint32_t start, uint32_t n, bool newer) {
  const im_subscription_data *data = im_subscription_data_get(m->subscriptions, m->conversation_id);
  if (!data) return ERROR_NO_DATA_YET;
  // Without a usable port no request can be made. The callers leave their state as it is, so a
  // later update tries again.
  if (m->sapi_port < 1024) {
    QZ_INFO(DEBUG_IM, "Subscription to %llu active, sapi_port %u < 1024", conv(m), m->sapi_port);
    return ERROR_UNKNOWN;
  }
  auto *f = static_cast<fetch_record *>(calloc(1, sizeof(fetch_record)));
  if (!f) return ERROR_OUT_OF_MEMORY;
  f->model = m;
  f->newer = newer;
  error_code err = im_cloud_history_fetch_start(m->conversation_id, start, n, data->sapi_token, m->sapi_port, f, fetched,
                                                &f->handle);
  // ERROR_NO_DATA_YET is the good case here: the fetch is under way and its answer comes through
  // fetched. With other results the record was not taken over and is freed here.
  if (err != ERROR_NO_DATA_YET) {
    QZ_INFO(DEBUG_IM, "Subscription to %llu active, failed to create SAPI fetch, err = %p{error}", conv(m), &err);
    free(f);
    return err;
  }
  // The record stays listed so that im_messages_model_free can cancel the fetch; fetched takes it
  // off.
  dlist_push_back_i(&m->fetches, f);
  return ERROR_SUCCESS;
}

void sapi_retry(qzloop_timer *, void *arg) {
  auto *m = static_cast<model_t *>(arg);
  catch_up(m);
  try_fetch_older(m);
}

void fetched(void *user, error_code result, dlist *messages) {
  auto *f = static_cast<fetch_record *>(user);
  model_t *m = f->model;
  // The record is finished with before any new fetch can start, so what is needed from it is
  // copied out first.
  dlist_remove_i(&m->fetches, f);
  bool newer = f->newer;
  free(f);
  // Cleared ahead of the rest, because merge_buffer and catch_up return at once while
  // fetching_newer is set.
  if (newer) m->fetching_newer = 0;
  else m->older_fetch_outstanding = 0;
  // After a failure fetching_older stays set although no request runs any more, and so the retry's
  // try_fetch_older knows that older messages are still wanted.
  if (result != ERROR_SUCCESS || !messages) {
    QZ_WARN(DEBUG_IM, "SAPI fetch failed for %llu, err = %d", conv(m), static_cast<int>(result));
    if (m->has_timer && !qzloop_timer_is_scheduled(&m->sapi_retry_timer))
      qzloop_timer_schedule_rel(&m->sapi_retry_timer, qz_dur_from_ms(SAPI_RETRY_MS), sapi_retry, m);
    if (messages) free_list(messages);
    return;
  }
  size_t count = dlist_size(messages);
  if (newer) {
    while (auto *x = static_cast<im_message *>(dlist_pop_front(messages))) {
      error_code err = merge(m, x);
      // A message already held still moves the run on, or the same page would be asked for again.
      // The index is read before the next line frees x.
      if (err == ERROR_ALREADY_EXISTS) m->next_cloud_index = x->cloud_index + 1;
      if (err != ERROR_SUCCESS) im_message_free(x);
    }
    // Buffered messages that now join on go out in the same write as the fetched ones. Then
    // catch_up asks for the next page, and so the pages follow one another until the message count
    // is reached.
    merge_buffer(m);
    store(m);
    catch_up(m);
  } else {
    m->fetching_older = 0;
    uint32_t p = m->prev_cloud_index;
    // Taken from the newest back, as merge accepts nothing but prev_cloud_index at the front. With
    // 9 expected and 5 to 9 fetched, the order is 9, 8, 7, 6, 5.
    while (auto *x = static_cast<im_message *>(dlist_pop_back(messages)))
      if (merge(m, x) != ERROR_SUCCESS) im_message_free(x);
    store(m);
    bool raised = false;
    // Messages held before this page may reply to one that has just arrived, so they are marked as
    // changed. If prev_cloud_index went from 9 to 4, a held reply to message 7 is marked and a
    // reply to message 3 is not. Unconfirmed messages have index 0 and must not end the walk. All
    // marked messages share one new sequence number.
    for (im_message *x = last(m); x && (x->cloud_index > p || x->cloud_index == 0); x = prev(x)) {
      uint32_t r = x->metadata.reply.index;
      if (r > m->prev_cloud_index && r <= p) {
        if (!raised) m->dirty_sequence++;
        raised = true;
        x->dirty_sequence = m->dirty_sequence;
      }
    }
  }
  QZ_INFO(DEBUG_IM, "Fetched %zu messages in %llu [start:%u count:%u prev_cloud_index:%u next_cloud_index:%u]", count,
          conv(m), im_messages_model_start(m), im_messages_model_count(m), m->prev_cloud_index, m->next_cloud_index);
}

// Fetches at most one page of what lies between the end of the run and the message count. It can
// be called at any time: it does nothing while a fetch runs or when nothing is missing.
void catch_up(model_t *m) {
  if (m->fetching_newer || !m->message_count_known || m->message_count == 0) return;
  uint32_t s, e = m->message_count;
  if (!dlist_empty(&m->messages)) {
    s = m->next_cloud_index;
  } else {
    s = window_start(m);
  }
  if (s > e) return;
  if (!dlist_empty(&m->buffered)) {
    uint32_t b = static_cast<im_message *>(dlist_head(&m->buffered))->cloud_index;
    // The fetch stops short of the buffered messages, which need not be fetched again. The head is
    // taken as the lowest index in the buffer.
    if (b > s) e = b - 1;
  }
  if (e < s) return;
  uint32_t n = e - s + 1;
  if (n > IM_MESSAGES_PAGE) n = IM_MESSAGES_PAGE;
  if (make_fetch(m, s, n, true) != ERROR_SUCCESS) return;
  m->fetching_newer = 1;
  QZ_INFO(DEBUG_IM,
          "Catching up in %llu [start:%u count:%u prev_cloud_index:%u next_cloud_index:%u message_count:%u read_index:%u]",
          conv(m), im_messages_model_start(m), im_messages_model_count(m), m->prev_cloud_index, m->next_cloud_index,
          m->message_count, m->read_index);
}

void try_fetch_older(model_t *m) {
  // fetching_older says that older messages are wanted, older_fetch_outstanding that a request for
  // them is running. The first outlives a request that failed or could not start.
  if (!m->fetching_older || m->older_fetch_outstanding || m->message_count == 0 || dlist_empty(&m->messages)) return;
  uint32_t p = m->prev_cloud_index;
  // Zero means that message 1 is held and no history is left.
  if (p == 0) return;
  uint32_t s = p <= IM_MESSAGES_PAGE ? 1 : p - (IM_MESSAGES_PAGE - 1);
  if (make_fetch(m, s, p - s + 1, false) != ERROR_SUCCESS) return;
  m->older_fetch_outstanding = 1;
  QZ_INFO(DEBUG_IM, "Fetching older in %llu [start:%u count:%u prev_cloud_index:%u next_cloud_index:%u]", conv(m),
          im_messages_model_start(m), im_messages_model_count(m), m->prev_cloud_index, m->next_cloud_index);
}

im_message *find_local(const model_t *m, uint32_t local_index) {
  // Searches from the newest message, as sent and freshly confirmed ones lie near the end. The
  // cost grows with the distance from it.
  for (im_message *x = last(m); x; x = prev(x))
    if (x->message_index == local_index) return x;
  return nullptr;
}

}  // namespace

im_messages_model *im_messages_model_create(uint64_t conversation_id, im_subscription_model *subscriptions,
                                            im_cloud_queue *queue, im_action_cache *actions, qzloop *loop) {
  auto *m = static_cast<model_t *>(calloc(1, sizeof(model_t)));
  if (!m) return nullptr;
  m->conversation_id = conversation_id;
  dlist_init(&m->messages);
  dlist_init(&m->buffered);
  dlist_init(&m->fetches);
  dlist_init(&m->pending_cloud_index_updates);
  aa_tree_init_i(&m->cloud_index_tree, offsetof(index_node, cloud_index), index_less);
  // The service counts from 1. No older message is expected until a held message has a cloud
  // index, and the highest value stands for that.
  m->next_cloud_index = 1;
  m->prev_cloud_index = UINT32_MAX;
  m->self_active = 1;
  m->subscriptions = subscriptions;
  m->cloud_queue = queue;
  m->action_cache = actions;
  m->loop = loop;
  // Without a loop the model works as well, but failed fetches and writes are not repeated by a
  // timer.
  if (loop) {
    if (qzloop_timer_create(loop, "sapi_retry_timer", &m->sapi_retry_timer) != ERROR_SUCCESS) {
      free(m);
      return nullptr;
    }
    if (qzloop_timer_create(loop, "im_store_retry_timer", &m->store_retry_timer) != ERROR_SUCCESS) {
      qzloop_timer_destroy(&m->sapi_retry_timer);
      free(m);
      return nullptr;
    }
    m->has_timer = true;
  }
  return m;
}

// Releases the messages at once, but the model itself only when no write is outstanding, since
// stored still gets its pointer.
void im_messages_model_free(im_messages_model *m) {
  if (!m) return;
  while (auto *f = static_cast<fetch_record *>(dlist_pop_front(&m->fetches))) {
    // The fetch carries the record as its user pointer, so it is cancelled before the record goes.
    im_cloud_history_fetch_cancel(f->handle);
    free(f);
  }
  tree_clear(m);
  free_list(&m->messages);
  free_list(&m->buffered);
  if (m->has_timer) {
    // The timers would call into an emptied model if they fired while a write is still awaited.
    // They are destroyed later, in finally_free.
    qzloop_timer_cancel(&m->sapi_retry_timer);
    qzloop_timer_cancel(&m->store_retry_timer);
  }
  while (void *u = dlist_pop_front(&m->pending_cloud_index_updates)) free(u);
  m->freed = 1;
  if (m->outstanding_stores) {
    QZ_INFO(DEBUG_IM, "Will free %llu messages model asynchronously", conv(m));
    return;
  }
  finally_free(m);
}

// Takes over the messages in both outcomes. It fills an empty model only, because the local
// indexes come from the datastore and could clash with ones already given.
error_code im_messages_model_load(im_messages_model *m, dlist *messages) {
  if (!dlist_empty(&m->messages)) {
    QZ_WARN(DEBUG_IM, "Cannot load messages for %llu, model already loading/loaded.", conv(m));
    free_list(messages);
    return ERROR_UNKNOWN;
  }
  size_t n = dlist_size(messages);
  while (auto *x = static_cast<im_message *>(dlist_pop_back(messages))) {
    bool is_stub = m->message_count_known && x->cloud_index == m->message_count && x->cloud_index != 0;
    // Going from the newest back, a message is kept if it joins on to the one after it. Of local
    // indexes 3, 4, 7 and 8 just 7 and 8 are kept, so that start and count describe a run without
    // gaps. For an inactive user the stub alone is kept.
    if ((!m->self_active && !is_stub) || (!dlist_empty(&m->messages) && x->message_index + 1 != first(m)->message_index)) {
      im_message_free(x);
      continue;
    }
    im_attachment_paths_absolute(x);
    // The others' read index may have become known before the load, and
    // im_messages_model_set_agg_read_index could not reach these messages then.
    if (x->state == IM_MESSAGE_STATE_CONFIRMED && m->aggregate_read_known && x->cloud_index <= m->aggregate_read_index)
      x->state = IM_MESSAGE_STATE_READ;
    dlist_push_front_i(&m->messages, x);
  }
  // Finds the ends of the run again. For cloud indexes 5, 6, 0, 7, 9 the result is prev 4 and next
  // 8: the unconfirmed message is passed over, and the gap before 9 stops the count so that 8 gets
  // fetched.
  bool seen = false;
  for (im_message *x = first(m); x; x = next(x)) {
    if (x->cloud_index == 0) continue;
    tree_add(m, x);
    if (!seen) {
      m->next_cloud_index = x->cloud_index + 1;
      m->prev_cloud_index = x->cloud_index - 1;
      seen = true;
    } else if (x->cloud_index == m->next_cloud_index) {
      m->next_cloud_index = x->cloud_index + 1;
    }
  }
  QZ_INFO(DEBUG_IM, "Loaded %zu messages in %llu [start:%u count:%u prev_cloud_index:%u next_cloud_index:%u]", n, conv(m),
          im_messages_model_start(m), im_messages_model_count(m), m->prev_cloud_index, m->next_cloud_index);
  return ERROR_SUCCESS;
}

// For an inactive user the model looks as if it held the stub alone, though other messages may
// still be in the list.
uint32_t im_messages_model_start(const im_messages_model *m) {
  if (!m->self_active) {
    const im_message *s = stub(m);
    return s ? s->message_index : 1;
  }
  return dlist_empty(&m->messages) ? 1 : first(m)->message_index;
}

uint32_t im_messages_model_count(const im_messages_model *m) {
  if (!m->self_active) return stub(m) ? 1 : 0;
  return static_cast<uint32_t>(dlist_size(&m->messages));
}

// An empty list is a valid state if the service has said that the conversation has no messages.
bool im_messages_model_initialised(const im_messages_model *m) {
  return !dlist_empty(&m->messages) || (m->message_count_known && m->message_count == 0);
}

error_code im_messages_model_get(const im_messages_model *m, uint32_t local_index, im_message **out) {
  uint32_t start = im_messages_model_start(m), count = im_messages_model_count(m);
  // Subtracting after the first test avoids the overflow that start + count could have.
  if (local_index < start || local_index - start >= count) return ERROR_INVALID_ARGUMENT;
  im_message *x = find_local(m, local_index);
  if (!x) return ERROR_NOT_FOUND;
  *out = x;
  return ERROR_SUCCESS;
}

error_code im_messages_model_get_range(const im_messages_model *m, uint32_t first_index, uint32_t n, im_message **out) {
  uint32_t start = im_messages_model_start(m), count = im_messages_model_count(m);
  // n is compared with count first, so that count - n cannot wrap. With start 10 and count 5,
  // three messages from 12 are allowed and four are not.
  if (first_index < start || n > count || first_index - start > count - n) return ERROR_INVALID_ARGUMENT;
  uint32_t i = 0;
  // The results are the held messages themselves, not copies, and out needs room for n of them.
  for (im_message *x = first(m); x && i < n; x = next(x))
    if (x->message_index >= first_index && x->message_index < first_index + n) out[i++] = x;
  return ERROR_SUCCESS;
}

error_code im_messages_model_get_by_cloud_index(const im_messages_model *m, uint32_t cloud_index, im_message **out) {
  if (cloud_index == 0) return ERROR_INVALID_ARGUMENT;
  auto *n = static_cast<index_node *>(aa_tree_find(&m->cloud_index_tree, &cloud_index));
  if (!n) return ERROR_NOT_FOUND;
  *out = n->message;
  return ERROR_SUCCESS;
}

error_code im_messages_model_transform(const im_messages_model *m, uint32_t index, uint32_t direction, uint32_t *out) {
  if (index == 0) return ERROR_INVALID_ARGUMENT;
  uint32_t found = 0;
  bool any = false;
  // Take local messages 5, 6 and 7 with cloud indexes 5, 0 and 6. Cloud to local for 6 gives 7, as
  // the unconfirmed message is passed over. Local to cloud for 6 gives 5, the highest cloud index
  // up to there. The remaining direction stops at the first unconfirmed message and gives 5 for 6.
  for (im_message *x = first(m); x; x = next(x)) {
    if (direction == IM_TRANSFORM_CLOUD_TO_LOCAL) {
      if (x->cloud_index >= 1 && x->cloud_index <= index) {
        found = x->message_index;
        any = true;
      }
    } else if (direction == IM_TRANSFORM_LOCAL_TO_CLOUD) {
      if (x->message_index > index) break;
      if (x->cloud_index > found) found = x->cloud_index;
      any = found != 0;
    } else {
      if (x->cloud_index < 1 || x->cloud_index > index) break;
      found = x->message_index;
      any = true;
    }
  }
  if (!any) return ERROR_NOT_FOUND;
  *out = found;
  return ERROR_SUCCESS;
}

uint32_t im_messages_model_dirty_sequence(const im_messages_model *m) { return m->dirty_sequence; }

// Gives copies of the messages changed after the sequence number since, from the local index from
// onwards. Slots of out behind the last match are left as they were.
error_code im_messages_model_dirty(const im_messages_model *m, uint32_t since, uint32_t from, uint32_t max_n,
                                   im_message **out) {
  uint32_t i = 0;
  for (im_message *x = first(m); x && i < max_n; x = next(x))
    if (x->message_index >= from && x->dirty_sequence > since)
      if (im_message *copy = im_message_clone(x)) out[i++] = copy;
  return ERROR_SUCCESS;
}

// Records the count and fetches nothing; im_messages_model_update does that afterwards.
error_code im_messages_model_set_message_count(im_messages_model *m, uint32_t count) {
  m->message_count = count;
  m->message_count_known = 1;
  if (count == 0) m->next_cloud_index = 1;
  return ERROR_SUCCESS;
}

error_code im_messages_model_set_read_index(im_messages_model *m, uint32_t index) {
  // Zero is not taken as a known read index, so window_start goes on using the last page.
  if (index == 0) return ERROR_SUCCESS;
  m->read_index = index;
  m->read_index_known = 1;
  return ERROR_SUCCESS;
}

error_code im_messages_model_set_delivered_index(im_messages_model *m, uint32_t index) {
  m->delivered_index = index;
  return ERROR_SUCCESS;
}

error_code im_messages_model_set_agg_read_index(im_messages_model *m, uint32_t index) {
  m->aggregate_read_index = index;
  m->aggregate_read_known = 1;
  bool raised = false;
  for (im_message *x = first(m); x; x = next(x)) {
    // Messages still being sent or failed keep their state, since they are not confirmed. The
    // changed ones share one sequence number and are written again.
    if (x->state != IM_MESSAGE_STATE_CONFIRMED || x->cloud_index > index) continue;
    if (!raised) m->dirty_sequence++;
    raised = true;
    x->state = IM_MESSAGE_STATE_READ;
    x->dirty_sequence = m->dirty_sequence;
    x->stored = 0;
  }
  if (raised) store(m);
  return ERROR_SUCCESS;
}

error_code im_messages_model_set_sapi_port(im_messages_model *m, uint16_t port) {
  m->sapi_port = port;
  return ERROR_SUCCESS;
}

error_code im_messages_model_set_self_active(im_messages_model *m, bool active) {
  if (m->self_active == (active ? 1 : 0)) return ERROR_SUCCESS;
  m->self_active = active ? 1 : 0;
  if (active) {
    // While the user was inactive, messages were marked as stored without being written, so all of
    // them are written now.
    for (im_message *x = first(m); x; x = next(x)) x->stored = 0;
    store(m);
    return ERROR_SUCCESS;
  }
  const im_message *s = stub(m);
  bool others = false;
  // The datastore is culled if something besides the stub is held. The list in memory is not
  // shortened; start and count just stop showing it.
  for (im_message *x = first(m); x && !others; x = next(x)) others = x != s;
  if (m->message_count_known && others) {
    datastore_worker *worker = im_datastore_worker_get();
    datastore_op_handle *op =
        worker ? datastore_im_cull_messages(m->conversation_id, m->message_count, nullptr, [](error_code, void *) {})
               : nullptr;
    if (op) datastore_worker_submit(worker, op);
  }
  return ERROR_SUCCESS;
}

error_code im_messages_model_push(im_messages_model *m, dlist *messages) {
  // The messages pass to the buffer first, even if they could be merged at once, so that one path
  // decides on order and gaps.
  dlist_push_back_list(&m->buffered, messages);
  merge_buffer(m);
  store(m);
  return ERROR_SUCCESS;
}

error_code im_messages_model_update(im_messages_model *m) {
  catch_up(m);
  if (!dlist_empty(&m->messages)) {
    const im_message *x = m->self_active ? first(m) : stub(m);
    // A first local index above 1 suggests that history is left, and less than a page is held, so
    // older messages are requested without being asked for.
    if (x && x->message_index > 1 && dlist_size(&m->messages) < IM_MESSAGES_PAGE) im_messages_model_fetch_older(m);
  }
  // Takes up an older fetch that was wanted earlier but could not start, for example for lack of a
  // subscription token.
  try_fetch_older(m);
  return ERROR_SUCCESS;
}

error_code im_messages_model_send(im_messages_model *m, im_message *x) {
  // The new message needs a local index that fits the history. In an empty list that is known only
  // if the conversation has no messages, and then it is 1. A refused message is freed here, so the
  // caller must not use it again.
  if (dlist_empty(&m->messages) && (!m->message_count_known || m->message_count != 0)) {
    im_message_free(x);
    return ERROR_NOT_SUPPORTED;
  }
  x->local = 1;
  x->stored = 0;
  // The number comes later, from im_messages_model_update_cloud_index or from the service's copy
  // of the message, whichever is first.
  x->cloud_index = 0;
  x->state = IM_MESSAGE_STATE_LOCAL;
  x->message_index = dlist_empty(&m->messages) ? 1 : last(m)->message_index + 1;
  dlist_push_back_i(&m->messages, x);
  store(m);
  QZ_INFO(DEBUG_IM, "Send message %u in %llu. start:%u count:%u prev_cloud_index:%u next_cloud_index:%u index:%u",
          x->message_index, conv(m), im_messages_model_start(m), im_messages_model_count(m), m->prev_cloud_index,
          m->next_cloud_index, x->message_index);
  return ERROR_SUCCESS;
}

error_code im_messages_model_replace(im_messages_model *m, im_message *x) {
  im_message *held = find_local(m, x->message_index);
  if (!held) return ERROR_NOT_FOUND;
  // The caller changes the held message in place and then reports it here. A different object with
  // the same local index is refused and not taken over.
  if (held != x) return ERROR_INVALID_ARGUMENT;
  x->dirty_sequence = ++m->dirty_sequence;
  x->stored = 0;
  store(m);
  return ERROR_SUCCESS;
}

error_code im_messages_model_update_cloud_index(im_messages_model *m, uint32_t local_index, uint32_t cloud_index,
                                                im_cloud_index_done_fn done, void *user) {
  auto *u = static_cast<cloud_index_update *>(calloc(1, sizeof(cloud_index_update)));
  if (!u) return ERROR_OUT_OF_MEMORY;
  u->local_index = local_index;
  u->cloud_index = cloud_index;
  dlist_push_back_i(&m->pending_cloud_index_updates, u);
  if (im_message *x = find_local(m, local_index)) {
    x->cloud_index = cloud_index;
    tree_add(m, x);
    // An index further ahead waits in the tree. With 13 expected and this message confirmed as 14,
    // next_cloud_index stays 13; once 13 is merged, skip_held moves it on to 15.
    if (cloud_index == m->next_cloud_index) {
      m->next_cloud_index++;
      skip_held(m);
      // A message pushed before this answer may wait for just this index;
      // it must not wait for the next cycle.
      merge_buffer(m);
      store(m);
    }
  }
  dlist_remove_i(&m->pending_cloud_index_updates, u);
  free(u);
  // The datastore is told directly, also when the message is not held here, so the stored mark
  // need not be cleared for this.
  datastore_worker *worker = im_datastore_worker_get();
  datastore_op_handle *op =
      worker ? datastore_im_update_cloud_index(m->conversation_id, local_index, cloud_index, user, done) : nullptr;
  if (op) datastore_worker_submit(worker, op);
  return ERROR_SUCCESS;
}

error_code im_messages_model_fetch_older(im_messages_model *m) {
  if (!m->self_active) return ERROR_NOT_ALLOWED;
  if (dlist_empty(&m->messages) || m->prev_cloud_index == 0 || m->fetching_older) return ERROR_UNKNOWN;
  QZ_INFO(DEBUG_IM, "Fetch older in %llu [start:%u count:%u prev_cloud_index:%u next_cloud_index:%u]", conv(m),
          im_messages_model_start(m), im_messages_model_count(m), m->prev_cloud_index, m->next_cloud_index);
  // Set before the attempt and kept if no request can start, so that a later update or retry
  // carries on. Until the page arrives further calls are turned down.
  m->fetching_older = 1;
  try_fetch_older(m);
  state_update_im_invalidate(m->conversation_id);
  return ERROR_SUCCESS;
}

bool im_messages_model_fetching_older(const im_messages_model *m) { return m->fetching_older; }

bool im_messages_model_fetching_newer(const im_messages_model *m) { return m->fetching_newer; }

void im_messages_model_write_waiting_previews(im_messages_model *model) {
  if (!model || !model->previews_wait) return;
  // Cleared first, so that messages not yet stored get their preview file from the next store. The
  // loop then covers the ones that store has already passed.
  model->previews_wait = 0;
  for (im_message *x = first(model); x; x = next(x))
    if (x->stored && wants_preview_file(x)) im_action_serialise_preview_submit(model->conversation_id, x);
}
