/*
 * Builds the send-message and set-receipts actions, supplies the request handling that exec hooks
 * use, and turns stored rows back into actions. An exec hook makes a controller message, which
 * im_action_submit_request wraps in a cloud request numbered with the action's id; the answer
 * callback then moves the action towards DONE or back to PENDING. A reloaded action first waits
 * under the same id for the answer to its old request. A confirmed message can in turn submit a
 * receipt for itself.
 */
#include <cstdint>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/im/im_action.h"
#include "phone/im/im_action_attachment.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_search.h"

// What each action type sends and does with the answer: a text to the
// service, then its read receipt. The attachment types are their own file.

namespace {

// pending is nulled first, so whatever finishing leads to does not find the request still
// attached. Run from the destroy hook, this keeps a request from outliving the action its user
// pointer names.
void finish_pending(im_action *a) {
  if (!a->pending) return;
  im_cloud_request *r = a->pending;
  a->pending = nullptr;
  im_cloud_request_finish(r);
}

void destroy_request_based(im_action *a) { finish_pending(a); }

error_code make(int32_t type, uint64_t conversation_id, uint32_t message_index, im_action **out) {
  return im_action_make(type, conversation_id, message_index, destroy_request_based, out);
}

}  // namespace

// The zeroed record is what the queue expects: a null cache marks it as not submitted, and hooks
// the type leaves unset are skipped. The caller owns it until a submission succeeds.
error_code im_action_make(int32_t type, uint64_t conversation_id, uint32_t message_index,
                          void (*destroy)(im_action *), im_action **out) {
  auto *a = static_cast<im_action *>(small_alloc(sizeof(im_action)));
  if (!a) return ERROR_OUT_OF_MEMORY;
  memset(a, 0, sizeof *a);
  a->type = type;
  a->conversation_id = conversation_id;
  a->message_index = message_index;
  a->state = IM_CACHED_ACTION_STATE_PENDING;
  a->destroy = destroy;
  *out = a;
  return ERROR_SUCCESS;
}

// The request carries the action's id, which the row keeps across a restart, so the action must be
// numbered before this is called.
im_cloud_request *im_action_new_request(im_action *a, im_cloud_request_callback callback, uint32_t kind) {
  im_cloud_request *r = im_cloud_request_create(a->id, kind);
  if (!r) return nullptr;
  r->conversation_id = a->conversation_id;
  r->callback = callback;
  r->user = a;
  return r;
}

// A reloaded action waits for the answer to its old request id. Once the
// service has replayed its answers for this connection none can come, so
// the action goes back to waiting for its turn instead.
error_code im_action_wait_for_answer(im_action *a, im_cloud_request_callback callback, uint32_t kind) {
  im_cloud_queue *queue = im_cloud_queue_get();
  if (!queue) return ERROR_NOT_INITIALISED;
  // The action is normally still PENDING here, and update_state ignores a repeated state, so the
  // timer is asked for directly.
  if (queue->connected) {
    im_action_cache_schedule_retry(a->cache);
    return ERROR_SUCCESS;
  }
  im_cloud_request *r = im_action_new_request(a, callback, kind);
  if (!r) return ERROR_OUT_OF_MEMORY;
  // IN_PROGRESS also keeps the try_exec that follows in run_loaded from sending again while the
  // old answer may still come. If the wait cannot start, going back to PENDING brings in the retry
  // timer.
  a->pending = r;
  a->update_state(a, IM_CACHED_ACTION_STATE_IN_PROGRESS);
  error_code err = im_cloud_request_wait(queue, r);
  if (err != ERROR_SUCCESS) {
    a->pending = nullptr;
    im_cloud_request_free(r);
    a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
  }
  return ERROR_SUCCESS;
}

// 0 submitted and in progress; 8 not connected and the like leave it
// pending with the request finished.
error_code im_action_submit_request(im_action *a, controller_message_t *message, im_cloud_request_callback callback,
                                    uint32_t kind) {
  // Takes over the message: it is freed here if no request can be made and goes with the request
  // after that. A missing queue is reported as ERROR_OUT_OF_MEMORY too.
  im_cloud_queue *queue = im_cloud_queue_get();
  im_cloud_request *r = queue ? im_action_new_request(a, callback, kind) : nullptr;
  if (!r) {
    small_free(message);
    return ERROR_OUT_OF_MEMORY;
  }
  r->message = message;
  error_code err = im_cloud_request_submit(queue, r);
  if (err != ERROR_SUCCESS) {
    im_cloud_request_free(r);
    return err;
  }
  a->pending = r;
  a->update_state(a, IM_CACHED_ACTION_STATE_IN_PROGRESS);
  return ERROR_SUCCESS;
}

namespace {

error_code wait_for_answer(im_action *a, im_cloud_request_callback callback) {
  return im_action_wait_for_answer(a, callback, IM_REQUEST_KIND_GENERIC);
}

error_code submit_request(im_action *a, controller_message_t *message, im_cloud_request_callback callback) {
  return im_action_submit_request(a, message, callback, IM_REQUEST_KIND_GENERIC);
}

// Send message.

void confirmed(error_code err, void *user) {
  uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
  im_action *a = im_action_cache_find(im_action_cache_get(), id);
  if (!a) return;
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "im_action (id=%u) cloud index not stored, err = %p{error}", id, &err);
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) {
    m->state = IM_MESSAGE_STATE_CONFIRMED;
    im_messages_model_replace(c->messages, m);
    if (m->type == IM_MESSAGE_ATTACHMENT) im_action_attachment_notify(c, m);
    // The user has read their own message.
    if (m->cloud_index == c->self_cloud_read_index + 1) {
      // With the read index at 7, a message at 8 gets a receipt and moves the index to 8. One at
      // 10 does not, because 8 and 9 have not been read.
      im_action *receipt = nullptr;
      if (im_action_set_receipts_create(c->id, m->message_index, &receipt) == ERROR_SUCCESS) {
        error_code e = im_action_cache_submit(a->cache, receipt);
        if (e != ERROR_SUCCESS) {
          QZ_WARN(DEBUG_IM, "im_action (id=%u) receipt not submitted, err = %p{error}", id, &e);
          im_action_free(receipt);
        }
      }
      c->self_cloud_read_index = m->cloud_index;
    }
  }
  a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
}

void refused(im_action *a, uint32_t code) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) != ERROR_SUCCESS) return;
  if (m->type == IM_MESSAGE_ATTACHMENT) {
    im_action_attachment_refused(c, m, code);
  }
  m->state = IM_MESSAGE_STATE_FAILED;
  im_messages_model_replace(c->messages, m);
}

// The answer is copied out because the request is not used once finished, and clearing pending
// stops the destroy hook from finishing it twice.
void send_answered(im_cloud_request *r) {
  auto *a = static_cast<im_action *>(r->user);
  uint32_t response = r->response, code = r->error_code;
  uint64_t result = r->result;
  a->pending = nullptr;
  im_cloud_request_finish(r);
  switch (response) {
    case IM_CLOUD_RESPONSE_SUCCESS: {
      im_conversation *c = nullptr;
      im_message *m = nullptr;
      // The result is the message's cloud index; 0 or a value above 4294967295 is turned away
      // before it is narrowed to 32 bits. Otherwise the action stays IN_PROGRESS until confirmed
      // ends it.
      if (result == 0 || result > UINT32_MAX || im_action_lookup(a, &c, &m) != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) unusable cloud index %llu", a->id, a->type,
                static_cast<unsigned long long>(result));
        a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
        return;
      }
      error_code err = im_messages_model_update_cloud_index(c->messages, a->message_index, static_cast<uint32_t>(result),
                                                            confirmed, reinterpret_cast<void *>(uintptr_t{a->id}));
      if (err != ERROR_SUCCESS) a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
      return;
    }
    case IM_CLOUD_RESPONSE_FAILURE:
      QZ_WARN(DEBUG_IM, "im_action (id=%u,type=%d) refused, code %u", a->id, a->type, code);
      refused(a, code);
      a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
      return;
    default:
      a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
      return;
  }
}

error_code send_loaded(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS && m->type == IM_MESSAGE_ATTACHMENT)
    im_action_attachment_notify(c, m);
  return wait_for_answer(a, send_answered);
}

error_code send_exec(im_action *a, const im_subscription_data *data) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  controller_message_t *message = data ? controller_im_send_message(c, data, m) : nullptr;
  if (!message) {
    // No nonce or no counter block yet: a quiet conversation brings no
    // update cycle to try again, so the queue's timer does.
    QZ_INFO(DEBUG_IM, "im_action (id=%u,type=%d) message not ready", a->id, a->type);
    im_action_cache_schedule_retry(a->cache);
    return ERROR_SUCCESS;
  }
  err = submit_request(a, message, send_answered);
  // Other submission errors are returned as success because try_exec destroys an action whose exec
  // fails; without a connection the send thus stays PENDING for a later pass.
  return err == ERROR_OUT_OF_MEMORY ? err : ERROR_SUCCESS;
}

// Set receipts.

error_code compute_read_index(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err == ERROR_SUCCESS)
    err = im_messages_model_transform(c->messages, a->message_index, IM_TRANSFORM_LOCAL_TO_CLOUD, &a->read_index);
  return err;
}

// An aborted request is tried again; a refusal ends the receipt just as success does.
void receipts_answered(im_cloud_request *r) {
  auto *a = static_cast<im_action *>(r->user);
  uint32_t response = r->response;
  a->pending = nullptr;
  im_cloud_request_finish(r);
  a->update_state(a, response == IM_CLOUD_RESPONSE_ABORTED ? IM_CACHED_ACTION_STATE_PENDING : IM_CACHED_ACTION_STATE_DONE);
}

// Applies the read locally before the service has answered. With 12 cloud messages, a read index
// of 12 clears the unread mark and 11 does not. The conversation's own index is raised here but
// not lowered.
error_code receipts_submitted(im_action *a) {
  error_code err = compute_read_index(a);
  if (err != ERROR_SUCCESS) return err;
  im_cache_update_local_read_index(a->conversation_id, a->message_index);
  im_conversation *c = a->conversation;
  if (a->read_index >= c->cloud_message_count) im_search_cache_clear_unread(c->id);
  if (a->read_index > c->self_cloud_read_index) c->self_cloud_read_index = a->read_index;
  return ERROR_SUCCESS;
}

error_code receipts_loaded(im_action *a) {
  error_code err = compute_read_index(a);
  if (err != ERROR_SUCCESS) return err;
  if (a->message->cloud_index > a->conversation->self_cloud_read_index)
    a->conversation->self_cloud_read_index = a->message->cloud_index;
  return wait_for_answer(a, receipts_answered);
}

error_code receipts_exec(im_action *a, const im_subscription_data *) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  const im_member *self = im_conversation_find_self(c);
  if (!self) return ERROR_INVALID_ARGUMENT;
  // This compares the member's index, not self_cloud_read_index, which receipts_submitted has
  // already raised and which would end the receipt unsent. With a read index of 12 and the member
  // at 15, nothing is left to send.
  if (self->cloud_read_index >= a->read_index) {
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return ERROR_SUCCESS;
  }
  controller_message_t *message = controller_im_set_receipts(c->id, a->read_index, a->read_index);
  if (!message) return ERROR_OUT_OF_MEMORY;
  return submit_request(a, message, receipts_answered);
}

}  // namespace

// No cancel hook is set, so a clear destroys the record but keeps its row, and the send resumes at
// the next load.
error_code im_action_send_message_create(uint64_t conversation_id, uint32_t message_index, im_action **out) {
  error_code err = make(IM_ACTION_SEND_MESSAGE, conversation_id, message_index, out);
  if (err == ERROR_SUCCESS) {
    (*out)->loaded = send_loaded;
    (*out)->exec = send_exec;
  }
  return err;
}

// A new action passes through submitted and a stored one through loaded; both compute read_index,
// which exec needs and the row does not hold.
error_code im_action_set_receipts_create(uint64_t conversation_id, uint32_t message_index, im_action **out) {
  error_code err = make(IM_ACTION_SET_RECEIPTS, conversation_id, message_index, out);
  if (err == ERROR_SUCCESS) {
    (*out)->submitted = receipts_submitted;
    (*out)->loaded = receipts_loaded;
    (*out)->exec = receipts_exec;
  }
  return err;
}

// An out-of-range type gives ERROR_INVALID_ARGUMENT, on which load_one deletes the row. The row's
// id is put back so that its deletion and the answer to the old request go by the same number.
error_code im_action_from_dto(uint32_t id, int32_t type, uint64_t conversation_id, uint32_t message_index,
                              im_action **out) {
  error_code err;
  switch (type) {
    case IM_ACTION_SEND_MESSAGE: err = im_action_send_message_create(conversation_id, message_index, out); break;
    case IM_ACTION_SET_RECEIPTS: err = im_action_set_receipts_create(conversation_id, message_index, out); break;
    case IM_ACTION_MOVE_ATTACHMENT:
    case IM_ACTION_COPY_ATTACHMENT:
      err = im_action_copymove_attachment_create(conversation_id, message_index, type == IM_ACTION_MOVE_ATTACHMENT, out);
      break;
    default:
      if (type < 0 || type >= IM_ACTION_TYPES) return ERROR_INVALID_ARGUMENT;
      err = im_action_attachment_create(type, conversation_id, message_index, out);
      break;
  }
  if (err == ERROR_SUCCESS) (*out)->id = id;
  return err;
}
