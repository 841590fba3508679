// The request side and the advance step of the exchange engine.

#include "base/qzurl/http_client.h"

#include <strings.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzurl/qzurl_url.h"

const char *const qzurl_http_methods[QZURL_HTTP_METHOD_COUNT] = {"GET",     "HEAD",    "POST",   "PUT",
                                                                  "DELETE", "OPTIONS", "CONNECT"};

const char *qzurl_http_method_name(int method) {
  return method >= 0 && method < QZURL_HTTP_METHOD_COUNT ? qzurl_http_methods[method] : "UNKNOWN-METHOD";
}

void qzurl_http_kv_free(qzurl_http_kv *kv) {
  if (kv->flags & QZURL_HTTP_KV_OWN_NAME) small_free(kv->name);
  if (kv->flags & QZURL_HTTP_KV_OWN_VALUE) small_free(kv->value);
  small_free(kv);
}

namespace {

error_code add_kv(dlist *list, const char *name, const char *value, uint32_t flags, bool value_required) {
  if (!name || !*name || (value_required && !value)) return ERROR_INVALID_ARGUMENT;
  // A CR or LF would let the text start a header or request of its own.
  if (!qzurl_text_is_safe(name) || (value && !qzurl_text_is_safe(value))) return ERROR_INVALID_ARGUMENT;
  auto *kv = static_cast<qzurl_http_kv *>(small_alloc(sizeof(qzurl_http_kv)));
  if (!kv) return ERROR_OUT_OF_MEMORY;
  memset(kv, 0, sizeof(*kv));
  kv->flags = flags & (QZURL_HTTP_KV_OWN_NAME | QZURL_HTTP_KV_OWN_VALUE | QZURL_HTTP_KV_REDACT);
  kv->name = (flags & QZURL_HTTP_KV_OWN_NAME) ? qzurl_strdup(name) : const_cast<char *>(name);
  kv->value = (value && (flags & QZURL_HTTP_KV_OWN_VALUE)) ? qzurl_strdup(value) : const_cast<char *>(value);
  if (!kv->name || (value && !kv->value)) {
    qzurl_http_kv_free(kv);
    return ERROR_OUT_OF_MEMORY;
  }
  if (flags & QZURL_HTTP_KV_REPLACE) {
    for (auto *e = static_cast<qzurl_http_kv *>(dlist_head(list)); e;) {
      auto *next = static_cast<qzurl_http_kv *>(dlist_next_i(e));
      if (strcmp(e->name, name) == 0) {
        dlist_remove_i(list, e);
        qzurl_http_kv_free(e);
      }
      e = next;
    }
  }
  dlist_push_back_i(list, kv);
  return ERROR_SUCCESS;
}

const char *host_text(const qzurl_http_request *r) { return r->host ? r->host : ""; }

// "METHOD host/uri" for log lines, values redacted.
struct request_label {
  char uri[512];
  explicit request_label(const qzurl_http_request *r) {
    strbuf sb;
    strbuf_init(&sb, uri, sizeof(uri));
    qzurl_http_client_render_uri(&sb, r, true);
  }
};

void drop(qzurl_http_client *e, qzurl_http_request *r, const char *what) {
  if (e->logging) {
    request_label l(r);
    QZ_WARN(DEBUG_HTTP, "%s %s%s: %s", qzurl_http_method_name(r->method), host_text(r), l.uri, what);
  }
  qzurl_http_request_destroy(r);
}

// Ends a request that was being received or sent: the owner hears of it,
// then the record goes.
void finish(qzurl_http_client *e, qzurl_http_request *r, int state) {
  r->state = state;
  if (e->receiving == r) e->receiving = nullptr;
  if (e->sending == r) e->sending = nullptr;
  if (dlist_contains(&e->sent, r)) dlist_remove_i(&e->sent, r);
  if (r->on_complete) r->on_complete(r->user, r);
  {
    request_label l(r);
    QZ_TRACE(DEBUG_HTTP, "%s %s%s: completed request", qzurl_http_method_name(r->method), host_text(r), l.uri);
  }
  qzurl_http_request_destroy(r);
  if (e->state == QZURL_HTTP_CLIENT_BUSY && !e->sending && dlist_empty(&e->sent) && !e->receiving)
    e->state = QZURL_HTTP_CLIENT_IDLE;
}

// The request header as sent, or with flagged values shown as "[redacted]"
// for logs and transcripts. Its length, or -1 when it does not fit.
int render_header_text(const qzurl_http_request *r, char *out, int size, bool redact) {
  strbuf sb;
  strbuf_init(&sb, out, size);
  strbuf_append(&sb, qzurl_http_method_name(r->method));
  strbuf_appendc(&sb, ' ');
  qzurl_http_client_render_uri(&sb, r, redact);
  strbuf_append(&sb, " HTTP/1.1\r\n");
  bool has_host = false;
  for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(&r->headers)); kv;
       kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv))) {
    strbuf_append(&sb, kv->name);
    strbuf_append(&sb, ": ");
    strbuf_append(&sb, redact && (kv->flags & QZURL_HTTP_KV_REDACT) ? "[redacted]" : kv->value);
    strbuf_append(&sb, "\r\n");
    if (strcasecmp(kv->name, "Host") == 0) has_host = true;
  }
  if (!has_host) {
    strbuf_append(&sb, "Host: ");
    strbuf_append(&sb, host_text(r));
    strbuf_append(&sb, "\r\n");
  }
  if (strbuf_overflow_count(&sb) || strbuf_length(&sb) >= static_cast<size_t>(size - 4)) return -1;
  strbuf_append(&sb, "\r\n");
  return static_cast<int>(strbuf_length(&sb));
}

bool render_header(qzurl_http_client *e, qzurl_http_request *r) {
  int n = render_header_text(r, e->send_buffer, QZURL_HTTP_BUFFER_SIZE, false);
  if (n < 0) return false;
  e->send_position = 0;
  e->send_length = n;
  if (r->on_request_header || debug_is_enabled(nullptr, DEBUG_HTTP, DEBUG_LEVEL_TRACE)) {
    // Secrets stay out of logs and transcripts.
    char shown[QZURL_HTTP_BUFFER_SIZE];
    if (render_header_text(r, shown, sizeof(shown), true) < 0) qz_sprintf(shown, sizeof(shown), "%s", "(too long)");
    QZ_TRACE(DEBUG_HTTP, "Request header is:\n%s", shown);
    if (r->on_request_header) r->on_request_header(r->user, shown);
  }
  return true;
}

// Step 2: write what the send buffer holds. False when the stream failed.
bool write_step(qzurl_http_client *e, bool *progress) {
  if (e->send_length <= e->send_position) return true;
  size_t want = static_cast<size_t>(e->send_length - e->send_position), n = 0;
  error_code err = qzloop_luff_write(e->stream, e->send_buffer + e->send_position, want, &n);
  if (err == ERROR_SUCCESS) {
    qzloop_luff_set_want_write(e->stream, false);
    QZ_TRACE(DEBUG_HTTP, "Client send([%d, %d], %zu) -> %zu.", e->send_position, e->send_length, want, n);
    e->send_position += static_cast<int32_t>(n);
    if (e->send_position >= e->send_length) e->send_position = e->send_length = 0;
    if (n > 0) *progress = true;
    return true;
  }
  if (err == ERROR_TRY_AGAIN) {
    QZ_TRACE(DEBUG_HTTP, "Client send([%d, %d], %zu) -> try again.", e->send_position, e->send_length, want);
    qzloop_luff_set_want_write(e->stream, true);
    return true;
  }
  if (e->logging) {
    QZ_WARN(DEBUG_HTTP, "Client send([%d, %d], %zu) -> error %p{error}.", e->send_position, e->send_length, want,
            &err);
    qzloop_luff_error_stack_dump(e->stream, DEBUG_HTTP, DEBUG_LEVEL_WARNING);
  }
  return false;
}

// Step 4: header, then body, into the send buffer.
void fill_step(qzurl_http_client *e, bool *progress) {
  qzurl_http_request *r = e->sending;
  if (r->state == QZURL_HTTP_NEW) {
    if (e->send_length != 0) return;
    if (!render_header(e, r)) {
      // Nothing of it reached the wire: only this request fails.
      e->send_position = e->send_length = 0;
      QZ_WARN(DEBUG_HTTP, "Request header too long.");
      finish(e, r, QZURL_HTTP_FAILED);
      *progress = true;
      return;
    }
    r->state = QZURL_HTTP_HEADER_WRITTEN;
    *progress = true;
  }
  if (r->state != QZURL_HTTP_HEADER_WRITTEN && r->state != QZURL_HTTP_SENDING_BODY) return;
  if (!r->body || (r->body_length >= 0 && r->body_read >= r->body_length)) {
    r->state = QZURL_HTTP_SENT;
    e->sending = nullptr;
    *progress = true;
    if (r->on_send_progress) r->on_send_progress(r->user, r);
    return;
  }
  r->state = QZURL_HTTP_SENDING_BODY;
  int32_t free_space = QZURL_HTTP_BUFFER_SIZE - e->send_length;
  if (free_space <= 0) return;
  size_t want = static_cast<size_t>(free_space);
  if (r->body_length >= 0 && static_cast<int64_t>(want) > r->body_length - r->body_read)
    want = static_cast<size_t>(r->body_length - r->body_read);
  size_t n = 0;
  error_code err = data_sors_read(r->body, e->send_buffer + e->send_length, want, &n);
  QZ_TRACE(DEBUG_HTTP, "Read body([%d, %d], %zu) -> %zu.", e->send_position, e->send_length, want, n);
  if (err == ERROR_SUCCESS || err == ERROR_END_OF_FILE) {
    r->body_read += static_cast<int64_t>(n);
    e->send_length += static_cast<int32_t>(n);
    if (n > 0) *progress = true;
    if (err == ERROR_END_OF_FILE) {
      if (r->body_length >= 0 && r->body_read < r->body_length) {
        // The server waits for bytes that will never come: the exchange is lost.
        QZ_WARN(DEBUG_HTTP, "Request body ended %lld bytes short.",
                static_cast<long long>(r->body_length - r->body_read));
        finish(e, r, QZURL_HTTP_FAILED);
        e->state = QZURL_HTTP_CLIENT_DISCONNECTED;
        return;
      }
      r->state = QZURL_HTTP_SENT;
      e->sending = nullptr;
      *progress = true;
    }
  } else if (err != ERROR_TRY_AGAIN) {
    QZ_WARN(DEBUG_HTTP, "Request body source failed: %p{error}.", &err);
    finish(e, r, QZURL_HTTP_FAILED);
    e->state = QZURL_HTTP_CLIENT_DISCONNECTED;
    return;
  }
  if (r->on_send_progress) r->on_send_progress(r->user, r);
}

// Step 5: read what the stream has. The stream's error when it ended or failed.
error_code read_step(qzurl_http_client *e, bool *progress) {
  if (e->receive_position >= e->receive_length) {
    e->receive_position = e->receive_length = 0;
  } else if (e->receive_length == QZURL_HTTP_BUFFER_SIZE && e->receive_position > 0) {
    memmove(e->receive_buffer, e->receive_buffer + e->receive_position,
            static_cast<size_t>(e->receive_length - e->receive_position));
    e->receive_length -= e->receive_position;
    e->receive_position = 0;
  }
  size_t want = static_cast<size_t>(QZURL_HTTP_BUFFER_SIZE - e->receive_length);
  if (want == 0) return ERROR_SUCCESS;
  size_t n = 0;
  error_code err = qzloop_luff_read(e->stream, e->receive_buffer + e->receive_length, want, &n);
  if (err == ERROR_SUCCESS) {
    QZ_TRACE(DEBUG_HTTP, "Client receive([%d, %d], %zu) -> %zu.", e->receive_position, e->receive_length, want, n);
    e->receive_length += static_cast<int32_t>(n);
    if (n > 0) *progress = true;
    return ERROR_SUCCESS;
  }
  if (err == ERROR_TRY_AGAIN) {
    QZ_TRACE(DEBUG_HTTP, "Client receive([%d, %d], %zu) -> try again.", e->receive_position, e->receive_length,
             want);
    return ERROR_SUCCESS;
  }
  if (e->logging)
    QZ_WARN(DEBUG_HTTP, "Client receive([%d, %d], %zu) -> error %p{error}.", e->receive_position,
            e->receive_length, want, &err);
  return err;
}

// After the stream's end: a body framed by the end is complete when the
// stream ended cleanly and every byte was taken.
void stream_ended(qzurl_http_client *e, error_code why) {
  qzurl_http_request *r = e->receiving;
  if (why == ERROR_NOT_CONNECTED && r && r->state == QZURL_HTTP_BODY && r->response &&
      r->response->framing == QZURL_HTTP_FRAMING_UNTIL_CLOSE && e->receive_position >= e->receive_length)
    finish(e, r, QZURL_HTTP_COMPLETE);
  e->state = QZURL_HTTP_CLIENT_DISCONNECTED;
}

// Body bytes of the fixed, chunked or until-close framing; false to wait.
bool consume_body(qzurl_http_client *e, qzurl_http_request *r, bool *failed) {
  qzurl_http_response *res = r->response;
  size_t avail = static_cast<size_t>(e->receive_length - e->receive_position);
  if (avail == 0) return false;
  size_t n = avail;
  bool until_close = res->framing == QZURL_HTTP_FRAMING_UNTIL_CLOSE;
  if (!until_close && static_cast<uint64_t>(res->length - res->received) < n)
    n = static_cast<size_t>(res->length - res->received);
  size_t taken = n;
  if (!res->body) {
    QZ_TRACE(DEBUG_HTTP, "Discard body([%d, %d], %zu).", e->receive_position, e->receive_length, n);
  } else {
    error_code err = data_sors_write(res->body, e->receive_buffer + e->receive_position, n, &taken);
    if (err == ERROR_TRY_AGAIN) return false;
    if (err != ERROR_SUCCESS) {
      QZ_DEBUG(DEBUG_HTTP, "Write body failed: %p{error}.", &err);
      *failed = true;
      return true;
    }
    QZ_TRACE(DEBUG_HTTP, "Write body([%d, %d], %zu) -> %zu.", e->receive_position, e->receive_length, n, taken);
  }
  e->receive_position += static_cast<int32_t>(taken);
  res->received += static_cast<int64_t>(taken);
  if (until_close || res->received < res->length) {
    if (r->on_receive_progress) r->on_receive_progress(r->user, r);
    return taken > 0;
  }
  r->state = res->framing == QZURL_HTTP_FRAMING_CHUNKED ? QZURL_HTTP_CHUNK_SIZE : QZURL_HTTP_COMPLETE;
  return true;
}

// The receive states' steps below move one request on; those that read
// return false when they wait for bytes, and a failed step leaves the
// request FAILED for the next turn to end it.

// Unread received bytes: *avail of them from the result.
const char *unread(const qzurl_http_client *e, size_t *avail) {
  *avail = static_cast<size_t>(e->receive_length - e->receive_position);
  return e->receive_buffer + e->receive_position;
}

// Takes what a reader used; false when it waits for bytes. A failure makes
// the request FAILED.
bool took(qzurl_http_client *e, qzurl_http_request *r, error_code err, size_t used) {
  e->receive_position += static_cast<int32_t>(used);
  if (err == ERROR_TRY_AGAIN) return false;
  if (err != ERROR_SUCCESS) r->state = QZURL_HTTP_FAILED;
  return true;
}

void response_while_sending(qzurl_http_client *e, qzurl_http_request *r) {
  QZ_TRACE(DEBUG_HTTP, "Response received while sending request headers/body.");
  if (e->sending == r) e->sending = nullptr;
  // The request's rest is never written, so the connection cannot carry more.
  e->send_position = e->send_length = 0;
  r->cut_short = true;
  r->state = QZURL_HTTP_SENT;
}

void start_response(qzurl_http_request *r) {
  r->response = static_cast<qzurl_http_response *>(small_alloc(sizeof(qzurl_http_response)));
  if (!r->response) {
    r->state = QZURL_HTTP_FAILED;
    return;
  }
  memset(r->response, 0, sizeof(*r->response));
  r->state = QZURL_HTTP_RECEIVING_HEADER;
}

bool receive_header(qzurl_http_client *e, qzurl_http_request *r) {
  size_t avail = 0, used = 0;
  const char *data = unread(e, &avail);
  error_code err = qzurl_http_parse_header(r->response, data, avail, &used);
  if (err != ERROR_SUCCESS && err != ERROR_TRY_AGAIN)
    QZ_DEBUG(DEBUG_HTTP, "Response header parsing failed: %p{error}.", &err);
  if (!took(e, r, err, used)) return false;
  if (err != ERROR_SUCCESS) return true;
  if (r->response->status >= 100 && r->response->status < 200) {
    // An interim answer: the real one follows on the same request.
    QZ_DEBUG(DEBUG_HTTP, "Skipping interim response %d.", r->response->status);
    data_sors *body = r->response->body;
    r->response->body = nullptr;
    qzurl_http_response_free(r->response);
    r->response = nullptr;
    r->state = QZURL_HTTP_SENT;
    if (body) data_sors_destroy(body);
    return true;
  }
  r->state = QZURL_HTTP_HEADER_PARSED;
  return true;
}

void choose_framing(qzurl_http_request *r) {
  if (qzurl_http_client_response_examine_headers(r->response, r->method) != ERROR_SUCCESS) {
    r->state = QZURL_HTTP_FAILED;
    return;
  }
  if (r->on_response) r->on_response(r->user, r);
  if (r->response->framing == QZURL_HTTP_FRAMING_FIXED || r->response->framing == QZURL_HTTP_FRAMING_UNTIL_CLOSE) {
    QZ_TRACE(DEBUG_HTTP, "Body has fixed length: %zu bytes.", static_cast<size_t>(r->response->length));
    r->response->received = 0;
    r->state = QZURL_HTTP_BODY;
  } else if (r->response->framing == QZURL_HTTP_FRAMING_CHUNKED) {
    QZ_TRACE(DEBUG_HTTP, "Body is chunked.");
    r->state = QZURL_HTTP_CHUNK_SIZE;
  } else {
    QZ_TRACE(DEBUG_HTTP, "No body.");
    r->state = QZURL_HTTP_COMPLETE;
  }
}

bool receive_body(qzurl_http_client *e, qzurl_http_request *r) {
  bool failed = false;
  if (!consume_body(e, r, &failed)) return false;
  if (failed) r->state = QZURL_HTTP_FAILED;
  return true;
}

bool receive_chunk_size(qzurl_http_client *e, qzurl_http_request *r) {
  size_t avail = 0, used = 0;
  const char *data = unread(e, &avail);
  int64_t size = 0;
  error_code err = qzurl_http_parse_chunk_size(data, avail, &used, &size);
  if (!took(e, r, err, used)) return false;
  if (err != ERROR_SUCCESS) return true;
  if (size == 0) {
    QZ_TRACE(DEBUG_HTTP, "End of chunks.");
    r->state = QZURL_HTTP_FINAL_LINE;
  } else {
    QZ_TRACE(DEBUG_HTTP, "Begin chunk: %zu bytes.", static_cast<size_t>(size));
    r->response->length = size;
    r->response->received = 0;
    r->state = QZURL_HTTP_CHUNK_DATA;
  }
  return true;
}

bool receive_final_line(qzurl_http_client *e, qzurl_http_request *r) {
  size_t avail = 0, used = 0;
  const char *data = unread(e, &avail);
  error_code err = qzurl_http_parse_final_line(data, avail, &used);
  if (!took(e, r, err, used)) return false;
  if (err == ERROR_SUCCESS) r->state = QZURL_HTTP_COMPLETE;
  return true;
}

void end_request(qzurl_http_client *e, qzurl_http_request *r) {
  bool close = r->state == QZURL_HTTP_FAILED || r->cut_short || (r->response && r->response->close_after);
  finish(e, r, r->state == QZURL_HTTP_COMPLETE ? QZURL_HTTP_COMPLETE : QZURL_HTTP_FAILED);
  // Nothing more can be read on this connection after a failure or a close request.
  if (close) e->state = QZURL_HTTP_CLIENT_DISCONNECTED;
}

// One receive state of a request; false when it waits for bytes or has ended.
bool receive_step(qzurl_http_client *e, qzurl_http_request *r) {
  switch (r->state) {
    case QZURL_HTTP_HEADER_WRITTEN:
    case QZURL_HTTP_SENDING_BODY:
      response_while_sending(e, r);
      return true;
    case QZURL_HTTP_NEW:
    case QZURL_HTTP_SENT:
      start_response(r);
      return true;
    case QZURL_HTTP_RECEIVING_HEADER:
      return receive_header(e, r);
    case QZURL_HTTP_HEADER_PARSED:
      choose_framing(r);
      return true;
    case QZURL_HTTP_BODY:
    case QZURL_HTTP_CHUNK_DATA:
      return receive_body(e, r);
    case QZURL_HTTP_CHUNK_SIZE:
      return receive_chunk_size(e, r);
    case QZURL_HTTP_FINAL_LINE:
      return receive_final_line(e, r);
    default:
      end_request(e, r);
      return false;
  }
}

// Step 6 for one request: runs its receive states until it needs bytes or ends.
void receive_states(qzurl_http_client *e, qzurl_http_request *r) {
  while (!e->halted && receive_step(e, r)) {
  }
}

}  // namespace

error_code qzurl_http_client_create(qzurl_http_client *e, qzloop *loop) {
  memset(e, 0, sizeof(*e));
  e->loop = loop;
  e->major = 1;
  e->minor = 1;
  e->logging = true;
  dlist_init(&e->pending);
  dlist_init(&e->sent);
  return ERROR_SUCCESS;
}

void qzurl_http_client_set_logging(qzurl_http_client *e, bool on) { e->logging = on; }

error_code qzurl_http_client_connect(qzurl_http_client *e, qzloop_luff *stream) {
  if (e->state != QZURL_HTTP_CLIENT_DISCONNECTED) return ERROR_IN_USE;
  e->stream = stream;
  e->state = QZURL_HTTP_CLIENT_IDLE;
  return ERROR_SUCCESS;
}

error_code qzurl_http_client_queue_request(qzurl_http_client *e, qzurl_http_request *r) {
  dlist_push_back_i(&e->pending, r);
  return ERROR_SUCCESS;
}

error_code qzurl_http_client_cancel_request(qzurl_http_client *e, qzurl_http_request *r) {
  if (r == e->sending || r == e->receiving || dlist_contains(&e->sent, r)) return ERROR_IN_USE;
  if (!dlist_contains(&e->pending, r)) return ERROR_NOT_FOUND;
  dlist_remove_i(&e->pending, r);
  return ERROR_SUCCESS;
}

void qzurl_http_client_reset(qzurl_http_client *e) {
  if (e->sending) {
    qzurl_http_request *r = e->sending;
    e->sending = nullptr;
    if (dlist_contains(&e->sent, r)) dlist_remove_i(&e->sent, r);
    drop(e, r, "dropping request mid-send");
  }
  while (auto *r = static_cast<qzurl_http_request *>(dlist_pop_back(&e->sent))) drop(e, r, "dropping request");
  if (e->receiving) {
    qzurl_http_request *r = e->receiving;
    e->receiving = nullptr;
    drop(e, r, "dropping request mid-receive");
  }
  e->stream = nullptr;
  e->state = QZURL_HTTP_CLIENT_DISCONNECTED;
  e->send_position = e->send_length = 0;
  e->receive_position = e->receive_length = 0;
}

void qzurl_http_client_destroy(qzurl_http_client *e) {
  while (auto *r = static_cast<qzurl_http_request *>(dlist_pop_back(&e->pending)))
    drop(e, r, "dropping pending request");
  qzurl_http_client_reset(e);
}

error_code qzurl_http_client_advance(qzurl_http_client *e) {
  if (e->state == QZURL_HTTP_CLIENT_DISCONNECTED) return ERROR_NOT_CONNECTED;
  bool any = false;
  for (;;) {
    if (e->halted) return ERROR_NOT_CONNECTED;
    bool progress = false;
    QZ_TRACE(DEBUG_HTTP, "Advance(send [%d,%d], recv [%d,%d], state %d).", e->send_position, e->send_length,
             e->receive_position, e->receive_length, e->state);
    if (!write_step(e, &progress)) {
      e->state = QZURL_HTTP_CLIENT_DISCONNECTED;
      break;
    }
    if (e->send_length == 0 && !e->sending && !dlist_empty(&e->pending)) {
      auto *r = static_cast<qzurl_http_request *>(dlist_pop_front(&e->pending));
      QZ_TRACE(DEBUG_HTTP, "Start sending request for %s%s.", host_text(r), r->path);
      e->sending = r;
      e->state = QZURL_HTTP_CLIENT_BUSY;
      dlist_push_back_i(&e->sent, r);
      if (r->on_begin) r->on_begin(r->user, r);
      progress = true;
    }
    if (e->state == QZURL_HTTP_CLIENT_BUSY && e->sending) fill_step(e, &progress);
    if (e->state == QZURL_HTTP_CLIENT_DISCONNECTED || e->halted) break;
    // What came before the stream's end is still taken.
    error_code read_error = read_step(e, &progress);
    while (e->state != QZURL_HTTP_CLIENT_DISCONNECTED && !e->halted && e->receive_position < e->receive_length) {
      qzurl_http_request *r = e->receiving;
      if (!r) {
        r = static_cast<qzurl_http_request *>(dlist_pop_front(&e->sent));
        if (!r) break;
        e->receiving = r;
        request_label l(r);
        QZ_TRACE(DEBUG_HTTP, "%s %s%s: start receiving request", qzurl_http_method_name(r->method), host_text(r),
                 l.uri);
      }
      int32_t before = e->receive_position;
      receive_states(e, r);
      bool ended = e->receiving != r;
      if (e->receive_position != before || ended) progress = true;
      if (!ended) break;
    }
    if (e->halted) return ERROR_NOT_CONNECTED;
    if (read_error != ERROR_SUCCESS && e->state != QZURL_HTTP_CLIENT_DISCONNECTED) {
      stream_ended(e, read_error);
      any = true;
      break;
    }
    if (e->state == QZURL_HTTP_CLIENT_DISCONNECTED) {
      any = true;
      break;
    }
    if (!progress) break;
    any = true;
  }
  if (e->state == QZURL_HTTP_CLIENT_DISCONNECTED || e->halted) return ERROR_NOT_CONNECTED;
  return any ? ERROR_SUCCESS : ERROR_TRY_AGAIN;
}

error_code qzurl_http_request_create(qzurl_http_request **out, int method, const char *host, const char *path) {
  *out = nullptr;
  if (method < 0 || method >= QZURL_HTTP_METHOD_COUNT) return ERROR_INVALID_ARGUMENT;
  if ((host && (!qzurl_text_is_safe(host) || strchr(host, ' '))) ||
      (path && (!qzurl_text_is_safe(path) || strchr(path, ' '))))
    return ERROR_INVALID_ARGUMENT;
  auto *r = static_cast<qzurl_http_request *>(small_alloc(sizeof(qzurl_http_request)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  memset(r, 0, sizeof(*r));
  dlist_init(&r->headers);
  dlist_init(&r->params);
  r->method = method;
  r->body_length = -1;
  r->path = qzurl_strdup(path && *path ? path : "/");
  r->host = host ? qzurl_strdup(host) : nullptr;
  if (!r->path || (host && !r->host)) {
    qzurl_http_request_destroy(r);
    return ERROR_OUT_OF_MEMORY;
  }
  *out = r;
  return ERROR_SUCCESS;
}

error_code qzurl_http_request_add_header(qzurl_http_request *r, const char *name, const char *value,
                                         uint32_t flags) {
  return add_kv(&r->headers, name, value, flags, true);
}

error_code qzurl_http_request_add_query_param(qzurl_http_request *r, const char *name, const char *value,
                                              uint32_t flags) {
  return add_kv(&r->params, name, value, flags, false);
}

error_code qzurl_http_request_add_body(qzurl_http_request *r, data_sors *source, int64_t length) {
  r->body = source;
  r->body_length = length;
  r->body_read = 0;
  if (length < 0) return ERROR_SUCCESS;
  char text[24];
  qz_sprintf(text, sizeof(text), "%lld", static_cast<long long>(length));
  return add_kv(&r->headers, "Content-Length", text, QZURL_HTTP_KV_OWN_VALUE, true);
}

void qzurl_http_request_destroy(qzurl_http_request *r) {
  if (!r) return;
  qzurl_http_response_free(r->response);
  while (auto *kv = static_cast<qzurl_http_kv *>(dlist_pop_front(&r->headers))) qzurl_http_kv_free(kv);
  while (auto *kv = static_cast<qzurl_http_kv *>(dlist_pop_front(&r->params))) qzurl_http_kv_free(kv);
  data_sors_destroy(r->body);
  small_free(r->path);
  small_free(r->host);
  if (r->on_destroy) r->on_destroy(r->user, r);
  small_free(r);
}

void qzurl_http_client_render_uri(strbuf *sb, const qzurl_http_request *r, bool redact) {
  strbuf_append(sb, r->path);
  char sep = '?';
  for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(&r->params)); kv;
       kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv))) {
    strbuf_appendc(sb, sep);
    sep = '&';
    strbuf_append(sb, kv->name);
    if (!kv->value) continue;
    strbuf_appendc(sb, '=');
    strbuf_append(sb, redact && (kv->flags & QZURL_HTTP_KV_REDACT) ? "[redacted]" : kv->value);
  }
}
