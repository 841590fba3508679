#pragma once
// The HTTP/1.1 exchange engine of one connection: request records become
// bytes on a stream, bytes from the stream become parsed responses, one
// request after another (pipelined). Connecting and time-outs are the
// owner's business; everything runs on the owner's loop thread.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzurl/data_sors.h"

constexpr int QZURL_HTTP_METHOD_COUNT = 7;
extern const char *const qzurl_http_methods[QZURL_HTTP_METHOD_COUNT];
// "UNKNOWN-METHOD" outside the table.
const char *qzurl_http_method_name(int method);

// Key/value entry flags.
enum : uint32_t {
  QZURL_HTTP_KV_OWN_NAME = 1,   // copy the name (owned by the entry)
  QZURL_HTTP_KV_OWN_VALUE = 2,  // copy the value
  QZURL_HTTP_KV_REPLACE = 4,    // when adding: drop earlier entries of this exact name
  QZURL_HTTP_KV_REDACT = 8,     // logs show "[redacted]"
};

struct qzurl_http_kv {
  dlist_node link;
  uint32_t flags;
  char *name;
  char *value;  // may be null for a query parameter
};

// Frees the name and value only where the flags say the record owns them.
void qzurl_http_kv_free(qzurl_http_kv *kv);

// Request states.
enum : int {
  QZURL_HTTP_NEW = 0,
  QZURL_HTTP_HEADER_WRITTEN = 1,
  QZURL_HTTP_SENDING_BODY = 2,
  QZURL_HTTP_SENT = 3,
  QZURL_HTTP_RECEIVING_HEADER = 4,
  QZURL_HTTP_HEADER_PARSED = 5,
  QZURL_HTTP_BODY = 6,
  QZURL_HTTP_CHUNK_SIZE = 7,
  QZURL_HTTP_CHUNK_DATA = 8,
  QZURL_HTTP_FINAL_LINE = 9,
  QZURL_HTTP_COMPLETE = 10,
  QZURL_HTTP_FAILED = 11,
};

// Response framings.
enum : int {
  QZURL_HTTP_FRAMING_NONE = 0,
  QZURL_HTTP_FRAMING_EMPTY = 1,
  QZURL_HTTP_FRAMING_FIXED = 2,
  QZURL_HTTP_FRAMING_CHUNKED = 3,
  QZURL_HTTP_FRAMING_UNTIL_CLOSE = 4,  // no length: the body ends with the connection
};

struct qzurl_http_response {
  int32_t major, minor, status;
  char *reason;
  dlist headers;  // qzurl_http_kv, owned name and value, arrival order
  int parser_state;
  int newlines;
  char *header_name;  // the name whose value is being read
  uint32_t header_name_length;
  uint32_t header_count;
  int framing;
  int64_t length;  // Content-Length, or the current chunk's size
  data_sors *body;  // null: the body is discarded
  int64_t received;
  uint64_t range_first, range_last, range_total;
  bool has_range;
  bool close_after;  // the connection cannot carry another exchange
};

struct qzurl_http_request;
typedef void (*qzurl_http_event_fn)(void *user, qzurl_http_request *request);
typedef void (*qzurl_http_header_text_fn)(void *user, const char *text);

struct qzurl_http_request {
  dlist_node link;
  void *user;
  int state;
  int method;
  char *path;
  char *host;
  dlist headers;
  dlist params;
  data_sors *body;  // owned once added
  int64_t body_length;  // -1: unknown
  int64_t body_read;
  qzurl_http_event_fn on_begin;
  qzurl_http_header_text_fn on_request_header;
  qzurl_http_event_fn on_send_progress;
  qzurl_http_event_fn on_response;
  qzurl_http_event_fn on_receive_progress;
  qzurl_http_event_fn on_complete;
  qzurl_http_event_fn on_destroy;
  qzurl_http_response *response;
  bool cut_short;  // a response came before the whole request was written
};

constexpr int QZURL_HTTP_BUFFER_SIZE = 4096;

// Engine states.
enum : int {
  QZURL_HTTP_CLIENT_DISCONNECTED = 0,
  QZURL_HTTP_CLIENT_IDLE = 1,
  QZURL_HTTP_CLIENT_BUSY = 2,
};

struct qzurl_http_client {
  qzloop *loop;
  qzloop_luff *stream;
  int major, minor;
  bool logging;
  dlist pending;
  qzurl_http_request *sending;
  dlist sent;
  qzurl_http_request *receiving;
  char send_buffer[QZURL_HTTP_BUFFER_SIZE];
  int32_t send_position, send_length;
  char receive_buffer[QZURL_HTTP_BUFFER_SIZE];
  int32_t receive_position, receive_length;
  int state;
  // Set by an owner going away inside one of the engine's events: the step
  // stops at once and touches no request or sink again.
  bool halted;
};

error_code qzurl_http_client_create(qzurl_http_client *engine, qzloop *loop);
void qzurl_http_client_set_logging(qzurl_http_client *engine, bool on);
error_code qzurl_http_client_connect(qzurl_http_client *engine, qzloop_luff *stream);
error_code qzurl_http_client_queue_request(qzurl_http_client *engine, qzurl_http_request *request);
error_code qzurl_http_client_cancel_request(qzurl_http_client *engine, qzurl_http_request *request);
void qzurl_http_client_reset(qzurl_http_client *engine);
void qzurl_http_client_destroy(qzurl_http_client *engine);
// 8 when not connected, 0 after progress, ERROR_TRY_AGAIN when waiting for the stream.
error_code qzurl_http_client_advance(qzurl_http_client *engine);

// Method, host or path with CR, LF or another control byte is refused (2).
error_code qzurl_http_request_create(qzurl_http_request **request, int method, const char *host, const char *path);
error_code qzurl_http_request_add_header(qzurl_http_request *request, const char *name, const char *value,
                                         uint32_t flags);
error_code qzurl_http_request_add_query_param(qzurl_http_request *request, const char *name, const char *value,
                                              uint32_t flags);
// length -1: unknown, no Content-Length header.
error_code qzurl_http_request_add_body(qzurl_http_request *request, data_sors *source, int64_t length);
void qzurl_http_request_destroy(qzurl_http_request *request);

// Appends the path and the query to the text builder's buffer; returns the
// length the whole URI needed.
struct strbuf;
void qzurl_http_client_render_uri(strbuf *text, const qzurl_http_request *request, bool redact);

// The response parser, resumable over the bytes given: each call consumes
// the bytes of the tokens it completed. 0 when the header is done,
// ERROR_TRY_AGAIN for more bytes, ERROR_SYNTAX on a broken response.
error_code qzurl_http_parse_header(qzurl_http_response *response, const char *data, size_t length, size_t *consumed);
// Framing, length and range from the parsed headers; ERROR_SYNTAX on a bad value.
error_code qzurl_http_client_response_examine_headers(qzurl_http_response *response, int method);
// Chunk-size line: 0 with *size set, ERROR_TRY_AGAIN, or ERROR_SYNTAX.
error_code qzurl_http_parse_chunk_size(const char *data, size_t length, size_t *consumed, int64_t *size);
// The line after the last chunk: 0, ERROR_TRY_AGAIN or ERROR_SYNTAX.
error_code qzurl_http_parse_final_line(const char *data, size_t length, size_t *consumed);
void qzurl_http_response_free(qzurl_http_response *response);
// The value of the first header of this exact name, or null.
const char *qzurl_http_response_header(const qzurl_http_response *response, const char *name);
