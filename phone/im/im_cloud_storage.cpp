// The cloud message history over HTTPS: one client per SAPI port on the
// phone loop, reaching the signalling server's address through the tunnel
// (or directly when the server was given), one GET per range.

#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzurl/qzurl_api.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/ploop.h"
#include "phone/im/im_cloud_storage.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_records.h"
#include "phone/net/net_luff.h"

struct im_cloud_history_fetch {
  dlist_node link;
  qzurl_operation *op;
  data_sors body;
  char *buffer;     // IM_SAPI_BODY bytes; the last keeps the terminating zero
  uint8_t *arena;   // IM_SAPI_BODY bytes for the parsed tree
  uint64_t conversation_id;
  uint32_t start;
  uint32_t limit;
  im_cloud_history_done_fn done;
  void *user;
  uint64_t cookie;
};

namespace {

struct sapi_client {
  dlist_node link;
  uint16_t port;
  qz_sock_addr server;
  qzurl_client *client;
};

dlist clients;
dlist fetches;
bool lists_made;
uint64_t next_cookie;

void make_lists() {
  if (lists_made) return;
  dlist_init(&clients);
  dlist_init(&fetches);
  lists_made = true;
}

void finish(im_cloud_history_fetch *f, error_code result, dlist *messages) {
  im_cloud_history_done_fn done = f->done;
  f->done = nullptr;
  if (done) done(f->user, result, messages);
  else if (messages)
    while (auto *m = static_cast<im_message *>(dlist_pop_front(messages))) im_message_free(m);
}

error_code get_connection(void *user, int) {
  auto *c = static_cast<sapi_client *>(user);
  tunnel_queue_target target = {0, 0};
  bool direct = cmdline_option_specified("pbx_ip");
  qzloop_luff *stream = nullptr;
  error_code err = net_create_luff_tls(ploop_get(), nullptr, &c->server, nullptr, direct ? nullptr : &target,
                                       phone_tls_context(), nullptr, &stream);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to create TLS luff for SAPI connection: %p{error}.", &err);
    return err;
  }
  if ((err = qzurl_client_set_option(c->client, QZURL_OPT_CONNECTION, stream)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to attach qzinki luff to sapi client: %p{error}.", &err);
    qzloop_luff_destroy(stream);
  }
  return err;
}

void reset_later(void *arg) {
  auto *c = static_cast<sapi_client *>(arg);
  for (auto *x = static_cast<sapi_client *>(dlist_head(&clients)); x; x = static_cast<sapi_client *>(dlist_next_i(x)))
    if (x == c) qzurl_client_reset(c->client);
}

error_code client_failed(void *user, int) {
  auto *c = static_cast<sapi_client *>(user);
  QZ_WARN(DEBUG_IM, "reset sapi[%p,port=%d]", static_cast<void *>(c), c->port);
  qzloop_callback_schedule(ploop_get(), reset_later, c);
  return ERROR_SUCCESS;
}

error_code client_for(uint16_t port, sapi_client **out) {
  for (auto *c = static_cast<sapi_client *>(dlist_head(&clients)); c; c = static_cast<sapi_client *>(dlist_next_i(c)))
    if (c->port == port) {
      *out = c;
      return ERROR_SUCCESS;
    }
  auto *c = static_cast<sapi_client *>(small_alloc(sizeof(sapi_client)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  memset(c, 0, sizeof *c);
  c->port = port;
  c->server = model_get_phone()->service_address;
  qz_sock_addr_set_port(&c->server, port);
  error_code err = qzurl_client_create_standalone(&c->client, ploop_get());
  if (err != ERROR_SUCCESS) {
    small_free(c);
    return err;
  }
  char name[64], label[96];
  snprintf(name, sizeof name, "sapi[%p,port=%d]", static_cast<void *>(c), port);
  qz_sock_addr_write(&c->server, label, sizeof label);
  uint8_t on = 1, off = 0;
  int32_t protocol = 0;
  qzurl_client_set_option(c->client, QZURL_OPT_NAME, name);
  qzurl_client_set_option(c->client, QZURL_OPT_PEER_LABEL, label);
  qzurl_client_set_option(c->client, QZURL_OPT_VERBOSE, &on);
  qzurl_client_set_option(c->client, QZURL_OPT_RETRY_UNANSWERED, &off);
  qzurl_client_set_option(c->client, QZURL_OPT_RETRY_RECEIVING, &off);
  qzurl_client_set_option(c->client, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(c->client, QZURL_OPT_PROTOCOL, &protocol);
  qzurl_client_set_callback(c->client, QZURL_EVENT_GET_CONNECTION, get_connection, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_CONNECTION_ERROR, client_failed, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_TIMED_OUT, client_failed, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_FAILED, client_failed, c);
  dlist_push_back_i(&clients, c);
  *out = c;
  return ERROR_SUCCESS;
}

error_code receive_body(void *user, int) {
  auto *f = static_cast<im_cloud_history_fetch *>(user);
  error_code err = data_sors_create_memory(&f->body, f->buffer, IM_SAPI_BODY - 1);
  if (err == ERROR_SUCCESS) err = qzurl_operation_set_option(f->op, QZURL_OPT_RECEIVE_BODY, &f->body);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "Failed to create body sink: %p{error}.", &err);
  return err;
}

error_code complete(void *user, int) {
  auto *f = static_cast<im_cloud_history_fetch *>(user);
  QZ_TRACE(DEBUG_IM, "Complete callback.");
  int32_t status = 0;
  error_code err = qzurl_operation_get_result(f->op, QZURL_INFO_STATUS, &status);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to get operation result, err = %p{error}.", &err);
    finish(f, ERROR_IO, nullptr);
    return ERROR_SUCCESS;
  }
  if (status != 200) {
    QZ_WARN(DEBUG_IM, "Response not OK: %d / %s.", status, "");
    finish(f, ERROR_IO, nullptr);
    return ERROR_SUCCESS;
  }
  size_t n = static_cast<size_t>(f->body.position);
  f->buffer[n < IM_SAPI_BODY ? n : IM_SAPI_BODY - 1] = 0;
  arbitree tree;
  arbitree_init(&tree, f->arena, IM_SAPI_BODY);
  if ((err = arbitree_from_json(&tree, f->buffer)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to parse response: %p{error}.", &err);
    finish(f, ERROR_SYNTAX, nullptr);
    return ERROR_SUCCESS;
  }
  arbitree_node *root = arbitree_get_root(&tree);
  int32_t type = root ? arbitree_get_type(root) : ARBITREE_NULL;
  if (type == ARBITREE_OBJECT) {
    arbitree_node *code = nullptr, *message = nullptr;
    arbitree_find_in_object_with_type(root, &code, "error_code", ARBITREE_STRING);
    arbitree_find_in_object_with_type(root, &message, "error_message", ARBITREE_STRING);
    QZ_WARN(DEBUG_IM, "Response error: %s / %s.", code ? arbitree_get_string(code) : "unknown",
            message ? arbitree_get_string(message) : "unknown");
    finish(f, ERROR_IO, nullptr);
    return ERROR_SUCCESS;
  }
  if (type != ARBITREE_ARRAY) {
    QZ_WARN(DEBUG_IM, "Unknown response.");
    finish(f, ERROR_IO, nullptr);
    return ERROR_SUCCESS;
  }
  dlist messages;
  dlist_init(&messages);
  const im_conversation *c = im_model_find_conversation(im_model_get(), f->conversation_id);
  err = im_cloud_storage_decode_page(root, c, f->conversation_id, f->start, f->limit, &messages);
  if (err != ERROR_SUCCESS) finish(f, err, nullptr);
  else finish(f, ERROR_SUCCESS, &messages);
  return ERROR_SUCCESS;
}

error_code failed(void *user, int) {
  finish(static_cast<im_cloud_history_fetch *>(user), ERROR_IO, nullptr);
  return ERROR_SUCCESS;
}

void free_fetch(im_cloud_history_fetch *f) {
  small_free(f->buffer);
  small_free(f->arena);
  small_free(f);
}

error_code dispose(void *user, int) {
  auto *f = static_cast<im_cloud_history_fetch *>(user);
  finish(f, ERROR_IO, nullptr);
  dlist_remove_i(&fetches, f);
  free_fetch(f);
  return ERROR_SUCCESS;
}

error_code add_param(qzurl_operation *op, const char *name, const char *value, bool secret) {
  qzurl_header_option p{name, value, static_cast<uint8_t>(secret)};
  return qzurl_operation_set_option(op, QZURL_OPT_QUERY_PARAM, &p);
}

void reset_all(void *) {
  if (!dlist_empty(&clients)) QZ_INFO(DEBUG_IM, "Resetting %d cloud storage clients", static_cast<int>(dlist_size(&clients)));
  while (auto *c = static_cast<sapi_client *>(dlist_pop_front(&clients))) {
    qzurl_client_destroy(c->client);
    small_free(c);
  }
}

}  // namespace

bool im_cloud_storage_init() {
  make_lists();
  return true;
}

error_code im_cloud_history_fetch_start(uint64_t conversation_id, uint32_t start, uint32_t limit, const char *token,
                                        uint16_t port, void *user, im_cloud_history_done_fn done,
                                        im_cloud_history_fetch **out) {
  make_lists();
  *out = nullptr;
  sapi_client *c = nullptr;
  error_code err = client_for(port, &c);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Failed to create QZURL client: %p{error}.", &err);
    return err;
  }
  char uri[256];
  snprintf(uri, sizeof uri, "/im/v1/conversations/%llu/messages", static_cast<unsigned long long>(conversation_id));
  auto *f = static_cast<im_cloud_history_fetch *>(small_alloc(sizeof(im_cloud_history_fetch)));
  if (!f) return ERROR_OUT_OF_MEMORY;
  memset(f, 0, sizeof *f);
  f->buffer = static_cast<char *>(small_alloc(IM_SAPI_BODY));
  f->arena = static_cast<uint8_t *>(small_alloc(IM_SAPI_BODY));
  if (!f->buffer || !f->arena) {
    free_fetch(f);
    return ERROR_OUT_OF_MEMORY;
  }
  if ((err = qzurl_operation_create(c->client, &f->op)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Failed to make new request operation: %p{error}.", &err);
    free_fetch(f);
    return err;
  }
  char host[64], agent[160], start_text[16], limit_text[16];
  qz_sock_addr_write_addr(&c->server, host, sizeof host);
  snprintf(agent, sizeof agent, "qzurl (%s)", model_get_http_user_agent());
  snprintf(start_text, sizeof start_text, "%u", start);
  snprintf(limit_text, sizeof limit_text, "%u", limit);
  int32_t method = QZURL_METHOD_GET;
  qzurl_header_option ua{"User-Agent", agent, 0};
  err = qzurl_operation_set_option(f->op, QZURL_OPT_METHOD, &method);
  if (!err) err = qzurl_operation_set_option(f->op, QZURL_OPT_HOST, host);
  if (!err) err = qzurl_operation_set_option(f->op, QZURL_OPT_URI, uri);
  if (!err) err = qzurl_operation_set_option(f->op, QZURL_OPT_HEADER, &ua);
  if (!err) err = add_param(f->op, "token", token ? token : "", true);
  if (!err) err = add_param(f->op, "suid", model_get_phone()->local.suid, true);
  if (!err) err = add_param(f->op, "start", start_text, false);
  if (!err) err = add_param(f->op, "limit", limit_text, false);
  f->conversation_id = conversation_id;
  f->start = start;
  f->limit = limit;
  f->done = done;
  f->user = user;
  if (!err) err = qzurl_operation_set_callback(f->op, QZURL_EVENT_GET_RECEIVE_BODY, receive_body, f);
  if (!err) err = qzurl_operation_set_callback(f->op, QZURL_EVENT_COMPLETE, complete, f);
  if (!err) err = qzurl_operation_set_callback(f->op, QZURL_EVENT_FAILED, failed, f);
  if (!err) err = qzurl_operation_set_callback(f->op, QZURL_EVENT_DISPOSE, dispose, f);
  if (!err) err = qzurl_operation_start(f->op);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Failed to start request operation: %p{error}.", &err);
    qzurl_operation_set_callback(f->op, QZURL_EVENT_DISPOSE, nullptr, nullptr);
    qzurl_operation_destroy(f->op);
    free_fetch(f);
    return err;
  }
  f->cookie = next_cookie++;
  dlist_push_back_i(&fetches, f);
  *out = f;
  return ERROR_NO_DATA_YET;
}

void im_cloud_history_fetch_cancel(im_cloud_history_fetch *fetch) {
  make_lists();
  for (auto *f = static_cast<im_cloud_history_fetch *>(dlist_head(&fetches)); f;
       f = static_cast<im_cloud_history_fetch *>(dlist_next_i(f)))
    if (f == fetch) f->done = nullptr;
}

void im_cloud_history_reset() {
  make_lists();
  // Without the phone loop no client was ever made.
  qzloop *loop = ploop_get();
  if (!loop || qzloop_callback_schedule(loop, reset_all, nullptr) != ERROR_SUCCESS) reset_all(nullptr);
}
