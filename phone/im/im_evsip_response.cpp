#include "phone/im/im_evsip_response.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/im/im_cloud_queue.h"

namespace {

enum : uint32_t {
  KEY_CONVERSATION = 5120,
  KEY_CONVERSATION_ID = 5121,
  KEY_SAPI_TOKEN = 5132,
  KEY_NONCE = 5135,
  KEY_STORAGE_URI_PREFIX = 5143,
  KEY_STORAGE_HOST = 5145,
  KEY_MESSAGE_INDEX = 5169,
  KEY_REQUEST_ID = 5216,
  KEY_STATUS = 5218,
  KEY_ERROR_TEXT = 5219,
  KEY_ERROR_CODE = 5223,
  KEY_ATTACHMENT = 5232,
  KEY_ATTACHMENT_ID = 5235,
  KEY_CREDENTIALS = 5264,
  KEY_S3_TOKEN = 5265,
  KEY_S3_ACCESS_KEY = 5266,
  KEY_S3_REGION = 5267,
};

constexpr size_t TEXT_LIMIT = 1024;

struct response_state {
  im_cloud_queue *queue;
  im_cloud_request *request;
  uint32_t status;
  bool first;
};

error_code read_u32(bytebuf *v, uint32_t *out) {
  if (bytebuf_size_remaining(v) < 4) return ERROR_SYNTAX;
  *out = bytebuf_read_4(v);
  return ERROR_SUCCESS;
}

error_code read_u64(bytebuf *v, uint64_t *out) {
  if (bytebuf_size_remaining(v) < 8) return ERROR_SYNTAX;
  *out = bytebuf_read_8(v);
  return ERROR_SUCCESS;
}

// The item's text up to its first zero byte, replacing *out.
error_code read_owned_text(bytebuf *v, char **out) {
  char text[TEXT_LIMIT];
  bytebuf_read_string(v, text, sizeof text);
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(small_alloc(n));
  if (!copy) return ERROR_OUT_OF_MEMORY;
  memcpy(copy, text, n);
  small_free(*out);
  *out = copy;
  return ERROR_SUCCESS;
}

const char *set_or_empty(const char *text) { return text[0] ? "set" : "empty"; }

error_code conversation_item(void *user, uint32_t key, bytebuf *v) {
  im_cloud_request *r = static_cast<response_state *>(user)->request;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_CONVERSATION_ID: err = read_u64(v, &r->result); break;
    case KEY_SAPI_TOKEN:
      err = read_owned_text(v, &r->sapi_token);
      if (err == ERROR_SUCCESS) QZ_TRACE(DEBUG_IM, "SAPI token: %s.", set_or_empty(r->sapi_token));
      break;
    case KEY_NONCE:
      err = read_u64(v, &r->nonce);
      if (err == ERROR_SUCCESS) {
        r->has_nonce = true;
        QZ_TRACE(DEBUG_IM, "Encryption nonce: %llu.", static_cast<unsigned long long>(r->nonce));
      }
      break;
    case KEY_STORAGE_URI_PREFIX:
      err = read_owned_text(v, &r->storage_uri_prefix);
      if (err == ERROR_SUCCESS) QZ_INFO(DEBUG_IM, "Storage URI prefix: %s.", r->storage_uri_prefix);
      break;
    case KEY_STORAGE_HOST:
      err = read_owned_text(v, &r->storage_host);
      if (err == ERROR_SUCCESS) QZ_INFO(DEBUG_IM, "Storage host: %s.", r->storage_host);
      break;
    default: break;
  }
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return err;
}

error_code credentials_item(void *user, uint32_t key, bytebuf *v) {
  im_cloud_request *r = static_cast<response_state *>(user)->request;
  char text[TEXT_LIMIT];
  bytebuf_read_string(v, text, sizeof text);
  // Storage credentials are secrets: their presence is logged, never the text.
  if (key == KEY_S3_TOKEN) QZ_INFO(DEBUG_IM, "request %u, s3_token = \"%s\"", r->id, set_or_empty(text));
  else if (key == KEY_S3_ACCESS_KEY) QZ_INFO(DEBUG_IM, "request %u, s3_access_key = \"%s\"", r->id, set_or_empty(text));
  else if (key == KEY_S3_REGION) QZ_INFO(DEBUG_IM, "request %u, s3_region = \"%s\"", r->id, text);
  memset(text, 0, sizeof text);
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return ERROR_SUCCESS;
}

error_code attachment_item(void *user, uint32_t key, bytebuf *v) {
  auto *s = static_cast<response_state *>(user);
  error_code err = ERROR_SUCCESS;
  if (key == KEY_ATTACHMENT_ID) {
    err = read_owned_text(v, &s->request->attachment_id);
    if (err == ERROR_SUCCESS)
      QZ_INFO(DEBUG_IM, "request %u, attachment_id = \"%s\"", s->request->id, s->request->attachment_id);
  } else if (key == KEY_CREDENTIALS) {
    err = bytebuf_parse_evsip(v, s, credentials_item);
  }
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return err;
}

error_code response_item(void *user, uint32_t key, bytebuf *v) {
  auto *s = static_cast<response_state *>(user);
  if (s->first && key != KEY_REQUEST_ID) {
    QZ_WARN(DEBUG_IM, "Error parsing resonse(req=%p,key=%d)", static_cast<void *>(s->request), static_cast<int>(key));
    return ERROR_SYNTAX;
  }
  s->first = false;
  error_code err = ERROR_SUCCESS;
  uint32_t n = 0;
  switch (key) {
    case KEY_REQUEST_ID:
      if ((err = read_u32(v, &n)) != ERROR_SUCCESS) break;
      QZ_TRACE(DEBUG_IM, "Request ID %u.", n);
      s->request = im_cloud_queue_find_request(s->queue, n);
      if (!s->request) {
        QZ_INFO(DEBUG_IM, "Response does not match any outstanding request (ID %u).", n);
        controller_pbx_im_acknowledge(n);
        return ERROR_NOT_FOUND;
      }
      break;
    case KEY_STATUS:
      if ((err = read_u32(v, &s->status)) != ERROR_SUCCESS) break;
      if (s->status != 0) QZ_INFO(DEBUG_IM, "Request ID %u. Response status: %u.", s->request->id, s->status);
      else QZ_TRACE(DEBUG_IM, "Request ID %u. Response status: %u.", s->request->id, s->status);
      break;
    case KEY_ERROR_TEXT: {
      char text[TEXT_LIMIT];
      bytebuf_read_string(v, text, sizeof text);
      QZ_INFO(DEBUG_IM, "Request error: %s.", text);
      break;
    }
    case KEY_ERROR_CODE:
      if ((err = read_u32(v, &s->request->error_code)) == ERROR_SUCCESS)
        QZ_INFO(DEBUG_IM, "Request ID %u. Error code: %u.", s->request->id, s->request->error_code);
      break;
    case KEY_MESSAGE_INDEX:
      if ((err = read_u32(v, &n)) != ERROR_SUCCESS) break;
      s->request->result = n;
      QZ_DEBUG(DEBUG_IM, "Request ID %u. Message Index: %u", s->request->id, n);
      break;
    case KEY_CONVERSATION: err = bytebuf_parse_evsip(v, s, conversation_item); break;
    case KEY_ATTACHMENT: err = bytebuf_parse_evsip(v, s, attachment_item); break;
    default: break;
  }
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return err;
}

}  // namespace

error_code im_evsip_parse_response(im_cloud_queue *queue, bytebuf *value) {
  if (!queue) return ERROR_NOT_FOUND;
  response_state s = {queue, nullptr, 0, true};
  error_code err = bytebuf_parse_evsip(value, &s, response_item);
  if (err == ERROR_SUCCESS && s.first) {
    QZ_WARN(DEBUG_IM, "Error parsing resonse(req=%p,key=%d)", nullptr, 0);
    err = ERROR_SYNTAX;
  }
  if (err != ERROR_SUCCESS || !s.request) return err;
  uint32_t response = s.status == 0   ? IM_CLOUD_RESPONSE_SUCCESS
                      : s.status == 2 ? IM_CLOUD_RESPONSE_RETRY
                                      : IM_CLOUD_RESPONSE_FAILURE;
  im_cloud_request_respond(queue, s.request->id, response);
  return ERROR_SUCCESS;
}
