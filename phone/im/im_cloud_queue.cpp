#include "phone/im/im_cloud_queue.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/evsip/controller_pbx.h"

namespace {

enum : uint8_t { IN_NONE = 0, IN_PENDING = 1, IN_OUTSTANDING = 2 };

bool id_in_range(const im_cloud_queue *q, uint32_t id) { return id >= 1 && id <= q->max_outstanding; }

im_cloud_request *first_with_id(const dlist *list, uint32_t id) {
  for (auto *r = static_cast<im_cloud_request *>(dlist_head(list)); r;
       r = static_cast<im_cloud_request *>(dlist_next_i(r)))
    if (r->id == id) return r;
  return nullptr;
}

uint32_t outstanding_for(const im_cloud_queue *q, uint64_t conversation_id) {
  uint32_t n = 0;
  for (auto *r = static_cast<im_cloud_request *>(dlist_head(&q->outstanding)); r;
       r = static_cast<im_cloud_request *>(dlist_next_i(r)))
    n += r->conversation_id == conversation_id;
  return n;
}

// Takes the request out of its list and lets its id go when no outstanding
// request shares it (answered-and-freed requests must not hold ids for good).
void unlink(im_cloud_request *r) {
  im_cloud_queue *q = r->queue;
  if (!q || r->where == IN_NONE) return;
  dlist_remove_i(r->where == IN_PENDING ? &q->pending : &q->outstanding, r);
  bool was_outstanding = r->where == IN_OUTSTANDING;
  r->where = IN_NONE;
  if (was_outstanding && id_in_range(q, r->id) && !first_with_id(&q->outstanding, r->id))
    bitarray_assign(&q->ids, r->id - 1, 0);
}

void destroy(im_cloud_request *r) {
  small_free(r->message);
  small_free(r->sapi_token);
  small_free(r->storage_host);
  small_free(r->storage_uri_prefix);
  small_free(r->attachment_id);
  small_free(r);
}

void respond_request(im_cloud_request *r, uint32_t response) {
  QZ_DEBUG(DEBUG_IM, "cloud request id %u, response = %d.", r->id, static_cast<int>(response));
  r->response = response;
  if (r->callback) r->callback(r);
  else im_cloud_request_finish(r);
}

// The first pending request that may go now: its conversation has room and
// it has an id or one is free.
im_cloud_request *next_to_send(im_cloud_queue *q) {
  bool id_free = bitarray_first_clear(&q->ids) < q->max_outstanding;
  for (auto *r = static_cast<im_cloud_request *>(dlist_head(&q->pending)); r;
       r = static_cast<im_cloud_request *>(dlist_next_i(r))) {
    if (r->id == IM_REQUEST_ID_UNSET && !id_free) continue;
    if (outstanding_for(q, r->conversation_id) < q->max_outstanding_per_conv) return r;
  }
  return nullptr;
}

void drain(im_cloud_queue *q) {
  while (q->connected && !dlist_empty(&q->pending) && dlist_size(&q->outstanding) < q->max_outstanding) {
    im_cloud_request *r = next_to_send(q);
    if (!r) return;
    bool assigned = r->id == IM_REQUEST_ID_UNSET;
    if (assigned) r->id = bitarray_first_clear(&q->ids) + 1;
    // A failed send leaves the message as it was, so a retry carries one 5216.
    int32_t length = r->message->length;
    size_t log_length = strbuf_length(&r->message->log);
    if (!controller_im_write_request_id(r->message, r->id) || !controller_message_send(r->message)) {
      r->message->length = length;
      strbuf_rewind(&r->message->log, strbuf_length(&r->message->log) - log_length);
      if (assigned) r->id = IM_REQUEST_ID_UNSET;
      return;
    }
    dlist_remove_i(&q->pending, r);
    dlist_push_back_i(&q->outstanding, r);
    r->where = IN_OUTSTANDING;
    if (id_in_range(q, r->id)) bitarray_assign(&q->ids, r->id - 1, 1);
    r->session = q->session;
  }
}

im_cloud_request *first_unanswered(const dlist *list, bool subscriptions_only, uint32_t before_session) {
  for (auto *r = static_cast<im_cloud_request *>(dlist_head(list)); r;
       r = static_cast<im_cloud_request *>(dlist_next_i(r))) {
    if (r->response != IM_CLOUD_RESPONSE_NONE) continue;
    if (subscriptions_only && r->kind != IM_REQUEST_KIND_SUBSCRIBE) continue;
    if (r->session >= before_session) continue;
    return r;
  }
  return nullptr;
}

}  // namespace

im_cloud_queue *im_cloud_queue_create(uint32_t max_outstanding, uint32_t max_outstanding_per_conv) {
  QZ_ASSERT(max_outstanding > 0);
  QZ_ASSERT(max_outstanding_per_conv > 0);
  QZ_ASSERT(max_outstanding >= max_outstanding_per_conv);
  auto *q = static_cast<im_cloud_queue *>(small_alloc(sizeof(im_cloud_queue)));
  if (!q) return nullptr;
  memset(q, 0, sizeof *q);
  size_t words = (max_outstanding + 63) / 64;
  q->id_words = static_cast<uint64_t *>(small_alloc(words * sizeof(uint64_t)));
  if (!q->id_words) {
    small_free(q);
    return nullptr;
  }
  memset(q->id_words, 0, words * sizeof(uint64_t));
  bitarray_init(&q->ids, q->id_words, max_outstanding);
  q->max_outstanding = max_outstanding;
  q->max_outstanding_per_conv = max_outstanding_per_conv;
  return q;
}

void im_cloud_queue_free(im_cloud_queue *q) {
  if (!q) return;
  for (dlist *list : {&q->pending, &q->outstanding})
    while (auto *r = static_cast<im_cloud_request *>(dlist_pop_front(list))) destroy(r);
  small_free(q->id_words);
  small_free(q);
}

im_cloud_request *im_cloud_request_create(uint32_t id, uint32_t kind) {
  auto *r = static_cast<im_cloud_request *>(small_alloc(sizeof(im_cloud_request)));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->id = id;
  r->kind = kind;
  return r;
}

error_code im_cloud_request_submit(im_cloud_queue *q, im_cloud_request *r) {
  if (!q->connected) {
    QZ_WARN(DEBUG_IM, "Rejecting request %u: EVSIP not connected", r->id);
    return ERROR_NOT_CONNECTED;
  }
  if (!r->message) {
    QZ_WARN(DEBUG_IM, "Rejecting request %u: request has no message", r->id);
    return ERROR_INVALID_ARGUMENT;
  }
  if (r->queue || r->response != IM_CLOUD_RESPONSE_NONE) {
    QZ_WARN(DEBUG_IM, "Rejecting request %u: request already submitted", r->id);
    return ERROR_INVALID_ARGUMENT;
  }
  dlist_push_back_i(&q->pending, r);
  r->where = IN_PENDING;
  r->queue = q;
  drain(q);
  return ERROR_SUCCESS;
}

error_code im_cloud_request_submit_oneshot(im_cloud_queue *q, uint32_t kind, controller_message_t *message) {
  im_cloud_request *r = im_cloud_request_create(IM_REQUEST_ID_UNSET, kind);
  if (!r) {
    small_free(message);
    return ERROR_UNKNOWN;
  }
  r->message = message;
  error_code err = im_cloud_request_submit(q, r);
  if (err != ERROR_SUCCESS) destroy(r);
  return err;
}

error_code im_cloud_request_wait(im_cloud_queue *q, im_cloud_request *r) {
  if (r->queue || r->response != IM_CLOUD_RESPONSE_NONE) {
    QZ_WARN(DEBUG_IM, "Rejecting request %u: request already submitted", r->id);
    return ERROR_INVALID_ARGUMENT;
  }
  QZ_ASSERT(r->id != IM_REQUEST_ID_UNSET);
  if (id_in_range(q, r->id)) bitarray_assign(&q->ids, r->id - 1, 1);
  dlist_push_back_i(&q->outstanding, r);
  r->where = IN_OUTSTANDING;
  r->queue = q;
  r->session = q->session;
  return ERROR_SUCCESS;
}

im_cloud_request *im_cloud_queue_find_request(im_cloud_queue *q, uint32_t id) {
  if (id == IM_REQUEST_ID_UNSET) return nullptr;
  im_cloud_request *r = first_with_id(&q->outstanding, id);
  return r ? r : first_with_id(&q->pending, id);
}

error_code im_cloud_request_respond(im_cloud_queue *q, uint32_t id, uint32_t response) {
  im_cloud_request *r = im_cloud_queue_find_request(q, id);
  if (!r) return ERROR_NOT_FOUND;
  if (r->response != IM_CLOUD_RESPONSE_NONE) {
    QZ_WARN(DEBUG_IM, "Request %u already has response %d", id, static_cast<int>(r->response));
    return ERROR_NOT_ALLOWED;
  }
  respond_request(r, response);
  return ERROR_SUCCESS;
}

void im_cloud_request_finish(im_cloud_request *r) {
  bool success = r->response == IM_CLOUD_RESPONSE_SUCCESS && r->kind != IM_REQUEST_KIND_SUBSCRIBE;
  if (success || r->response == IM_CLOUD_RESPONSE_FAILURE || r->response > IM_CLOUD_RESPONSE_ABORTED)
    controller_pbx_im_acknowledge(r->id);
  im_cloud_queue *q = r->queue;
  if (q && r->where == IN_OUTSTANDING && r->response == IM_CLOUD_RESPONSE_NONE) {
    // Its answer may still come: the queue finishes it then.
    r->callback = nullptr;
    r->user = nullptr;
    return;
  }
  unlink(r);
  destroy(r);
  if (q && q->connected) drain(q);
}

error_code im_cloud_request_free(im_cloud_request *r) {
  if (r->queue && r->where == IN_OUTSTANDING && r->response == IM_CLOUD_RESPONSE_NONE) {
    QZ_ERROR(DEBUG_IM, "Attempt to free outstanding request %u", r->id);
    return ERROR_NOT_ALLOWED;
  }
  im_cloud_queue *q = r->queue;
  unlink(r);
  destroy(r);
  if (q && q->connected) drain(q);
  return ERROR_SUCCESS;
}

void im_cloud_queue_notify(im_cloud_queue *q, uint32_t event) {
  switch (event) {
    case IM_NOTIFY_DISCONNECTED: {
      // Callbacks may finish any request, so each round starts afresh.
      while (im_cloud_request *r = first_unanswered(&q->pending, false, UINT32_MAX))
        respond_request(r, IM_CLOUD_RESPONSE_ABORTED);
      while (im_cloud_request *r = first_unanswered(&q->outstanding, true, UINT32_MAX))
        respond_request(r, IM_CLOUD_RESPONSE_ABORTED);
      while (auto *r = static_cast<im_cloud_request *>(dlist_pop_front(&q->pending))) r->where = IN_NONE;
      q->connected = false;
      break;
    }
    case IM_NOTIFY_END_OF_RESPONSES: {
      QZ_DEBUG(DEBUG_IM, "im_cloud_queue_close_previous_session");
      q->session++;
      while (im_cloud_request *r = first_unanswered(&q->outstanding, false, q->session))
        respond_request(r, IM_CLOUD_RESPONSE_ABORTED);
      q->connected = true;
      drain(q);
      break;
    }
    default: break;
  }
}
