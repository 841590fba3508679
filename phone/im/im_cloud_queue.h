#pragma once
// The IM request queue: numbers the requests of messaging, sends them once
// the service has replayed its pending responses (IM_END_OF_RESPONSES),
// keeps at most max_outstanding unanswered, matches responses by request id
// and runs each request's callback. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bitarray.h"
#include "base/qzc/ds/dlist.h"

struct controller_message_t;
struct im_cloud_queue;

enum : uint32_t { IM_REQUEST_ID_UNSET = 0 };

enum : uint32_t {
  IM_REQUEST_KIND_GENERIC = 0,
  IM_REQUEST_KIND_SUBSCRIBE = 1,
  IM_REQUEST_KIND_NEW_CONVERSATION = 2,
  IM_REQUEST_KIND_ATTACHMENT = 3,
};

enum : uint32_t {
  IM_CLOUD_RESPONSE_NONE = 0,
  IM_CLOUD_RESPONSE_SUCCESS = 1,
  IM_CLOUD_RESPONSE_FAILURE = 2,
  IM_CLOUD_RESPONSE_RETRY = 3,
  IM_CLOUD_RESPONSE_ABORTED = 4,  // no answer will come
};

// Connection events of the IM model.
enum : uint32_t {
  IM_NOTIFY_DISCONNECTED = 0,
  IM_NOTIFY_CONNECTED = 1,
  IM_NOTIFY_END_OF_RESPONSES = 2,
  IM_NOTIFY_SIGNED_OUT = 3,
};

struct im_cloud_request;
typedef void (*im_cloud_request_callback)(im_cloud_request *request);

struct im_cloud_request {
  dlist_node link;
  uint32_t id;  // sent as 5216; IM_REQUEST_ID_UNSET until the queue gives one
  uint32_t kind;
  uint64_t conversation_id;  // counted against max_outstanding_per_conv
  controller_message_t *message;  // owned
  void *user;
  im_cloud_request_callback callback;  // must end with im_cloud_request_finish
  im_cloud_queue *queue;
  uint32_t response;
  uint32_t error_code;  // imResponseErrorCodes of 5223
  uint64_t result;      // 5169 (cloud index of a sent message) or 5121 (a new conversation's id)
  char *attachment_id;  // 5235 of an attachment response, owned
  // 5135 in a field of its own: a response carrying 5121 as well, or a
  // subscription answer without it, never turns an id into a nonce.
  uint64_t nonce;
  bool has_nonce;
  char *sapi_token;  // owned
  char *storage_host;
  char *storage_uri_prefix;
  uint32_t session;  // the queue's session when sent
  uint8_t where;     // internal: which of the queue's lists holds it
};

struct im_cloud_queue {
  uint32_t max_outstanding;
  uint32_t max_outstanding_per_conv;
  dlist pending;      // submitted, not sent, in submission order
  dlist outstanding;  // sent or waiting, not finished
  bool connected;     // this session has passed IM_END_OF_RESPONSES
  uint32_t session;
  bitarray ids;  // bit n-1 while id n is held by an outstanding request
  uint64_t *id_words;
};

im_cloud_queue *im_cloud_queue_create(uint32_t max_outstanding, uint32_t max_outstanding_per_conv);
// Frees every request (no callbacks run) and the queue.
void im_cloud_queue_free(im_cloud_queue *queue);
im_cloud_request *im_cloud_request_create(uint32_t id, uint32_t kind);
// 8 before IM_END_OF_RESPONSES, 2 without a message or when already
// submitted or answered; on failure the maker still owns the request.
error_code im_cloud_request_submit(im_cloud_queue *queue, im_cloud_request *request);
// Wraps the message (owned from now on) in a request without callback; 1
// without memory.
error_code im_cloud_request_submit_oneshot(im_cloud_queue *queue, uint32_t kind, controller_message_t *message);
// Registers a request (with its id) to wait for a response it never sent.
error_code im_cloud_request_wait(im_cloud_queue *queue, im_cloud_request *request);
// 7 for an unknown id, 6 when that request already has a response.
error_code im_cloud_request_respond(im_cloud_queue *queue, uint32_t id, uint32_t response);
im_cloud_request *im_cloud_queue_find_request(im_cloud_queue *queue, uint32_t id);
// Acknowledges when due and frees, or detaches a request still waiting.
void im_cloud_request_finish(im_cloud_request *request);
// 6 for an outstanding request without a response.
error_code im_cloud_request_free(im_cloud_request *request);
void im_cloud_queue_notify(im_cloud_queue *queue, uint32_t event);
