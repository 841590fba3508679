// The local API's HTTP server: its thread and event base, listeners, the
// checks made on every request's headers, /version, and the hand-back of
// replies from "main_thread".

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/block_cache.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/action/action.h"
#include "phone/action/control_ports.h"
#include "phone/action/http_server.h"
#include "phone/action/http_server_conn.h"
#include "phone/action/http_server_site.h"
#include "phone/common/buildinfo/build_info.h"

namespace {

// Runs an evhtp server on its own libevent loop and thread. on_accept gives each connection a
// state object that its hooks share; on_headers and on_read use it to judge a request and to limit
// its body before a handler sees it. Replies made on another thread come back through a locked
// list and an event that wakes the loop, so the requests are answered on the HTTP thread.
// http_server_create must have set up the base, the routes and the listeners before the thread
// starts.
constexpr int LISTEN_BACKLOG = 16;
constexpr int IO_TIMEOUT_SECS = 30;
constexpr size_t MAX_SINGLE_WRITE = 256 * 1024;

const char *opt_control_ports = "23456,23457";
const char *opt_control_bind_address = "127.0.0.1";
// Read anew for each request in on_headers, whereas the ports and the address are read only when
// the listeners are bound.
const char *opt_control_allowed_origins = "";

// A null base means there is no server: http_server_destroy tests it and clears the whole struct
// when done.
struct http_server_context {
  event_base *base;
  evhtp_t *htp;
  qz_thread thread;
  event *reply_event;
};

http_server_context global_http_server_context;

// The library stores every hook under one generic function type.
template <typename F>
evhtp_hook as_hook(F function) {
  // Once converted, the signature is no longer checked by the compiler, so each function has to
  // match what evhtp calls for the hook it is registered under.
  return reinterpret_cast<evhtp_hook>(reinterpret_cast<void (*)()>(function));
}
os_lock reply_lock;
http_reply *reply_head;
// Points at the next field of the last reply, or at reply_head when the list is empty, so
// appending needs no special case. reply_lock guards both pointers.
http_reply **reply_tail = &reply_head;

// libevent calls this for internal errors it cannot recover from, and does not expect it to
// return.
void libevent_fatal(int err) { QZ_ASSERT(false, "Fatal libevent error: %d.", err); }

void libevent_log(int severity, const char *message) {
  switch (severity) {
    case EVENT_LOG_DEBUG:
      break;
    case EVENT_LOG_MSG:
      QZ_INFO(DEBUG_HTTP, "Log (MSG) from libevent: %s.", message);
      break;
    case EVENT_LOG_WARN:
      QZ_WARN(DEBUG_HTTP, "Log (WARN) from libevent: %s.", message);
      break;
    case EVENT_LOG_ERR:
      QZ_ERROR(DEBUG_HTTP, "Log (ERR) from libevent: %s.", message);
      break;
    default:
      QZ_ERROR(DEBUG_HTTP, "Log (?) from libevent: %s.", message);
      break;
  }
}

bool is_loopback_text(const char *address) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, address, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, address, &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

evhtp_res on_path(evhtp_request_t *, evhtp_path_t *, void *arg) {
  http_conn_path_complete(static_cast<connection_state *>(arg));
  return EVHTP_RES_OK;
}

evhtp_res on_headers(evhtp_request_t *request, evhtp_headers_t *headers, void *arg) {
  auto *state = static_cast<connection_state *>(arg);
  http_conn_head_complete(state, request);
  const char *path = request->uri && request->uri->path ? request->uri->path->full : "";
  // A connection can carry several requests in turn, so the count, the verdict and the limit of
  // the previous one must be replaced here.
  state->received = 0;
  state->check = HTTP_CHECK_OK;
  state->limit = strcmp(path, "/log_upload") == 0 ? HTTP_LOG_UPLOAD_BODY_MAX : HTTP_ACTION_BODY_MAX;
  http_site site = {state->local, state->local_port, opt_control_allowed_origins};
  const char *refusal =
      http_site_refusal(&site, evhtp_header_find(headers, "Host"), evhtp_header_find(headers, "Origin"),
                        evhtp_header_find(headers, "Referer"), evhtp_header_find(headers, "Sec-Fetch-Site"));
  if (refusal) {
    QZ_WARN(DEBUG_HTTP, "Refused request to %s: %s.", path, refusal);
    // The request is not ended here. on_read throws its body away, and the handler finds the
    // verdict through http_server_request_check and answers.
    state->check = HTTP_CHECK_FORBIDDEN;
  }
  // Refused before its body comes: waiting for it would hold the connection
  // for as long as the client cares to send.
  const char *length = evhtp_header_find(headers, "Content-Length");
  // A body of exactly the limit passes. A number too large for strtoull comes back as its maximum
  // and so is over the limit; text without digits gives 0 and is left to the count in on_read.
  if (length && strtoull(length, nullptr, 10) > state->limit && state->check == HTTP_CHECK_OK) {
    QZ_WARN(DEBUG_HTTP, "Refused request to %s: body of %s bytes is over the limit.", path, length);
    http_conn_refuse(state, "413 Payload Too Large");
    return EVHTP_RES_ERROR;
  }
  return EVHTP_RES_OK;
}

// Counts body bytes; past the limit (a chunked body) it is refused at once,
// and once refused they are dropped unbuffered.
evhtp_res on_read(evhtp_request_t *, evbuffer *buffer, void *arg) {
  auto *state = static_cast<connection_state *>(arg);
  size_t n = evbuffer_get_length(buffer);
  http_conn_body_read(state, n);
  // received holds the earlier pieces and n the new one: with a limit of 100 and 90 received, 10
  // more bytes pass and 11 are refused.
  if (state->check == HTTP_CHECK_OK && state->received + n > state->limit) {
    QZ_WARN(DEBUG_HTTP, "Refused a request whose body is over the limit.");
    http_conn_refuse(state, "413 Payload Too Large");
    return EVHTP_RES_ERROR;
  }
  if (state->check != HTTP_CHECK_OK) {
    evbuffer_drain(buffer, n);
    return EVHTP_RES_OK;
  }
  state->received += n;
  return EVHTP_RES_OK;
}

evhtp_res on_chunks_complete(evhtp_request_t *, void *arg) {
  http_conn_body_complete(static_cast<connection_state *>(arg));
  return EVHTP_RES_OK;
}

evhtp_res on_connection_fini(evhtp_connection_t *, void *arg) {
  http_conn_close(static_cast<connection_state *>(arg));
  return EVHTP_RES_OK;
}

// The client can leave while a reply is still being made. The link outlives the request, and
// marking it gone keeps send_reply from touching a freed request; send_reply frees the link.
evhtp_res on_request_fini(evhtp_request_t *, void *arg) {
  auto *link = static_cast<http_link *>(arg);
  link->gone = true;
  link->request = nullptr;
  return EVHTP_RES_OK;
}

evhtp_res on_accept(evhtp_connection_t *conn, void *) {
  int flags = fcntl(conn->sock, F_GETFD);
  // Keeps the socket from being inherited by programs that the process starts.
  if (flags >= 0) fcntl(conn->sock, F_SETFD, flags | FD_CLOEXEC);
  // A reply longer than one write goes out in pieces; held back by Nagle's
  // rule behind the client's delayed acknowledgement, each later piece would
  // wait tens of milliseconds.
  int one = 1;
  setsockopt(conn->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A page of results goes out in one write, not in 16 KiB pieces each
  // waiting for its own turn of the loop.
  if (conn->bev) bufferevent_set_max_single_write(conn->bev, MAX_SINGLE_WRITE);
  connection_state *state = http_conn_open(conn, global_http_server_context.base);
  if (!state) return EVHTP_RES_ERROR;
  // A starting value; on_headers sets the limit that fits the path once it is known.
  state->limit = HTTP_ACTION_BODY_MAX;
  evhtp_connection_set_hook(conn, evhtp_hook_on_path, as_hook(on_path), state);
  // The argument of this hook is also where http_server_request_check looks up the connection's
  // state, so it must stay the connection_state.
  evhtp_connection_set_hook(conn, evhtp_hook_on_headers, as_hook(on_headers), state);
  evhtp_connection_set_hook(conn, evhtp_hook_on_read, as_hook(on_read), state);
  evhtp_connection_set_hook(conn, evhtp_hook_on_chunks_complete, as_hook(on_chunks_complete), state);
  evhtp_connection_set_hook(conn, evhtp_hook_on_connection_fini, as_hook(on_connection_fini),
                            state);
  return EVHTP_RES_OK;
}

void free_reply(http_reply *reply) {
  http_body_free(reply->body, reply->body_size);
  small_free(reply);
}

// A referenced body's reply is freed with it, once written.
void free_sent_reply(const void *, size_t, void *reply) { free_reply(static_cast<http_reply *>(reply)); }

// Consumes the reply and its link, whether or not the request still exists. It must run on the
// HTTP thread, where on_request_fini also runs, since gone is read without a lock.
void send_reply(http_reply *reply) {
  http_link *link = reply->link;
  bool referenced = false;
  if (link && !link->gone) {
    evhtp_request_t *request = link->request;
    // Copied before the body is handed over: from then on the buffer decides when the reply is
    // freed.
    int status = reply->status;
    // The link is freed below, so the hook must be gone before the request ends, or it would write
    // into freed memory.
    evhtp_request_unset_hook(request, evhtp_hook_on_request_fini);
    for (size_t i = 0; i < reply->header_count; i++) {
      // The last two arguments make evhtp keep the name as a pointer and copy the value. The value
      // lies inside the reply, which may be freed before the headers are.
      evhtp_headers_add_header(request->headers_out,
                               evhtp_header_new(reply->headers[i].name, reply->headers[i].value, 0, 1));
    }
    // The body is sent where it lies and freed once written.
    if (reply->body && reply->body_length) {
      referenced =
          evbuffer_add_reference(request->buffer_out, reply->body, reply->body_length, free_sent_reply, reply) == 0;
      // If the reference cannot be made the bytes are copied, and the reply can then be freed on
      // the way out like one without a body.
      if (!referenced) evbuffer_add(request->buffer_out, reply->body, reply->body_length);
    }
    evhtp_send_reply(request, status);
    evhtp_request_resume(request);
  }
  small_free(link);
  if (!referenced) free_reply(reply);
}

void reply_event_callback(evutil_socket_t, short, void *) {
  // Only the detaching is done under the lock; sending happens outside it, so threads that post
  // replies do not wait for it.
  os_lock_obtain(&reply_lock);
  http_reply *list = reply_head;
  reply_head = nullptr;
  // Without this the next post would write through the next field of a reply that is already sent
  // and perhaps freed.
  reply_tail = &reply_head;
  os_lock_release(&reply_lock);
  while (list) {
    // Read first, because send_reply may free the reply.
    http_reply *next = list->next;
    send_reply(list);
    list = next;
  }
}

void version_callback(evhtp_request_t *request, void *) {
  // on_headers only records the refusal, so it is answered here. The check value doubles as the
  // HTTP status.
  if (http_server_request_check(request) == HTTP_CHECK_FORBIDDEN) {
    evhtp_send_reply(request, HTTP_CHECK_FORBIDDEN);
    return;
  }
  evhtp_headers_add_header(request->headers_out, evhtp_header_new("Content-Type", "text/plain", 0, 0));
  evbuffer_add_printf(request->buffer_out, "%s\n", build_stamp());
  evhtp_send_reply(request, 200);
}

// Everything that is not an exact route: the resources prefix, or 404.
void default_callback(evhtp_request_t *request, void *) {
  const char *path = request->uri && request->uri->path ? request->uri->path->full : "";
  if (strncmp(path, "/resources", 10) == 0) {
    http_server_resources_handler(request, nullptr);
    return;
  }
  http_server_send_empty(request, 404);
}

bool bind_port(evhtp_t *htp, const char *address, int port) {
  sockaddr_storage storage = {};
  socklen_t length = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
  // Port 0, which strtol also yields for text without digits, is turned down with the other values
  // outside 1 to 65535. The address is tried as IPv4 and then as IPv6; names are not resolved.
  if (port > 0 && port < 65536 && inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (port > 0 && port < 65536 && inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    return false;
  }
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets a restarted server bind again while connections of the previous one are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, LISTEN_BACKLOG) != 0 ||
      evhtp_accept_socket(htp, fd, LISTEN_BACKLOG) != 0) {
    // The descriptor is closed here only when a step failed; after success evhtp goes on using it.
    close(fd);
    return false;
  }
  return true;
}

bool bind_ports(evhtp_t *htp) {
  const char *address = opt_control_bind_address;
  if (!is_loopback_text(address)) {
    QZ_WARN(DEBUG_HTTP, "Control address \"%s\" is not a loopback address: other machines can reach the API.",
            address);
    // Without authentication the API may only be served on a loopback address; otherwise nothing
    // is bound and http_server_create fails.
    if (action_no_auth()) {
      QZ_WARN(DEBUG_HTTP, "action_no_auth is refused unless the control address is a loopback address.");
      return false;
    }
  }
  // strtol stops at the comma and strchr finds the next entry: "23456,23457" gives 23456, then
  // 23457. A trailing comma leaves p at the end of the string and ends the loop. One port that
  // cannot be bound fails them all.
  for (const char *p = opt_control_ports; *p;) {
    int port = static_cast<int>(strtol(p, nullptr, 10));
    if (!bind_port(htp, address, port)) {
      QZ_WARN(DEBUG_HTTP, "Failed to bind socket (address \"%s\", port %d): %d.", address, port, -1);
      return false;
    }
    const char *comma = strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return true;
}

void *http_server_thread(void *) {
  int result = event_base_dispatch(global_http_server_context.base);
  QZ_ASSERT(false, "event_base_dispatch returned unexpectedly?  (%d)", result);
  return nullptr;
}

}  // namespace

QZ_INITDATA(http_server_register_options) {
  cmdline_option_register("control_ports", control_ports_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_control_ports,
                          "Ports of the local API that the user interface talks to, comma-separated; it uses the "
                          "first.", "23456,23457");
  cmdline_option_register("control_bind_address", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &opt_control_bind_address, "Address the local API listens on.", "127.0.0.1");
  cmdline_option_register("control_allowed_origins", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &opt_control_allowed_origins,
                          "Web sites (origins, comma-separated) whose pages may call the local API; none by "
                          "default.", "");
}

// Ties a request to a reply that will be made later. Returns null when memory runs out, and then
// no hook is set.
http_link *http_server_link(evhtp_request_t *request) {
  auto *link = static_cast<http_link *>(small_alloc(sizeof(http_link)));
  if (!link) return nullptr;
  link->request = request;
  link->gone = false;
  evhtp_request_set_hook(request, evhtp_hook_on_request_fini, as_hook(on_request_fini), link);
  return link;
}

// Takes over the reply; after this call the poster must not touch it, as the HTTP thread may
// already have sent and freed it.
void http_server_post_reply(http_reply *reply) {
  reply->next = nullptr;
  os_lock_obtain(&reply_lock);
  // Replies queued behind others ride on the wake-up the first one made:
  // the HTTP thread takes the whole list at once. A burst of replies then
  // costs the HTTP thread one wake-up, not one each.
  bool first = reply_head == nullptr;
  *reply_tail = reply;
  reply_tail = &reply->next;
  os_lock_release(&reply_lock);
  // Done after the lock is released, so the woken thread need not wait for it. If the list was
  // emptied in the meantime, the callback finds nothing and returns.
  if (first) event_active(global_http_server_context.reply_event, 0, 0);
}

// A size above 0 marks a body from the shared block cache, which needs the size back; 0 marks one
// from the small allocator. It is the size of the allocation, not the number of bytes to send,
// which is body_length.
void http_body_free(char *body, size_t size) {
  if (size)
    block_cache_give_shared(body, size);
  else
    small_free(body);
}

bool http_reply_add_header(http_reply *reply, const char *name, const char *value) {
  // The value must fit with its terminating zero, which is what keeps the strcpy below within the
  // array. Nothing is added on false.
  if (reply->header_count >= HTTP_REPLY_HEADERS || strlen(value) >= HTTP_HEADER_VALUE_SIZE) return false;
  http_reply_header &h = reply->headers[reply->header_count++];
  // Only the pointer is kept, so the name must outlive the reply, as a string literal does.
  h.name = name;
  strcpy(h.value, value);
  return true;
}

void http_server_send_empty(evhtp_request_t *request, int status) { evhtp_send_reply(request, status); }

const char *http_server_request_origin(evhtp_request_t *request) {
  return evhtp_header_find(request->headers_in, "Origin");
}

// The address belongs to the connection and must not be used after the connection has closed.
const sockaddr *http_server_peer(evhtp_request_t *request) { return request->conn->saddr; }

int http_server_request_check(evhtp_request_t *request) {
  evhtp_hooks_t *hooks = evhtp_connection_get_hooks(request->conn);
  if (!hooks || !hooks->on_headers_arg) return HTTP_CHECK_OK;
  return static_cast<connection_state *>(hooks->on_headers_arg)->check;
}

// The first gzip entry decides: "deflate, gzip;q=0" gives false, "gzip;q=0.5" and plain "gzip"
// give true. A missing header, or one that does not name gzip, gives false; "*" is not taken as
// gzip.
bool http_accepts_gzip(const char *header) {
  if (!header) return false;
  for (const char *p = header; *p;) {
    while (*p == ' ' || *p == ',') p++;
    const char *end = p + strcspn(p, ",");
    // The search is bounded by the entry's end, so a semicolon belonging to a later entry is not
    // picked up.
    const char *semi = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
    const char *name_end = semi ? semi : end;
    while (name_end > p && name_end[-1] == ' ') name_end--;
    if (name_end - p == 4 && strncasecmp(p, "gzip", 4) == 0) {
      if (!semi) return true;
      const char *q = strstr(semi, "q=");
      // strstr runs on past the entry, so a hit beyond end belongs to a later one: in "gzip;x=1,
      // br;q=0" the q is br's, and gzip is accepted.
      if (!q || q > end) return true;
      return strtod(q + 2, nullptr) > 0;
    }
    p = end;
  }
  return false;
}

// Returns 0 on success and 1 on failure, unlike the bool functions around it.
int http_server_set_handler(const char *path, evhtp_callback_cb callback, void *user) {
  if (!evhtp_set_cb(global_http_server_context.htp, path, callback, user)) {
    QZ_WARN(DEBUG_HTTP, "Failed to set HTTP server callback for path '%s'.", path);
    return 1;
  }
  QZ_INFO(DEBUG_HTTP, "HTTP server callback set for path '%s'.", path);
  return 0;
}

bool http_server_create() {
  http_server_context &ctx = global_http_server_context;
  event_set_fatal_callback(libevent_fatal);
  event_set_log_callback(libevent_log);
  // Must come before event_base_new, which sets up the base's locks only if threading is already
  // on. http_server_post_reply needs them to call event_active from another thread.
  int err = evthread_use_pthreads();
  if (err != 0) {
    QZ_WARN(DEBUG_HTTP, "Failed to enable libevent thread-locking: %d.", err);
    return false;
  }
  ctx.base = event_base_new();
  if (!ctx.base) {
    QZ_WARN(DEBUG_HTTP, "Failed to create libevent instance.");
    return false;
  }
  ctx.htp = evhtp_new(ctx.base, nullptr);
  if (!ctx.htp) {
    QZ_WARN(DEBUG_HTTP, "Failed to create new libevhtp instance.");
    return false;
  }
  timeval timeout = {IO_TIMEOUT_SECS, 0};
  evhtp_set_timeouts(ctx.htp, &timeout, &timeout);
  evhtp_set_post_accept_cb(ctx.htp, on_accept, nullptr);
  evhtp_set_gencb(ctx.htp, default_callback, nullptr);
  // With descriptor -1 and no timeout it is not tied to any input; it runs when
  // http_server_post_reply activates it.
  ctx.reply_event = event_new(ctx.base, -1, EV_PERSIST, reply_event_callback, nullptr);
  if (!ctx.reply_event) {
    QZ_WARN(DEBUG_HTTP, "Failed to create libevent instance.");
    return false;
  }
  if (!evhtp_set_cb(ctx.htp, "/version", version_callback, nullptr)) {
    QZ_WARN(DEBUG_HTTP, "Failed to add version callback: %d.", -1);
    return false;
  }
  if (!bind_ports(ctx.htp) || !http_server_action_create()) return false;
  if (http_server_set_handler("/log_upload", http_server_log_upload_handler, nullptr) != 0) return false;
  // Started last, so the loop finds all routes in place. Clients that connect after the binding
  // wait in the listen backlog until then.
  error_code e = qz_thread_create(&ctx.thread, http_server_thread, nullptr, "HTTP Server", -1);
  if (e != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_HTTP, "Failed to create HTTP server thread: %p{error}.", &e);
    return false;
  }
  return true;
}

void http_server_update() { http_server_action_update(); }

void http_server_destroy() {
  http_server_context &ctx = global_http_server_context;
  // Makes the call harmless when no base was created, and also a second time, since the struct is
  // cleared at the end.
  if (!ctx.base) return;
  event_base_loopbreak(ctx.base);
  qz_thread_join(ctx.thread, nullptr);
  // The listeners, the evhtp instance and the event all hang on the base, so they are released
  // before it.
  evhtp_unbind_socket(ctx.htp);
  evhtp_free(ctx.htp);
  event_free(ctx.reply_event);
  event_base_free(ctx.base);
  ctx = {};
}
