/*
 * Runs one request at a time over qzurl, with its state in the single record http_ctx. A public
 * starter cancels the old request, prepares a receive body (a memory sors over the caller's
 * buffer, or a chunk sink) and calls start(), which builds the client and the operation. The loop
 * then drives the rest through callbacks: one opens the connection, one hands the body over, one
 * notes progress, and on_complete or on_failed writes the result that the getters read.
 * http_create must come before a request because it makes the context that clients are built in.
 */
#include "phone/net/http/http.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzurl/qzurl_api.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_queue.h"

namespace {

// Progress of one chunked download. The fill level of the buffer is not here but in the position
// of the sors beside it.
struct chunk_state {
  char *buffer;
  // Bytes taken over the whole transfer; unlike the sors position it does not go back to 0 at a
  // chunk boundary.
  int64_t total;
  // Body length as known when the sink was handed over, 0 when none was reported.
  int64_t expected;
  // Set when the callback answers false or the request is cancelled; writes after that are
  // refused.
  bool stopped;
  bool stepped;
};

// Owned by the operation once handed over; its destroy frees the record.
struct chunk_sink {
  // Must stay the first member: chunk_write and chunk_destroy get a data_sors pointer and cast it
  // back to the whole record.
  data_sors sors;
  chunk_state state;
};

struct {
  qzurl_context *context;
  qzurl_client *client;
  // Null when no request is running. Events carry their own operation and are dropped when it is
  // not this one.
  qzurl_operation *operation;
  data_sors send_body;
  // Heap copy of the POST body. Being non-null also tells start() that there is a body to send.
  void *post_copy;
  // Lives inside this record, not on the heap, so its address tells a request into a buffer from a
  // chunked one.
  data_sors receive_body;
  // The same allocation as body while a chunked download is being prepared; the two are cleared
  // together.
  chunk_sink *chunks;
  data_sors *body;  // the prepared receive body, until handed to the operation
  bool into_buffer;  // the body goes to the caller's buffer, which can fill up
  chunk_state *live_chunks;  // the chunk sink the operation holds
  // A copy, since the connection is opened from a callback, after the starter's caller may have
  // dropped its own.
  qz_sock_addr address;
  bool through_tunnel;
  bool tls;
  char host_name[512];
  int status;
  // Index into error_texts, 0 for no error.
  int error;
  int64_t content_length;
  int64_t range_total;
  bool length_announced;  // a Content-Length that frames the body
  int64_t received;
  int percent;
  qz_time last_report;
  http_chunk_callback chunk_callback;
  http_progress_callback progress_callback;
} http_ctx;

// Indexed by error code, so the order is part of the interface. The code here sets 1, 4, 9, 13 and
// 16 itself.
const char *const error_texts[] = {"",
                                   "Couldn't start download",
                                   "Connection refused",
                                   "Network unreachable",
                                   "Connect failed",
                                   "Failed to establish proxy server connection",
                                   "SSL Connect failed",
                                   "Send failed",
                                   "Disconnected",
                                   "HTTP Timeout",
                                   "Select failed",
                                   "Recv failed",
                                   "Server busy",
                                   "Invalid HTTP response",
                                   "Invalid HTTP content length",
                                   "Invalid HTTP content range",
                                   "HTTP reply larger than expected"};

bool is_address_literal(const char *host) {
  qz_sock_addr a;
  return qz_sock_addr_parse_str_ext(&a, host, QZ_SOCK_ADDR_PARSE_NO_PORT) == ERROR_SUCCESS;
}

// A TCP or TLS stream to the request's address, made by the connection
// factory: inside the service tunnel (data packets of tunnel 0) when asked.
error_code open_stream(qzloop_luff **out) {
  *out = nullptr;
  const tunnel_queue_target tunnel_data = {0, TUNNEL_PACKET_DATA};
  const tunnel_queue_target *target = http_ctx.through_tunnel ? &tunnel_data : nullptr;
  if (!http_ctx.tls) return net_create_luff_tcp(ploop_get(), nullptr, &http_ctx.address, nullptr, target, out);
  // The certificate must name the host asked for, or the address when none was.
  const char *sni = http_ctx.host_name[0] && !is_address_literal(http_ctx.host_name) ? http_ctx.host_name : nullptr;
  return net_create_luff_tls(ploop_get(), nullptr, &http_ctx.address, nullptr, target, phone_tls_context(), sni, out);
}

// Tells whether an event belongs to the running request. The null test matters: with no request
// running, a null op would otherwise compare equal.
bool current(void *op) { return op && op == http_ctx.operation; }

// Opens the stream when the client asks for one. On failure it records status and code 4 before
// returning, and on_failed then leaves them alone because the status is no longer in progress.
error_code on_get_connection(void *, int) {
  qzloop_luff *stream = nullptr;
  error_code err = open_stream(&stream);
  if (err) {
    QZ_WARN(DEBUG_PHONE, "HTTP connection to %p{qz_sock_addr} failed: %p{error}", &http_ctx.address, &err);
    http_ctx.status = HTTP_STATUS_FAILED;
    http_ctx.error = 4;
    return err;
  }
  return qzurl_client_set_option(http_ctx.client, QZURL_OPT_CONNECTION, stream);
}

// Hands the prepared body to the operation, once: a second call finds body null and gets
// ERROR_NOT_FOUND.
error_code on_get_receive_body(void *, int) {
  if (!http_ctx.operation || !http_ctx.body) return ERROR_NOT_FOUND;
  if (http_ctx.chunks) {
    // The chunk sink learns the body length before the first byte.
    int64_t length = 0;
    qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_CONTENT_LENGTH, &length);
    http_ctx.chunks->state.expected = length;
    http_ctx.live_chunks = &http_ctx.chunks->state;
  }
  // Both pointers are cleared before the handover, since the operation owns the body from here on
  // and http_request_cancel would otherwise destroy it a second time.
  data_sors *body = http_ctx.body;
  http_ctx.body = nullptr;
  http_ctx.chunks = nullptr;
  return qzurl_operation_set_option(http_ctx.operation, QZURL_OPT_RECEIVE_BODY, body);
}

// Updates the polled percentage on each event, but logs and calls the progress callback at most
// about once a second.
error_code on_receive_progress(void *, int) {
  if (!http_ctx.operation) return ERROR_SUCCESS;
  int64_t received = 0, length = 0;
  qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_RECEIVED, &received);
  http_ctx.received = received;
  // Without a positive length the percentage keeps its last value, which also avoids a division by
  // zero. The division rounds down: 1808 of 10000 bytes is 18.
  if (qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_CONTENT_LENGTH, &length) == ERROR_SUCCESS &&
      length > 0)
    http_ctx.percent = static_cast<int>(received * 100 / length);
  qz_time now = qzloop_now(ploop_get());
  // start() sets last_report to the time of the request, so a transfer that ends within its first
  // second never reaches the progress callback.
  if (now - http_ctx.last_report > qz_dur_from_secs(1)) {
    QZ_INFO(DEBUG_PHONE, "HTTP progress: %zd%% (%zd of %zd)", static_cast<ssize_t>(http_ctx.percent),
            static_cast<ssize_t>(received), static_cast<ssize_t>(length));
    http_ctx.last_report = now;
    if (http_ctx.progress_callback) http_ctx.progress_callback(http_ctx.percent);
  }
  return ERROR_SUCCESS;
}

// Ends a request that got a full answer. A 200 or 206 counts as success; a status outside 200 to
// 299, such as 301 or 404, becomes error 13.
error_code on_complete(void *user, int) {
  if (!current(user)) return ERROR_SUCCESS;
  int32_t status = 0;
  qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_STATUS, &status);
  if (status >= 200 && status <= 299) {
    http_ctx.status = HTTP_STATUS_COMPLETED;
    http_ctx.error = 0;
    // The sink's own count: the client's restarts with every chunk.
    http_ctx.received = http_ctx.receive_body.position;
    qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_CONTENT_LENGTH, &http_ctx.content_length);
    // A missing range total is stored as 0, which makes http_response_get_content_range fall back
    // to the content length.
    if (qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_RANGE_TOTAL, &http_ctx.range_total) !=
        ERROR_SUCCESS)
      http_ctx.range_total = 0;
  } else {
    QZ_WARN(DEBUG_PHONE, "HTTP status %d", status);
    http_ctx.status = HTTP_STATUS_FAILED;
    http_ctx.error = 13;
  }
  // From here on current() rejects further events of this operation, so the result stays as
  // written.
  http_ctx.operation = nullptr;
  return ERROR_SUCCESS;
}

// Ends a request that broke off. A status already set to failed, as on_get_connection does, keeps
// its more exact code.
error_code on_failed(void *user, int) {
  if (!current(user)) return ERROR_SUCCESS;
  if (http_ctx.status == HTTP_STATUS_IN_PROGRESS) {
    http_ctx.status = HTTP_STATUS_FAILED;
    // A full buffer refused the rest: the answer was larger than asked for.
    const data_sors &b = http_ctx.receive_body;
    // A 10-byte buffer facing a 100-byte body stops with position 10 and size 10, giving 16; a
    // refused connection leaves position 0 and gives 9. The size test keeps an empty buffer, where
    // 0 >= 0 holds, from counting as full.
    http_ctx.error = http_ctx.into_buffer && b.size > 0 && b.position >= b.size ? 16 : 9;
  }
  http_ctx.operation = nullptr;
  return ERROR_SUCCESS;
}

// The operation is going away, so the pointer must not outlive it. The status is left as it is.
error_code on_dispose(void *user, int) {
  if (current(user)) http_ctx.operation = nullptr;
  return ERROR_SUCCESS;
}

// Passes one filled piece to the caller's callback. The data lies at the start of the caller's
// buffer, so only its length is handed on.
void chunk_step(chunk_state *s, size_t length) {
  if (s->stopped) return;
  QZ_ASSERT(http_ctx.operation);
  // The response headers are read once, before the first callback, so that the callback can
  // already ask for the announced length and the range total.
  if (!s->stepped) {
    s->stepped = true;
    {
      qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_CONTENT_LENGTH, &http_ctx.content_length);
      // A chunked body's length is that of its current chunk.
      qzurl_header_option length{"Content-Length", nullptr, 0}, coding{"Transfer-Encoding", nullptr, 0};
      // True only with a Content-Length and no Transfer-Encoding header.
      http_ctx.length_announced =
          qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_HEADER, &length) == ERROR_SUCCESS &&
          qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_HEADER, &coding) != ERROR_SUCCESS;
      if (qzurl_operation_get_result(http_ctx.operation, QZURL_INFO_RANGE_TOTAL, &http_ctx.range_total) !=
          ERROR_SUCCESS)
        http_ctx.range_total = 0;
    }
  }
  // A callback that cancels the request has set stopped through live_chunks, so answering true
  // afterwards does not revive the transfer.
  if (!http_ctx.chunk_callback(length, http_ctx.content_length)) s->stopped = true;
}

// Copies incoming bytes into the caller's buffer and calls chunk_step each time it is full,
// however the network cut the data. With a 4096-byte buffer a body of 10000 bytes gives steps of
// 4096, 4096 and 1808.
error_code chunk_write(data_sors *sors, const void *bytes, size_t length, size_t *count) {
  chunk_state *s = &reinterpret_cast<chunk_sink *>(sors)->state;
  *count = 0;
  // The caller asked to stop: the transfer fails.
  if (s->stopped) return ERROR_CANCELLED;
  // With no room at all the loop below would copy 0 bytes for ever.
  if (sors->size <= 0) return ERROR_INVALID_ARGUMENT;
  const char *p = static_cast<const char *>(bytes);
  size_t left = length;
  while (left > 0) {
    size_t room = static_cast<size_t>(sors->size - sors->position), n = left < room ? left : room;
    memcpy(s->buffer + sors->position, p, n);
    sors->position += static_cast<int64_t>(n);
    s->total += static_cast<int64_t>(n);
    p += n;
    left -= n;
    if (sors->position == sors->size) {
      // The next bytes overwrite the buffer from its start, so the callback must have used or
      // copied the chunk before it returns.
      sors->position = 0;
      chunk_step(s, static_cast<size_t>(sors->size));
      if (s->stopped) break;
    }
  }
  // The last piece rarely fills the buffer, so it is passed on once the expected length is
  // reached. When expected is 0 this holds after each write, and a remainder goes out at once. The
  // position test avoids an empty step when the body is an exact multiple of the buffer, such as
  // 8192 bytes in 4096.
  if (!s->stopped && s->total >= s->expected && sors->position > 0) {
    size_t partial = static_cast<size_t>(sors->position);
    sors->position = 0;
    chunk_step(s, partial);
  }
  if (s->stopped) return ERROR_CANCELLED;
  *count = length;
  return ERROR_SUCCESS;
}

error_code chunk_destroy(data_sors *sors) {
  auto *c = reinterpret_cast<chunk_sink *>(sors);
  // Forgotten before the record is freed, or a later cancel would write stopped into freed memory.
  if (http_ctx.live_chunks == &c->state) http_ctx.live_chunks = nullptr;
  small_free(c);
  return ERROR_SUCCESS;
}

enum class method { get, post };

// What a starter asks for. The pointers are read only during start(), which copies the address and
// the host name that the connection callback needs later.
struct start_params {
  const qz_sock_addr *address;
  bool through_tunnel;
  bool tls;
  const char *host_name;
  const char *path;
  method how;
  bool range_asked;
  // Both ends are inclusive, as in the Range header.
  int64_t range_first, range_last;
};

// Builds and starts the request described by p. The caller must have cancelled the old request and
// set http_ctx.body. It returns true even when the request is refused; that failure shows only in
// the polled status.
bool start(const start_params &p) {
  QZ_ASSERT(!http_ctx.client);
  QZ_ASSERT(!http_ctx.operation);
  char host[256], uri[256];
  if (p.host_name && *p.host_name) {
    qz_sprintf(host, sizeof(host), "%s", p.host_name);
  } else if (qz_sock_addr_get_family(p.address) == AF_INET6) {
    // An IPv6 literal in a Host header needs its brackets.
    qz_sprintf(host, sizeof(host), "[%p{qz_sock_addr:ip}]", p.address);
  } else {
    qz_sprintf(host, sizeof(host), "%p{qz_sock_addr:ip}", p.address);
  }
  const char *path = p.path ? p.path : "";
  // "files/x.txt" becomes "/files/x.txt", and a null or empty path becomes "/".
  qz_sprintf(uri, sizeof(uri), "%s%s", path[0] == '/' ? "" : "/", path);
  http_ctx.address = *p.address;
  // Only the memory body lives inside http_ctx, so comparing addresses is enough to tell the two
  // kinds apart.
  http_ctx.into_buffer = http_ctx.body == &http_ctx.receive_body;
  http_ctx.through_tunnel = p.through_tunnel;
  http_ctx.tls = p.tls;
  qz_sprintf(http_ctx.host_name, sizeof(http_ctx.host_name), "%s", p.host_name ? p.host_name : "");
  http_ctx.content_length = 0;
  http_ctx.length_announced = false;
  http_ctx.range_total = 0;
  http_ctx.received = 0;
  http_ctx.percent = 0;
  http_ctx.last_report = qzloop_now(ploop_get());

  qzurl_client *client = nullptr;
  error_code err = qzurl_client_create_in_context(http_ctx.context, &client);
  QZ_ASSERT(err == ERROR_SUCCESS);
  http_ctx.client = client;
  uint8_t on = 1, off = 0;
  qzurl_client_set_option(client, QZURL_OPT_VERBOSE, &on);
  // Retries are switched off: the receive body can be handed over only once, so a second attempt
  // would find none.
  qzurl_client_set_option(client, QZURL_OPT_RETRY_UNANSWERED, &off);
  qzurl_client_set_option(client, QZURL_OPT_RETRY_RECEIVING, &off);
  qzurl_client_set_option(client, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(client, QZURL_OPT_NAME, "phone-http");
  qzurl_client_set_callback(client, QZURL_EVENT_GET_CONNECTION, on_get_connection, nullptr);
  qzurl_client_set_callback(client, QZURL_EVENT_GET_RECEIVE_BODY, on_get_receive_body, nullptr);
  qzurl_client_set_callback(client, QZURL_EVENT_RECEIVE_PROGRESS, on_receive_progress, nullptr);

  qzurl_operation *op = nullptr;
  err = qzurl_operation_create(client, &op);
  QZ_ASSERT(err == ERROR_SUCCESS);
  int32_t m = p.how == method::post ? QZURL_METHOD_POST : QZURL_METHOD_GET;
  char agent[256], range[64];
  qz_sprintf(agent, sizeof(agent), "qzurl (%s)", model_get_http_user_agent());
  qzurl_header_option ua{"User-Agent", agent, 0};
  err = qzurl_operation_set_option(op, QZURL_OPT_METHOD, &m);
  // From here the first error skips the remaining options and ends in the refusal below.
  if (!err && http_ctx.post_copy) err = qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, &http_ctx.send_body);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_HEADER, &ua);
  if (!err && p.range_asked) {
    // An offset of 1000 with 500 bytes arrives here as first 1000 and last 1499, giving
    // "bytes=1000-1499".
    qz_sprintf(range, sizeof(range), "bytes=%lld-%lld", static_cast<long long>(p.range_first),
               static_cast<long long>(p.range_last));
    qzurl_header_option h{"Range", range, 0};
    err = qzurl_operation_set_option(op, QZURL_OPT_HEADER, &h);
  }
  if (!err && p.how == method::post) {
    qzurl_header_option h{"Content-Type", "application/json", 0};
    err = qzurl_operation_set_option(op, QZURL_OPT_HEADER, &h);
  }
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_HOST, host);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_URI, uri);
  if (err) {
    // A path or host that would break the request line: refused, nothing sent.
    QZ_WARN(DEBUG_PHONE, "HTTP request refused: %p{error}", &err);
    // Detached before the operation is destroyed, because send_body and its bytes belong to
    // http_ctx until the next cancel.
    if (http_ctx.post_copy) qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, nullptr);
    qzurl_operation_destroy(op);
    // No callback is registered on the operation yet, so the result is written here. The client
    // stays until the next cancel, as after a finished request.
    http_ctx.status = HTTP_STATUS_FAILED;
    http_ctx.error = 1;
    return true;
  }
  // The operation passes itself as user pointer, which is what current() compares.
  qzurl_operation_set_callback(op, QZURL_EVENT_COMPLETE, on_complete, op);
  qzurl_operation_set_callback(op, QZURL_EVENT_FAILED, on_failed, op);
  qzurl_operation_set_callback(op, QZURL_EVENT_DISPOSE, on_dispose, op);
  // Operation and status are set before the start, or an event raised during it would be dropped
  // as not current.
  http_ctx.operation = op;
  http_ctx.status = HTTP_STATUS_IN_PROGRESS;
  http_ctx.error = 0;
  err = qzurl_operation_start(op);
  QZ_ASSERT(err == ERROR_SUCCESS);
  return true;
}

// Cancelling comes first because it zeroes receive_body, which is filled next. The caller's buffer
// must stay valid until the request ends or is cancelled.
bool start_into_buffer(const start_params &p, void *buffer, size_t size) {
  http_request_cancel();
  error_code err = data_sors_create_memory(&http_ctx.receive_body, buffer, static_cast<int64_t>(size));
  QZ_ASSERT(err == ERROR_SUCCESS);
  http_ctx.body = &http_ctx.receive_body;
  return start(p);
}

}  // namespace

bool http_create() {
  error_code err = qzurl_context_create(&http_ctx.context, ploop_get());
  QZ_ASSERT(err == ERROR_SUCCESS);
  // Completed doubles as idle. The zeroed record would read as in progress, and a caller polling
  // it would wait for a request that never started.
  http_ctx.status = HTTP_STATUS_COMPLETED;
  return true;
}

// The cancel destroys the client before the context it was made in. Clearing the record also drops
// the progress callback.
void http_destroy() {
  http_request_cancel();
  if (http_ctx.context) qzurl_context_destroy(http_ctx.context);
  memset(&http_ctx, 0, sizeof(http_ctx));
}

// Drops the running request, if there is one, and returns to idle; each starter calls it first.
// Pollers then see completed with a content length of 0, not a failure.
void http_request_cancel() {
  // A sink still in the old operation's hands calls nobody back any more.
  if (http_ctx.live_chunks) http_ctx.live_chunks->stopped = true;
  http_ctx.live_chunks = nullptr;
  if (http_ctx.client) {
    // Whatever the old operation still reports is not for the next one.
    http_ctx.operation = nullptr;
    qzurl_client_destroy(http_ctx.client);
    http_ctx.client = nullptr;
  }
  http_ctx.operation = nullptr;
  // Freed only after the client is gone, since send_body points at these bytes.
  small_free(http_ctx.post_copy);
  http_ctx.post_copy = nullptr;
  // A body already handed over goes with its operation.
  data_sors_destroy(http_ctx.body);
  http_ctx.body = nullptr;
  http_ctx.chunks = nullptr;
  memset(&http_ctx.send_body, 0, sizeof(http_ctx.send_body));
  memset(&http_ctx.receive_body, 0, sizeof(http_ctx.receive_body));
  http_ctx.content_length = 0;
  http_ctx.status = HTTP_STATUS_COMPLETED;
}

bool http_get(const qz_sock_addr *address, bool through_tunnel, const char *path, void *buffer, size_t size) {
  // The values follow the order of start_params: address, tunnel, TLS, host name, path, method,
  // range flag, first and last byte.
  return start_into_buffer({address, through_tunnel, false, nullptr, path, method::get, false, 0, 0}, buffer, size);
}

bool http_partial_get(const qz_sock_addr *address, bool through_tunnel, const char *path, int64_t offset,
                      void *buffer, size_t length) {
  // Asked explicitly, so that the first byte alone (0-0) is a range too.
  bool asked = length > 0;
  // Last byte, inclusive: 1000 + 500 - 1 = 1499. With length 0 it falls below offset, but then no
  // Range header is sent.
  int64_t last = offset + static_cast<int64_t>(length) - 1;
  return start_into_buffer({address, through_tunnel, false, nullptr, path, method::get, asked, offset, last}, buffer,
                           length);
}

bool https_get(const qz_sock_addr *address, const char *host_name, bool through_tunnel, const char *path,
               void *buffer, size_t size) {
  return start_into_buffer({address, through_tunnel, true, host_name, path, method::get, false, 0, 0}, buffer, size);
}

bool https_post(const qz_sock_addr *address, const proxy_settings *proxy, const char *path, const void *body,
                size_t body_size, void *buffer, size_t size) {
  // The record starts with its 32-bit type; 0 is "no proxy".
  uint32_t proxy_type = 0;
  // The type is copied out of the first bytes because proxy_settings is only declared here, not
  // defined.
  if (proxy) memcpy(&proxy_type, proxy, sizeof(proxy_type));
  QZ_ASSERT(!proxy || proxy_type == 0);
  // This repeats the steps of start_into_buffer instead of calling it, as the cancel in there
  // would free a body copied beforehand.
  http_request_cancel();
  error_code err = data_sors_create_memory(&http_ctx.receive_body, buffer, static_cast<int64_t>(size));
  QZ_ASSERT(err == ERROR_SUCCESS);
  http_ctx.body = &http_ctx.receive_body;
  // At least one byte, so that an empty body still gives the non-null pointer start() looks for.
  // Copying lets the caller reuse its body at once.
  http_ctx.post_copy = small_alloc(body_size ? body_size : 1);
  QZ_ASSERT(http_ctx.post_copy);
  if (body_size) memcpy(http_ctx.post_copy, body, body_size);
  data_sors_create_memory(&http_ctx.send_body, http_ctx.post_copy, static_cast<int64_t>(body_size));
  return start({address, false, true, nullptr, path, method::post, false, 0, 0});
}

bool http_get_with_callback(const qz_sock_addr *address, bool through_tunnel, const char *path, void *chunk_buffer,
                            size_t chunk_length, http_chunk_callback callback) {
  http_request_cancel();
  auto *c = static_cast<chunk_sink *>(small_alloc(sizeof(chunk_sink)));
  QZ_ASSERT(c);
  // Zeroing gives the starting state: position and total 0, not stopped, no step taken.
  memset(static_cast<void *>(c), 0, sizeof(*c));
  c->state.buffer = static_cast<char *>(chunk_buffer);
  c->sors.mode = DATA_SORS_MODE_SINK;
  c->sors.base = chunk_buffer;
  c->sors.size = static_cast<int64_t>(chunk_length);
  c->sors.write = chunk_write;
  c->sors.destroy = chunk_destroy;
  // Until the handover both pointers name this one record; it is destroyed through body.
  http_ctx.chunks = c;
  http_ctx.body = &c->sors;
  http_ctx.chunk_callback = callback;
  return start({address, through_tunnel, false, nullptr, path, method::get, false, 0, 0});
}

int http_request_get_status() { return http_ctx.status; }
int http_request_get_error() { return http_ctx.error; }
const char *http_request_get_error_str(int code) {
  // Code 0 and codes beyond the table give an empty string, never null.
  return code >= 1 && code <= 16 ? error_texts[code] : "";
}
int http_request_get_progress() { return http_ctx.percent; }
int64_t http_response_get_content_length() {
  return http_ctx.status == HTTP_STATUS_COMPLETED ? http_ctx.content_length : 0;
}
int64_t http_response_get_content_range() {
  if (http_ctx.status != HTTP_STATUS_COMPLETED) return 0;
  // For a partial answer this is the size of the whole resource, for example 5000 from "bytes
  // 1000-1499/5000".
  return http_ctx.range_total ? http_ctx.range_total : http_ctx.content_length;
}
// Set by chunk_step only, so it stays false for requests into a buffer.
bool http_response_length_announced() { return http_ctx.length_announced; }

int64_t http_response_get_received() { return http_ctx.status == HTTP_STATUS_COMPLETED ? http_ctx.received : 0; }
// Kept across requests and cancels until http_destroy clears it.
void http_set_progress_callback(http_progress_callback callback) { http_ctx.progress_callback = callback; }
