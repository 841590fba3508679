/*
 * Attachment operations pass from a submitter's loop to a worker's loop, and their states come
 * back, through two locked message queues, each with a sync event that wakes the receiving loop.
 * Submitting lists the operation and queues a start; the worker's handler starts it, and its state
 * callback queues copies for the submitter, where the registration with the same id supplies the
 * callback. The lock covers the operations and both queues, while registrations have none and stay
 * on the submitter's thread. A final state or a cancel removes and frees the operation on the
 * worker's side. Destruction must come after the thread has been joined.
 */
#include "phone/im/attach/im_attachment_worker.h"

#include <atomic>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

namespace {

// Ties an operation's id to its callback on the submitter's side. The link must stay the first
// member, because list results are cast straight to the struct; the same holds for op_message.
struct registration {
  dlist_node link;
  uint32_t id;
  im_attachment_result_fn callback;
  void *user;
};

// One entry of either queue. Only IM_ATT_MSG_STATE fills the state; starts and cancels carry just
// the id, which the worker looks up again, so a message never points at an operation already
// freed.
struct op_message {
  dlist_node link;
  uint32_t id;
  uint32_t kind;
  im_attachment_op_state state;
};

// Counting from 1 leaves 0 free, which im_action uses for no operation.
std::atomic<uint32_t> next_id{1};

// Only these types count towards IM_ATT_MAX_TRANSFERS or wait for a slot; other operations start
// at once, however many transfers run.
bool is_transfer(uint32_t type) {
  return type == IM_ATT_OP_UPLOAD || type == IM_ATT_OP_DOWNLOAD || type == IM_ATT_OP_UPLOAD_AVATAR ||
         type == IM_ATT_OP_DOWNLOAD_AVATAR;
}

// Null without memory: the caller drops what it would have said.
op_message *message_make(uint32_t id, uint32_t kind) {
  auto *m = static_cast<op_message *>(small_alloc(sizeof(op_message)));
  if (!m) return nullptr;
  // Zeroing leaves the preview null, so message_free has no buffer to release unless a state was
  // copied in.
  memset(m, 0, sizeof *m);
  m->id = id;
  m->kind = kind;
  return m;
}

void message_free(op_message *m) {
  im_attachment_op_state_clear(&m->state);
  small_free(m);
}

// Under the lock: only the newest message of an operation waits.
void replace_queued(dlist *queue, op_message *m) {
  for (auto *q = static_cast<op_message *>(dlist_head(queue)); q;) {
    // The successor is read first, since message_free may release q. The replacement then joins at
    // the back, so a cancel that finds its start still queued removes it and the start never runs.
    auto *next = static_cast<op_message *>(dlist_next_i(q));
    if (q->id == m->id) {
      dlist_remove_i(queue, q);
      message_free(q);
    }
    q = next;
  }
  dlist_push_back_i(queue, m);
}

// The caller holds the lock. The worker's handler uses the result after releasing it, which works
// because operations leave the list only on the worker's side or at destruction.
im_attachment_op *find_op(im_attachment_worker *w, uint32_t id) {
  for (auto *op = static_cast<im_attachment_op *>(dlist_head(&w->ops)); op;
       op = static_cast<im_attachment_op *>(dlist_next_i(op)))
    if (op->id == id) return op;
  return nullptr;
}

void despatch_int(im_attachment_worker *w, uint32_t id, uint32_t kind, bool signal) {
  op_message *m = message_make(id, kind);
  if (!m) {
    QZ_ERROR(DEBUG_IM, "attachment worker: message for %u dropped, out of memory", id);
    return;
  }
  os_recursive_lock_obtain(&w->lock);
  replace_queued(&w->to_worker, m);
  os_recursive_lock_release(&w->lock);
  if (signal) qzloop_sync_event_signal(&w->int_event);
}

void free_op(im_attachment_worker *w, im_attachment_op *op) {
  os_recursive_lock_obtain(&w->lock);
  // Compares the pointer as well as the id, so an operation no longer listed is not unlinked
  // twice.
  bool listed = find_op(w, op->id) == op;
  if (listed) dlist_remove_i(&w->ops, op);
  os_recursive_lock_release(&w->lock);
  // Deferred starts are tried again.
  if (listed) qzloop_sync_event_signal(&w->int_event);
  im_attachment_op_free(op);
}

void do_signal(qzloop_timer *, void *arg) {
  auto *w = static_cast<im_attachment_worker *>(arg);
  w->last_signal = qzloop_now(w->loop);
  qzloop_sync_event_signal(&w->ext_event);
}

// Installed as the operation's state callback, and called directly when a start ends at once. Any
// err other than ERROR_NO_DATA_YET is final, and then op is freed before this returns.
void despatch_ext(im_attachment_op *op, void *arg) {
  auto *w = static_cast<im_attachment_worker *>(arg);
  bool final = op->state.err != ERROR_NO_DATA_YET;
  op_message *m = message_make(op->id, IM_ATT_MSG_STATE);
  if (m) im_attachment_op_state_copy(&m->state, &op->state);
  os_recursive_lock_obtain(&w->lock);
  if (m) replace_queued(&w->to_submitter, m);
  if (!final) {
    if (!qzloop_timer_is_scheduled(&w->signal_timer)) {
      // Progress is spaced from the last signal: with one at 1000 ms, a state at 1100 is due at
      // 1250, one at 1200 only replaces the queued message, and one at 1400 with no timer set goes
      // out immediately. A last_signal of 0 means none was sent yet.
      qz_time due = w->last_signal ? w->last_signal + qz_dur_from_ms(IM_ATT_SIGNAL_MS) : 0;
      qz_time now = qzloop_now(w->loop);
      qzloop_timer_schedule_abs(&w->signal_timer, due > now ? due : now, do_signal, w);
    }
  } else {
    // An end does not wait for the spacing: the pending progress signal is dropped and one is
    // scheduled for now, which also delivers whatever other operations have queued.
    qzloop_timer_cancel(&w->signal_timer);
    qzloop_timer_schedule_abs(&w->signal_timer, qzloop_now(w->loop), do_signal, w);
  }
  os_recursive_lock_release(&w->lock);
  if (!m) QZ_ERROR(DEBUG_IM, "attachment worker: state of %u dropped, out of memory", op->id);
  // Comes last because the copy and the log above still read op.
  if (final) free_op(w, op);
}

int running_transfers(im_attachment_worker *w) {
  int n = 0;
  os_recursive_lock_obtain(&w->lock);
  for (auto *op = static_cast<im_attachment_op *>(dlist_head(&w->ops)); op;
       op = static_cast<im_attachment_op *>(dlist_next_i(op)))
    if (op->in_progress && is_transfer(op->type)) n++;
  os_recursive_lock_release(&w->lock);
  return n;
}

void int_despatch_event(qzloop_sync_event_waitable *event, void *arg) {
  auto *w = static_cast<im_attachment_worker *>(arg);
  // Reset before draining, so a signal raised while the loop runs brings another pass instead of
  // being lost.
  qzloop_sync_event_reset(event);
  dlist deferred;
  dlist_init(&deferred);
  for (;;) {
    os_recursive_lock_obtain(&w->lock);
    auto *m = static_cast<op_message *>(dlist_pop_front(&w->to_worker));
    os_recursive_lock_release(&w->lock);
    if (!m) break;
    os_recursive_lock_obtain(&w->lock);
    // Null when the operation has already ended or been cancelled; the message is then just freed.
    im_attachment_op *op = find_op(w, m->id);
    os_recursive_lock_release(&w->lock);
    if (m->kind == IM_ATT_MSG_CANCEL || m->kind == IM_ATT_MSG_CANCEL_DISCARD) {
      if (op) {
        im_attachment_op_cancel(op, m->kind == IM_ATT_MSG_CANCEL_DISCARD);
        free_op(w, op);
      }
    } else if (m->kind == IM_ATT_MSG_START && op) {
      if (is_transfer(op->type) && running_transfers(w) >= IM_ATT_MAX_TRANSFERS) {
        // Kept on a private list, since putting it straight back on to_worker would make this loop
        // pop it forever. With five transfers running, a sixth start lands here, and the continue
        // skips message_free because the message is still needed.
        dlist_push_back_i(&deferred, m);
        continue;
      } else if (!op->in_progress) {
        op->state_cb = despatch_ext;
        op->state_arg = w;
        // Set before the start so that the next start popped in this pass already counts this
        // transfer.
        op->in_progress = 1;
        error_code err = im_attachment_op_start(op);
        if (err != ERROR_SUCCESS) op->state.err = err;
        if (op->state.err != ERROR_NO_DATA_YET) despatch_ext(op, w);
      } else {
        QZ_ASSERT(!op->in_progress);
      }
    } else if (m->kind != IM_ATT_MSG_START) {
      QZ_ASSERT(false, "attachment worker: message kind %u", m->kind);
    }
    message_free(m);
  }
  // Taken again when an operation ends or a message arrives.
  os_recursive_lock_obtain(&w->lock);
  while (auto *d = static_cast<op_message *>(dlist_pop_front(&deferred))) replace_queued(&w->to_worker, d);
  os_recursive_lock_release(&w->lock);
}

// Runs on the submitter's loop. The lock is held only for the pop, so callbacks run without it and
// may submit or cancel operations.
void ext_despatch_event(qzloop_sync_event_waitable *event, void *arg) {
  auto *w = static_cast<im_attachment_worker *>(arg);
  qzloop_sync_event_reset(event);
  for (;;) {
    os_recursive_lock_obtain(&w->lock);
    auto *m = static_cast<op_message *>(dlist_pop_front(&w->to_submitter));
    os_recursive_lock_release(&w->lock);
    if (!m) break;
    QZ_ASSERT(m->kind == IM_ATT_MSG_STATE);
    for (auto *r = static_cast<registration *>(dlist_head(&w->registrations)); r;
         r = static_cast<registration *>(dlist_next_i(r))) {
      if (r->id != m->id) continue;
      // Read before the callback, which may alter the state. A final registration is unlinked
      // first and freed afterwards, so a cancel from inside the callback cannot free it too; after
      // a progress callback r is not touched again, as such a cancel may have freed it.
      bool final = m->state.err != ERROR_NO_DATA_YET;
      if (final) dlist_remove_i(&w->registrations, r);
      if (r->callback) r->callback(m->id, &m->state, r->user);
      if (final) small_free(r);
      break;
    }
    message_free(m);
  }
}

void *worker_thread(void *arg) {
  auto *w = static_cast<im_attachment_worker *>(arg);
  while (!w->stop) qzloop_step(w->loop, 200);
  return nullptr;
}

im_attachment_worker *instance;

}  // namespace

im_attachment_worker *im_attachment_worker_get() { return instance; }

void im_attachment_worker_set_instance(im_attachment_worker *worker) { instance = worker; }

// The copy owns its own preview buffer. Whatever out held is overwritten without being freed, so
// it must hold no preview on entry. If the buffer cannot be allocated, the length drops to 0 and
// the rest of the state still arrives.
void im_attachment_op_state_copy(im_attachment_op_state *out, const im_attachment_op_state *state) {
  *out = *state;
  out->preview = nullptr;
  if (state->preview && state->preview_length > 0) {
    out->preview = static_cast<uint8_t *>(small_alloc(static_cast<size_t>(state->preview_length)));
    if (out->preview)
      memcpy(out->preview, state->preview, static_cast<size_t>(state->preview_length));
    else
      out->preview_length = 0;
  }
}

// Also right after a callback has taken the preview, since the pointer it left is null.
void im_attachment_op_state_clear(im_attachment_op_state *state) {
  small_free(state->preview);
  memset(state, 0, sizeof *state);
}

// Starts no thread: the caller steps the loop and keeps ownership of it, also on failure.
error_code im_attachment_worker_create(qzloop *loop, qzloop *submitter, im_attachment_worker **out) {
  *out = nullptr;
  auto *w = static_cast<im_attachment_worker *>(small_alloc(sizeof(im_attachment_worker)));
  if (!w) return ERROR_OUT_OF_MEMORY;
  memset(w, 0, sizeof *w);
  w->loop = loop;
  w->submitter = submitter;
  dlist_init(&w->registrations);
  dlist_init(&w->ops);
  dlist_init(&w->to_submitter);
  dlist_init(&w->to_worker);
  os_recursive_lock_init(&w->lock);
  error_code err = qzloop_timer_create(loop, "attachment_ext_timer", &w->signal_timer);
  if (err == ERROR_SUCCESS) err = qzloop_sync_event_register(submitter, ext_despatch_event, w, &w->ext_event);
  if (err == ERROR_SUCCESS) {
    err = qzloop_sync_event_register(loop, int_despatch_event, w, &w->int_event);
    // Only this last step has an earlier registration to undo; the timer and lock are released
    // below for every failure.
    if (err != ERROR_SUCCESS) qzloop_sync_event_unregister(submitter, &w->ext_event);
  }
  if (err != ERROR_SUCCESS) {
    qzloop_timer_destroy(&w->signal_timer);
    os_recursive_lock_deinit(&w->lock);
    small_free(w);
    return err;
  }
  *out = w;
  return ERROR_SUCCESS;
}

// Takes the lists without the lock, so neither loop may be running handlers for this worker. The
// loop itself is left to the caller.
void im_attachment_worker_destroy(im_attachment_worker *w) {
  if (!w) return;
  while (auto *r = static_cast<registration *>(dlist_pop_front(&w->registrations))) small_free(r);
  while (auto *m = static_cast<op_message *>(dlist_pop_front(&w->to_submitter))) message_free(m);
  while (auto *m = static_cast<op_message *>(dlist_pop_front(&w->to_worker))) message_free(m);
  while (auto *op = static_cast<im_attachment_op *>(dlist_pop_front(&w->ops))) {
    im_attachment_op_cancel(op, false);
    im_attachment_op_free(op);
  }
  qzloop_sync_event_unregister(w->submitter, &w->ext_event);
  qzloop_sync_event_unregister(w->loop, &w->int_event);
  qzloop_timer_destroy(&w->signal_timer);
  os_recursive_lock_deinit(&w->lock);
  small_free(w);
}

error_code im_attachment_worker_thread_create(qzloop *submitter, im_attachment_worker **out) {
  *out = nullptr;
  qzloop *loop = nullptr;
  error_code err = qzloop_create(&loop);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to create internal qzloop, err = %p{error}", &err);
    return err;
  }
  im_attachment_worker *w = nullptr;
  if ((err = im_attachment_worker_create(loop, submitter, &w)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to create attachment worker, err = %p{error}", &err);
    qzloop_destroy(loop);
    return err;
  }
  if ((err = qz_thread_create(&w->thread, worker_thread, w, "im_attachment_worker", -1)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to create attachment worker thread, err = %p{error}", &err);
    im_attachment_worker_destroy(w);
    qzloop_destroy(loop);
    return err;
  }
  w->thread_started = true;
  *out = w;
  return ERROR_SUCCESS;
}

void im_attachment_worker_thread_destroy(im_attachment_worker *w) {
  if (!w) return;
  // Kept aside because w is freed before the loop is destroyed.
  qzloop *loop = w->loop;
  if (w->thread_started) {
    // Set before the signal, so that the thread sees it once the signal ends its current step.
    w->stop = true;
    qzloop_sync_event_signal(&w->int_event);
    qz_thread_join(w->thread, nullptr);
    // Clients of ended transfers are released by deferred steps; they run
    // here, on the joined thread's behalf, before the loop goes.
    for (int i = 0; i < 50; i++) qzloop_step(loop, 10);
  }
  im_attachment_worker_destroy(w);
  qzloop_destroy(loop);
}

// On success the worker owns op; on ERROR_OUT_OF_MEMORY nothing has been changed and the caller
// keeps it. With a callback this must run on the submitter's thread, as it touches the
// registrations.
error_code im_attachment_worker_submit_op(im_attachment_worker *w, im_attachment_op *op,
                                          im_attachment_result_fn callback, void *user, uint32_t *id) {
  registration *r = nullptr;
  if (callback) {
    r = static_cast<registration *>(small_alloc(sizeof(registration)));
    if (!r) return ERROR_OUT_OF_MEMORY;
    memset(r, 0, sizeof *r);
  }
  op->loop = w->loop;
  op->id = next_id++;
  if (id) *id = op->id;
  // Registered before the start is queued, so even the first state finds its callback.
  if (r) {
    r->id = op->id;
    r->callback = callback;
    r->user = user;
    dlist_push_back_i(&w->registrations, r);
  }
  // despatch_int takes the lock again, which needs it to be recursive. Once it is released the
  // worker may finish and free op, so op is not used after that.
  os_recursive_lock_obtain(&w->lock);
  dlist_push_back_i(&w->ops, op);
  despatch_int(w, op->id, IM_ATT_MSG_START, true);
  os_recursive_lock_release(&w->lock);
  return ERROR_SUCCESS;
}

error_code im_attachment_worker_post_op(im_attachment_worker *w, im_attachment_op *op) {
  return im_attachment_worker_submit_op(w, op, nullptr, nullptr, nullptr);
}

// Submitter's thread only. Dropping the registration first means no callback follows for this id,
// even if a state is already queued. An unknown id also returns success.
error_code im_attachment_worker_cancel_op(im_attachment_worker *w, uint32_t id, bool discard) {
  for (auto *r = static_cast<registration *>(dlist_head(&w->registrations)); r;) {
    auto *next = static_cast<registration *>(dlist_next_i(r));
    if (r->id == id) {
      dlist_remove_i(&w->registrations, r);
      small_free(r);
    }
    r = next;
  }
  despatch_int(w, id, discard ? IM_ATT_MSG_CANCEL_DISCARD : IM_ATT_MSG_CANCEL, true);
  return ERROR_SUCCESS;
}
