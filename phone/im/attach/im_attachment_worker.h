#pragma once
// The attachment worker: a thread of its own with its own loop that runs
// attachment operations, at most five transfers at a time, and hands their
// states back, coalesced and at most every 250 ms, on the submitter's loop.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_sync.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/im/attach/im_attachment_op.h"

constexpr int IM_ATT_MAX_TRANSFERS = 5;
constexpr int64_t IM_ATT_SIGNAL_MS = 250;

enum : uint32_t {
  IM_ATT_MSG_START = 0,
  IM_ATT_MSG_CANCEL = 1,
  IM_ATT_MSG_CANCEL_DISCARD = 2,
  IM_ATT_MSG_STATE = 3,
};

// Called on the submitter's loop: progress with err 15, then once the end.
// The callback may take the preview buffer by setting state->preview null.
using im_attachment_result_fn = void (*)(uint32_t id, im_attachment_op_state *state, void *user);

struct im_attachment_worker {
  qzloop *loop;        // the worker's
  qzloop *submitter;   // the phone loop
  dlist registrations; // submitter's thread only
  dlist ops;
  os_recursive_lock lock;
  dlist to_submitter;
  qzloop_sync_event_waitable ext_event;
  qzloop_timer signal_timer;
  qz_time last_signal;
  dlist to_worker;
  qzloop_sync_event_waitable int_event;
  qz_thread thread;
  bool thread_started;
  volatile bool stop;
};

// The worker the messaging caches made at start-up; null before, or once
// they are gone.
im_attachment_worker *im_attachment_worker_get();
void im_attachment_worker_set_instance(im_attachment_worker *worker);

error_code im_attachment_worker_thread_create(qzloop *submitter, im_attachment_worker **out);
error_code im_attachment_worker_create(qzloop *loop, qzloop *submitter, im_attachment_worker **out);
// Stops and joins the thread of a worker made with thread_create, then
// frees it with its loop; operations still held are freed unreported.
void im_attachment_worker_thread_destroy(im_attachment_worker *worker);
void im_attachment_worker_destroy(im_attachment_worker *worker);
error_code im_attachment_worker_submit_op(im_attachment_worker *worker, im_attachment_op *op,
                                          im_attachment_result_fn callback, void *user, uint32_t *id);
error_code im_attachment_worker_post_op(im_attachment_worker *worker, im_attachment_op *op);
error_code im_attachment_worker_cancel_op(im_attachment_worker *worker, uint32_t id, bool discard);
void im_attachment_op_state_copy(im_attachment_op_state *out, const im_attachment_op_state *state);
void im_attachment_op_state_clear(im_attachment_op_state *state);
