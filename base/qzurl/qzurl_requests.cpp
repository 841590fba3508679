// Running one-shot requests: name lookup, pool, operation and sinks.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzurl/qzurl_api.h"
#include "base/qzurl/qzurl_request_builder.h"

namespace {

// Runs a one-shot request from a filled builder to its completion callback. qzurl_request_perform
// takes over the builder's description and schedules first_step on the loop, which goes by way of
// a name lookup or straight on with a fixed address to address_known, where the request is queued
// on a connection pool. qzurl_request_start_operation then turns the description into an operation
// on a client, and the ev_ handlers pick the body's sink, write the transcript and report the end.
// Before an operation exists, failures end in fail_early; afterwards ev_dispose frees the request.
// The response getters read from the live operation where they can, so they belong inside the
// callback.
void transcript(qzurl_request *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer of 1024 bytes, so longer output does not fit in one call. The length
// handed on is measured from the text itself rather than taken from the formatter's return value.
void transcript(qzurl_request *r, const char *format, ...) {
  if (!r->d.verbose || !r->d.transcript) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = qz_vsprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n > 0) r->d.transcript(text, strlen(text), r->d.transcript_arg);
}

// A handle is the address of the request's self field, so one dereference gives the request. It
// dangles as soon as free_request has run.
qzurl_request *of(qzurl_response_handle h) { return h ? *h : nullptr; }

// The response buffer goes too, unless a take_ownership getter has moved it out and left null
// here.
void free_request(qzurl_request *r) {
  small_free(r->response_buffer);
  qzurl_request_description_clear(&r->d);
  small_free(r);
}

// The completion callback, exactly once.
void report(qzurl_request *r) {
  if (r->d.callback) {
    // The field is cleared before the call, so a second report, even one made from inside the
    // callback, finds nothing to call.
    qzurl_request_callback cb = r->d.callback;
    r->d.callback = nullptr;
    cb(&r->self, r->d.callback_arg);
  }
}

// Ends a request that has no operation, and with it no dispose event to free it. The request is
// gone on return, so callers must leave at once without touching r.
void fail_early(qzurl_request *r) {
  r->failed = true;
  r->status = -1;
  // Set before the callback runs: a cancel from inside it then sees a finished request and
  // returns, instead of coming back here and freeing r twice.
  r->state = QZURL_R_STATE_FINISHED;
  report(r);
  free_request(r);
}

// Gives the pool named in the description, or the loop's default pool, which is created with a
// limit of one connection when first needed. The result is null if that creation or registration
// fails, and address_known then fails the request.
qzurl_connection_pool *pool_of(qzurl_request *r) {
  if (r->d.has_pool) return qzurl_connection_pool_get(r->d.pool.loop, r->d.pool.id);
  qzurl_connection_pool *p = qzurl_connection_pool_get_default(r->d.loop);
  if (!p) {
    qzurl_connection_pool_builder b;
    if (qzurl_connection_pool_create_builder(&b)) {
      b.set_qzloop(&b, r->d.loop)->set_max_conns(&b, 1);
      if (qzurl_connection_pool_register_default(&b) == ERROR_SUCCESS) p = qzurl_connection_pool_get_default(r->d.loop);
    }
  }
  return p;
}

// Both routes to a destination, fixed address and lookup, meet here. It builds the key that pools
// connections and hands the request to the pool.
void address_known(qzurl_request *r) {
  transcript(r, "*   Trying %p{qz_sock_addr:ip}...\n", &r->destination);
  // The port comes from the URL and replaces whatever the address carried, so a caller's fixed
  // address may have port 0. It has to be set before the key is built from the destination.
  qz_sock_addr_set_port(&r->destination, static_cast<uint16_t>(r->d.url.port));
  r->use_tls = r->d.url.scheme == QZURL_SCHEME_HTTPS;
  qzurl_pool_key key;
  memset(&key, 0, sizeof(key));
  // Scheme, host and address all go into the key. Two host names on one address therefore get
  // different keys, as do http and https to the same host.
  qz_sprintf(key.text, sizeof(key.text), "%s|%s|%p{qz_sock_addr}", r->use_tls ? "https" : "http", r->d.url.host,
             &r->destination);
  key.address = r->destination;
  r->state = QZURL_R_STATE_QUEUED;
  qzurl_connection_pool *pool = pool_of(r);
  if (!pool) {
    QZ_WARN(DEBUG_QZURL, "No connection pool for %s.", r->d.url.host);
    return fail_early(r);
  }
  r->pool = pool;
  error_code err = qzurl_connection_pool_enqueue(pool, &key, r->use_tls, r->d.url.host, r);
  if (err) {
    QZ_WARN(DEBUG_QZURL, "Cannot queue the request for %s: %p{error}.", r->d.url.host, &err);
    fail_early(r);
  }
}

// Asks for a single IPv4 address and uses that one; there is no second address to fall back on if
// connecting to it fails.
void lookup_done(qzloop_dns_lookup *lookup, void *arg) {
  auto *r = static_cast<qzurl_request *>(arg);
  // Cleared first, so that a cancel while the request waits in the pool does not stop a lookup
  // that is already over.
  r->lookup_running = false;
  size_t count = 0;
  if (!qzloop_dns_lookup_succeeded(lookup) ||
      qzloop_dns_lookup_get_v4(lookup, &r->destination, 1, &count) != ERROR_SUCCESS || count != 1) {
    QZ_WARN(DEBUG_QZURL, "Name lookup of %s failed.", r->d.url.host);
    return fail_early(r);
  }
  address_known(r);
}

// Runs from the loop, not inside qzurl_request_perform, so even a request that fails right here
// calls back after perform has returned.
void first_step(void *arg) {
  auto *r = static_cast<qzurl_request *>(arg);
  QZ_ASSERT(r->state == QZURL_R_STATE_STARTUP);
  if (r->d.fixed_address) {
    r->destination = r->d.address;
    return address_known(r);
  }
  r->state = QZURL_R_STATE_RESOLVING;
  if (qzloop_dns_lookup_start(r->d.loop, r->d.url.host, lookup_done, r, &r->lookup) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_QZURL, "Cannot look up %s.", r->d.url.host);
    return fail_early(r);
  }
  r->lookup_running = true;
}

error_code ev_response(void *user, int) {
  auto *r = static_cast<qzurl_request *>(user);
  if (!r->d.verbose) return ERROR_SUCCESS;
  int32_t status = 0, version = 0;
  const char *reason = "";
  qzurl_operation_get_result(r->op, QZURL_INFO_STATUS, &status);
  qzurl_operation_get_result(r->op, QZURL_INFO_VERSION, &version);
  qzurl_operation_get_result(r->op, QZURL_INFO_REASON, &reason);
  // The version holds major and minor in separate bytes: 0x0101 gives 1 from the shift and 1 from
  // the mask, printed as HTTP/1.1. Without a reason phrase the parentheses stay empty.
  transcript(r, "< HTTP/%d.%d %d (%s)\n", version >> 8, version & 255, status, reason);
  const dlist *headers = nullptr;
  if (qzurl_operation_get_result(r->op, QZURL_INFO_HEADER_LIST, &headers) == ERROR_SUCCESS) {
    for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(headers)); kv;
         kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv)))
      transcript(r, "< %s: %s\n", kv->name, kv->value);
  }
  transcript(r, "<\n");
  return ERROR_SUCCESS;
}

// Runs once the content length can be read, and chooses where the body goes. An error returned
// here means no sink is set on the operation.
error_code ev_get_receive_body(void *user, int) {
  auto *r = static_cast<qzurl_request *>(user);
  int64_t length = 0;
  qzurl_operation_get_result(r->op, QZURL_INFO_CONTENT_LENGTH, &length);
  size_t n = static_cast<size_t>(length);
  error_code err = ERROR_SUCCESS;
  switch (r->d.response_kind) {
    case QZURL_RESPONSE_MALLOC:
    case QZURL_RESPONSE_STRING: {
      bool text = r->d.response_kind == QZURL_RESPONSE_STRING;
      // A string needs room for its terminator within the caller's limit. With a response_size of
      // 10, a string body may have 9 bytes, while a malloc body may have 10.
      if (static_cast<uint64_t>(length) + (text ? 1 : 0) > r->d.response_size) return ERROR_OVERFLOW;
      // Both kinds get one byte more than the body and a terminator in it, so the string getter
      // can hand the buffer out as it is.
      void *buffer = small_alloc(n + 1);
      if (!buffer) return ERROR_OVERFLOW;
      static_cast<char *>(buffer)[n] = '\0';
      small_free(r->response_buffer);
      r->response_buffer = buffer;
      r->response_length = n;
      err = data_sors_create_memory(&r->receive_body, buffer, length);
      break;
    }
    case QZURL_RESPONSE_MEMORY:
      if (static_cast<uint64_t>(length) > r->d.response_size) return ERROR_OVERFLOW;
      // The sink spans the caller's whole buffer, not just the announced length. The caller keeps
      // ownership, and response_length is not set for this kind.
      err = data_sors_create_memory(&r->receive_body, r->d.response_data, static_cast<int64_t>(r->d.response_size));
      break;
    case QZURL_RESPONSE_FILE:
      err = data_sors_create_file2(&r->receive_body, static_cast<FILE *>(r->d.response_data), DATA_SORS_FILE_WRITE);
      break;
    case QZURL_RESPONSE_FILENAME:
      err = data_sors_create_file(&r->receive_body, static_cast<const char *>(r->d.response_data),
                                  DATA_SORS_FILE_WRITE);
      break;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
  if (err) return err;
  return qzurl_operation_set_option(r->op, QZURL_OPT_RECEIVE_BODY, &r->receive_body);
}

error_code ev_receive_progress(void *user, int) {
  auto *r = static_cast<qzurl_request *>(user);
  if (!r->d.progress) return ERROR_SUCCESS;
  int64_t received = 0, length = 0;
  qzurl_operation_get_result(r->op, QZURL_INFO_RECEIVED, &received);
  qzurl_operation_get_result(r->op, QZURL_INFO_CONTENT_LENGTH, &length);
  r->d.progress(&r->self, r->d.progress_arg, received, length);
  return ERROR_SUCCESS;
}

error_code ev_request_headers(void *user, int) {
  auto *r = static_cast<qzurl_request *>(user);
  const char *text = nullptr;
  if (!r->d.verbose || qzurl_operation_get_result(r->op, QZURL_INFO_REQUEST_HEADER_TEXT, &text) || !text)
    return ERROR_SUCCESS;
  // Sends the header text line by line, so that each line gets its own prefix and its own share of
  // the transcript buffer. For "GET / HTTP/1.1\r\n" the newline is at index 15, so n is 16 and the
  // next line starts right after it; a last line without a newline runs to the end of the text.
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    size_t n = end ? static_cast<size_t>(end - line + 1) : strlen(line);
    transcript(r, "> %.*s", static_cast<int>(n), line);
    line += n;
  }
  return ERROR_SUCCESS;
}

// Serves both the complete and the failed event. Complete means that a response arrived, whatever
// its status: a 404 still counts as success and leaves the code in status.
error_code ev_finished(void *user, int event) {
  auto *r = static_cast<qzurl_request *>(user);
  r->state = QZURL_R_STATE_FINISHED;
  if (event == QZURL_EVENT_COMPLETE) {
    r->failed = false;
    qzurl_operation_get_result(r->op, QZURL_INFO_STATUS, &r->status);
  } else {
    r->failed = true;
    r->status = -1;
  }
  // Reported while r->op is still set, because the content range and overflow getters read from
  // the operation.
  report(r);
  qzurl_connection_pool *pool = r->pool ? r->pool : qzurl_connection_pool_get_default(r->d.loop);
  if (pool) qzurl_connection_pool_done_with(pool, r);
  return ERROR_SUCCESS;
}

error_code ev_dispose(void *user, int) {
  auto *r = static_cast<qzurl_request *>(user);
  // A request that got as far as being started is reported by ev_finished instead; this covers the
  // earlier states.
  if (r->state < QZURL_R_STATE_STARTED) {
    r->failed = true;
    r->status = -1;
    report(r);
  }
  r->op = nullptr;
  free_request(r);
  return ERROR_SUCCESS;
}

}  // namespace

// Uses up the builder's description: a second call with the same builder finds internal null and
// returns ERROR_INVALID_ARGUMENT. On success the outcome arrives through the callback.
error_code qzurl_request_perform(qzurl_request_builder *b) {
  QZ_ASSERT(b->magic == QZURL_REQUEST_BUILDER_MAGIC, "Invalid qzurl_request_builder_t magic! 0x%u != 0x%u",
            b->magic, QZURL_REQUEST_BUILDER_MAGIC);
  if (b->error || !b->internal) return ERROR_INVALID_ARGUMENT;
  if (!b->internal->loop || !b->internal->url.host) {
    qzurl_request_builder_record_error(b, ERROR_INVALID_ARGUMENT, "Request without a loop or URL");
    return ERROR_INVALID_ARGUMENT;
  }
  auto *r = static_cast<qzurl_request *>(small_alloc(sizeof(qzurl_request)));
  if (!r) {
    qzurl_request_builder_record_error(b, ERROR_OUT_OF_MEMORY, "malloc of internal operation failed");
    return ERROR_OUT_OF_MEMORY;
  }
  memset(static_cast<void *>(r), 0, sizeof(*r));
  r->self = r;
  r->d = *b->internal;
  // The copy above is shallow, so the strings, headers and data now belong to the request. Just
  // the outer struct is freed here; clearing the description as well would pull them from under r.
  small_free(b->internal);
  b->internal = nullptr;
  r->status = -1;
  r->state = QZURL_R_STATE_STARTUP;
  error_code err = qzloop_callback_schedule(r->d.loop, first_step, r);
  // Nothing has been scheduled, so the callback does not run and the returned error is the
  // caller's one sign of failure.
  if (err) {
    free_request(r);
    return err;
  }
  return ERROR_SUCCESS;
}

// With an operation, the request ends through that operation's events; without one, it is failed
// and freed right here, after which r must not be used.
error_code qzurl_request_cancel_operation(qzurl_request *r) {
  if (r->op) {
    // Failing the operation completes the request through its own events.
    qzurl_client *cl = r->op->client;
    if (dlist_contains(&cl->queued, r->op)) {
      dlist_remove_i(&cl->queued, r->op);
      qzurl_operation_fail(r->op);
      return ERROR_SUCCESS;
    }
    // The operation is not waiting in the client's queue, so the client as a whole is reset to end
    // it.
    return qzurl_client_reset(cl);
  }
  if (r->state == QZURL_R_STATE_STARTED || r->state == QZURL_R_STATE_FINISHED) return ERROR_SUCCESS;
  // The lookup holds r as its argument, so it has to stop before fail_early frees r.
  if (r->lookup_running) qzloop_dns_lookup_stop(&r->lookup);
  fail_early(r);
  return ERROR_SUCCESS;
}

// Builds the operation from the description. The first failing step sets err, which skips the
// remaining ones and leads to the common exit below.
error_code qzurl_request_start_operation(qzurl_request *r, qzurl_client *client) {
  qzurl_operation *op = nullptr;
  error_code err = qzurl_operation_create(client, &op);
  if (err) return err;
  // Indexed directly by the description's method, so the order here must match those values; a new
  // request method needs its entry in the same place.
  static const int32_t methods[] = {QZURL_METHOD_GET, QZURL_METHOD_POST, QZURL_METHOD_PUT, QZURL_METHOD_DELETE};
  int32_t method = methods[r->d.method];
  err = qzurl_operation_set_option(op, QZURL_OPT_HOST, r->d.url.host);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_URI, r->d.url.path);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_METHOD, &method);
  for (qzurl_headerlist_entry *i = r->d.headers ? r->d.headers->head : nullptr; i && !err; i = i->next) {
    qzurl_header_option h{i->name, i->value, 0};
    err = qzurl_operation_set_option(op, QZURL_OPT_HEADER, &h);
  }
  // The list is destroyed whether or not the options took, and the null keeps a later clearing of
  // the description from meeting a freed list. A header list therefore serves one request.
  qzurl_headerlist_destroy(r->d.headers);
  r->d.headers = nullptr;
  if (!err) {
    if (r->d.request_kind == QZURL_REQUEST_DATA_COPY || r->d.request_kind == QZURL_REQUEST_DATA_CALLER) {
      err = data_sors_create_memory(&r->send_body, r->d.request_data, static_cast<int64_t>(r->d.request_size));
      if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, &r->send_body);
    } else if (r->d.request_kind == QZURL_REQUEST_DATA_FILENAME) {
      err = data_sors_create_file(&r->send_body, static_cast<const char *>(r->d.request_data), DATA_SORS_FILE_READ);
      if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, &r->send_body);
    }
  }
  if (!err && r->d.timeout) err = qzurl_operation_set_option(op, QZURL_OPT_OPERATION_TIMEOUT, &r->d.timeout);
  if (err) {
    QZ_WARN(DEBUG_QZURL, "Cannot start the request for %s: %p{error}.", r->d.url.host, &err);
    // No callback is registered yet, so destroying the operation does not reach ev_dispose, and r
    // still belongs to the caller.
    qzurl_operation_destroy(op);
    return err;
  }
  qzurl_operation_set_callback(op, QZURL_EVENT_DISPOSE, ev_dispose, r);
  qzurl_operation_set_callback(op, QZURL_EVENT_FAILED, ev_finished, r);
  qzurl_operation_set_callback(op, QZURL_EVENT_COMPLETE, ev_finished, r);
  qzurl_operation_set_callback(op, QZURL_EVENT_RESPONSE, ev_response, r);
  qzurl_operation_set_callback(op, QZURL_EVENT_GET_RECEIVE_BODY, ev_get_receive_body, r);
  qzurl_operation_set_callback(op, QZURL_EVENT_RECEIVE_PROGRESS, ev_receive_progress, r);
  qzurl_operation_set_callback(op, QZURL_EVENT_REQUEST_HEADERS, ev_request_headers, r);
  // Set before the start, since the handlers read results through r->op and ev_dispose looks at
  // the state.
  r->op = op;
  r->state = QZURL_R_STATE_STARTED;
  return qzurl_operation_start(op);
}

void qzurl_request_ev_connected(qzurl_request *r) {
  transcript(r, "* Connected to %s (%p{qz_sock_addr:ip}) port %p{qz_sock_addr:port}\n", r->d.url.host,
             &r->destination, &r->destination);
}

void qzurl_request_ev_use_existing_client(qzurl_request *r) {
  transcript(r, "* Used existing connection to %s (%p{qz_sock_addr:ip}) port %p{qz_sock_addr:port}\n", r->d.url.host,
             &r->destination, &r->destination);
}

bool qzurl_request_response_get_success(qzurl_response_handle h) { return of(h) && !of(h)->failed; }

error_code qzurl_request_response_did_overflow(qzurl_response_handle h, bool *overflow) {
  qzurl_request *r = of(h);
  *overflow = false;
  if (!r || !r->op) return ERROR_TRY_AGAIN;
  int64_t length = 0;
  error_code err = qzurl_operation_get_result(r->op, QZURL_INFO_CONTENT_LENGTH, &length);
  if (err) return err;
  uint64_t limit = r->d.response_size;
  // Leaves out the terminator's byte, to agree with the check in ev_get_receive_body: a size of 10
  // gives a limit of 9. A size of 0 is kept at 0, as subtracting would wrap to a huge limit.
  if (r->d.response_kind == QZURL_RESPONSE_STRING) limit = limit ? limit - 1 : 0;
  // The file kinds have no size limit and so do not count as overflowing.
  bool bounded = r->d.response_kind == QZURL_RESPONSE_MALLOC || r->d.response_kind == QZURL_RESPONSE_STRING ||
                 r->d.response_kind == QZURL_RESPONSE_MEMORY;
  *overflow = bounded && static_cast<uint64_t>(length) > limit;
  return ERROR_SUCCESS;
}

error_code qzurl_request_response_get_http_code(qzurl_response_handle h, int32_t *status) {
  qzurl_request *r = of(h);
  if (!r || r->failed) return ERROR_NOT_SUPPORTED;
  *status = r->status;
  return ERROR_SUCCESS;
}

error_code qzurl_request_response_get_content_range(qzurl_response_handle h, int64_t *total) {
  qzurl_request *r = of(h);
  if (!r || r->failed) return ERROR_NOT_SUPPORTED;
  if (!r->op) return ERROR_TRY_AGAIN;
  // For a partial response this is the size of the whole resource, such as 1000 for bytes 100 to
  // 199 of 1000. Without a range the content length stands in.
  if (qzurl_operation_get_result(r->op, QZURL_INFO_RANGE_TOTAL, total) == ERROR_SUCCESS) return ERROR_SUCCESS;
  return qzurl_operation_get_result(r->op, QZURL_INFO_CONTENT_LENGTH, total);
}

error_code qzurl_request_response_get_malloced_data_and_take_ownership(qzurl_response_handle h, void **data,
                                                                       size_t *size) {
  qzurl_request *r = of(h);
  if (!r || r->d.response_kind != QZURL_RESPONSE_MALLOC) return ERROR_INVALID_ARGUMENT;
  *data = r->response_buffer;
  *size = r->response_length;
  // Ownership passes to the caller, and the null keeps free_request from freeing the buffer. It
  // must be taken inside the callback, before the request is gone.
  r->response_buffer = nullptr;
  return ERROR_SUCCESS;
}

error_code qzurl_request_response_get_malloced_string_and_take_ownership(qzurl_response_handle h, char **text) {
  qzurl_request *r = of(h);
  if (!r || r->d.response_kind != QZURL_RESPONSE_STRING) return ERROR_INVALID_ARGUMENT;
  *text = static_cast<char *>(r->response_buffer);
  r->response_buffer = nullptr;
  return ERROR_SUCCESS;
}
