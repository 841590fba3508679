/*
 * Follows each client connection through the head, body and answering phases of its requests, and
 * drops clients that are too slow or too many. http_conn_open lists the connection and puts a
 * callback in front of the library's read callback to notice when a new head begins; the other
 * http_conn functions then move the phase on as parsing proceeds. One timer per connection
 * enforces the deadline of the current phase. Refusals are written straight to the socket, which a
 * copy keeps open briefly. The list and counters have no lock, so everything must run on the event
 * loop's thread.
 */
#include "phone/action/http_server_conn.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <evhtp/parser.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

namespace {

// A refused client gets its answer and a moment to finish sending: closing
// a socket with unread input would reset it and lose the answer.
constexpr int LINGER_MS = 2000;
// Each lingering client costs a descriptor and a record. Beyond this number a refused client still
// gets its answer, but no time to finish sending.
constexpr int LINGER_MAX = 64;

// Owns its event and its copy of the socket. The end is a fixed moment, so a client that keeps
// sending can't extend it.
struct lingerer {
  event *ev;
  int fd;
  timespec end;
};

event_base *base;
// One slot for all connections, rewritten at each open, so it relies on the library using the same
// read callback for each of them.
bufferevent_data_cb library_readcb;
// Linked in order of opening; make_room depends on this to find the oldest first.
connection_state *oldest, *newest;
int open_count;
int lingering;

void finish_lingering(lingerer *l) {
  // The event goes before the descriptor is closed, since libevent must not watch a closed one.
  event_free(l->ev);
  close(l->fd);
  small_free(l);
  lingering--;
}

void linger_readable(evutil_socket_t fd, short what, void *arg) {
  auto *l = static_cast<lingerer *>(arg);
  // A timeout arrives without EV_READ and ends the lingering. Input is read only to be thrown
  // away, and a read of 0 means the client has finished.
  if (what & EV_READ) {
    char scrap[4096];
    ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left_ms = (l->end.tv_sec - now.tv_sec) * 1000 + (l->end.tv_nsec - now.tv_nsec) / 1000000;
    if ((n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) && left_ms > 0) {
      // The event fires once, so it is added again with only the time that remains: data 1.5 s
      // into the 2 s leaves 500 ms, or {0, 500000}.
      timeval left = {left_ms / 1000, static_cast<suseconds_t>(left_ms % 1000 * 1000)};
      event_add(l->ev, &left);
      return;
    }
  }
  finish_lingering(l);
}

// Answers with an empty reply of this status, then lets the client finish
// sending on a copy of the socket that outlives the connection.
void reply_and_linger(int sock, const char *status) {
  char text[160];
  int n = snprintf(text, sizeof text, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  // MSG_NOSIGNAL turns a vanished client into an error instead of a signal, and MSG_DONTWAIT keeps
  // the event loop from blocking. The answer is a best effort, so the result isn't checked.
  send(sock, text, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(sock, SHUT_WR);
  if (lingering >= LINGER_MAX) return;
  auto *l = static_cast<lingerer *>(small_alloc(sizeof(lingerer)));
  if (!l) return;
  // The duplicate keeps the socket open after the connection closes its own descriptor.
  l->fd = fcntl(sock, F_DUPFD_CLOEXEC, 0);
  l->ev = l->fd >= 0 ? event_new(base, l->fd, EV_READ, linger_readable, l) : nullptr;
  if (!l->ev) {
    if (l->fd >= 0) close(l->fd);
    small_free(l);
    return;
  }
  clock_gettime(CLOCK_MONOTONIC, &l->end);
  l->end.tv_sec += LINGER_MS / 1000;
  lingering++;
  timeval left = {LINGER_MS / 1000, 0};
  event_add(l->ev, &left);
}

connection_state *state_of(evhtp_connection_t *conn) {
  // The state is found as the argument of the connection's headers hook, so that hook must carry
  // it. Null means the connection isn't tracked.
  evhtp_hooks_t *hooks = evhtp_connection_get_hooks(conn);
  return hooks ? static_cast<connection_state *>(hooks->on_headers_arg) : nullptr;
}

timespec now_mono() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long ms_since(const timespec &then, const timespec &now) {
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 = 200
  // ms.
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

void set_phase_clock(connection_state *state, long ms) {
  // Setting it again replaces the time still running. For 2500 ms the timeval is {2, 500000}.
  timeval left = {ms / 1000, static_cast<suseconds_t>(ms % 1000 * 1000)};
  state->phase_timing = event_add(state->phase_timer, &left) == 0;
}

void stop_phase_clock(connection_state *state) {
  if (state->phase_timing) event_del(state->phase_timer);
  state->phase_timing = false;
}

// Every read passes here first: the first bytes of a head start its clock.
void watching_readcb(bufferevent *bev, void *arg) {
  auto *conn = static_cast<evhtp_connection_t *>(arg);
  connection_state *state = state_of(conn);
  if (state) {
    // A new head begins only outside the head and body phases, and not while the request whose
    // head was last completed is still there: bytes that arrive during its answer start no clock.
    if (state->phase != HTTP_PHASE_HEAD && state->phase != HTTP_PHASE_BODY &&
        (!conn->request || conn->request != state->headed)) {
      // Forgotten once the request is gone, because a later request could be allocated at the same
      // address and be taken for the old one.
      if (!conn->request) state->headed = nullptr;
      state->phase = HTTP_PHASE_HEAD;
      state->request_start = now_mono();
      state->request_bytes = 0;
      set_phase_clock(state, HTTP_HEAD_DEADLINE_SECS * 1000L);
    }
    // Counted before the library's callback, which consumes the input.
    state->request_bytes += evbuffer_get_length(bufferevent_get_input(bev));
  }
  library_readcb(bev, arg);
}

// How long the body may have taken by now: a grace, then as long as its
// bytes take at the minimum rate.
long body_allowed_ms(const connection_state *state) {
  // With HTTP_BODY_MIN_RATE bytes received, the body has one second on top of the grace.
  return HTTP_BODY_GRACE_SECS * 1000L + static_cast<long>(state->body_bytes * 1000 / HTTP_BODY_MIN_RATE);
}

// Reads don't move the body's clock. It first runs for the grace alone, and on expiry the
// allowance is worked out again from the bytes received; if time is left, the clock is set for the
// rest. A head gets no such extension.
void phase_expired(evutil_socket_t, short, void *arg) {
  auto *state = static_cast<connection_state *>(arg);
  state->phase_timing = false;
  if (state->phase == HTTP_PHASE_BODY) {
    long left = body_allowed_ms(state) - ms_since(state->body_start, now_mono());
    if (left > 0) {
      set_phase_clock(state, left);
      return;
    }
    QZ_WARN(DEBUG_HTTP, "Closed a connection whose request body came slower than %zu bytes a second.",
            HTTP_BODY_MIN_RATE);
  } else {
    QZ_WARN(DEBUG_HTTP, "Closed a connection whose request head took more than %d s.", HTTP_HEAD_DEADLINE_SECS);
  }
  // The answer must go out before the connection is freed, while its socket is still open to be
  // copied.
  reply_and_linger(state->conn->sock, "408 Request Timeout");
  evhtp_connection_free(state->conn);
}

// Sending a request: its head or its body is still to come.
bool receiving(const connection_state *state) {
  return state->phase == HTTP_PHASE_HEAD || state->phase == HTTP_PHASE_BODY;
}

// Waiting for its next request, not in the middle of one.
bool idle(const connection_state *state) { return state->conn->request == nullptr && !receiving(state); }

// How slowly the connection sends its request: milliseconds a byte.
double slowness(const connection_state *state, const timespec &now) {
  // The added 1 avoids a division by zero before any byte is counted. After 5000 ms, 99 bytes give
  // 50 ms a byte and 999 bytes give 5.
  return static_cast<double>(ms_since(state->request_start, now)) / static_cast<double>(state->request_bytes + 1);
}

// At the cap, the oldest idle connection goes; failing that the one slowest
// to send its request, so that a flood of slow senders never shuts out a
// client that sends a whole request at once.
bool make_room() {
  if (open_count < HTTP_CONNECTION_CAP) return true;
  for (connection_state *s = oldest; s; s = s->newer) {
    if (!idle(s)) continue;
    QZ_INFO(DEBUG_HTTP, "Connection limit (%d) reached: closed the oldest idle connection.", HTTP_CONNECTION_CAP);
    evhtp_connection_free(s->conn);
    // Returns right after the free, since s can't be used to continue the walk.
    return true;
  }
  timespec now = now_mono();
  connection_state *slowest = nullptr;
  double worst = 0;
  for (connection_state *s = oldest; s; s = s->newer) {
    // Connections being answered are left alone. If all of them are, nothing is closed and
    // http_conn_open refuses the newcomer.
    if (!receiving(s)) continue;
    double slow = slowness(s, now);
    if (!slowest || slow > worst) {
      slowest = s;
      worst = slow;
    }
  }
  if (!slowest) return false;
  QZ_INFO(DEBUG_HTTP, "Connection limit (%d) reached: closed the connection slowest to send its request.",
          HTTP_CONNECTION_CAP);
  reply_and_linger(slowest->conn->sock, "408 Request Timeout");
  evhtp_connection_free(slowest->conn);
  return true;
}

void local_address(int sock, connection_state *state) {
  // An empty string stands for an address that couldn't be read, so callers always find terminated
  // text.
  state->local[0] = 0;
  sockaddr_storage local;
  socklen_t len = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) != 0) return;
  const void *raw = nullptr;
  if (local.ss_family == AF_INET6) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&local);
    raw = &v6->sin6_addr;
    state->local_port = ntohs(v6->sin6_port);
  } else {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&local);
    raw = &v4->sin_addr;
    state->local_port = ntohs(v4->sin_port);
  }
  if (!inet_ntop(local.ss_family, raw, state->local, sizeof state->local)) state->local[0] = 0;
}

}  // namespace

// Returns null when the connection is refused or memory runs out; it is then neither listed nor
// counted.
connection_state *http_conn_open(evhtp_connection_t *conn, event_base *event_base) {
  base = event_base;
  if (!make_room()) {
    QZ_WARN(DEBUG_HTTP, "Connection limit (%d) reached and every connection is being answered: refused a "
            "connection.", HTTP_CONNECTION_CAP);
    reply_and_linger(conn->sock, "503 Service Unavailable");
    return nullptr;
  }
  auto *state = static_cast<connection_state *>(small_alloc(sizeof(connection_state)));
  if (!state) return nullptr;
  *state = {};
  state->conn = conn;
  state->request_start = now_mono();
  state->phase_timer = evtimer_new(base, phase_expired, state);
  if (!state->phase_timer) {
    small_free(state);
    return nullptr;
  }
  local_address(conn->sock, state);
  bufferevent_data_cb writecb = nullptr;
  bufferevent_event_cb eventcb = nullptr;
  void *arg = nullptr;
  bufferevent_getcb(conn->bev, &library_readcb, &writecb, &eventcb, &arg);
  // Only the read callback changes. The argument stays the library's own, which watching_readcb
  // uses as the connection.
  bufferevent_setcb(conn->bev, watching_readcb, writecb, eventcb, arg);
  state->older = newest;
  if (newest)
    newest->newer = state;
  else
    oldest = state;
  newest = state;
  open_count++;
  return state;
}

void http_conn_close(connection_state *state) {
  htparser *parser = state->conn->parser;
  // path_seen tells which part was too long: before the path is complete it is the target,
  // answered 414, and afterwards a header, answered 431.
  if (parser && htparser_get_error(parser) == htparse_error_too_big) {
    // The parser holds at most a few kilobytes of a line.
    QZ_WARN(DEBUG_HTTP, "Refused a request whose %s is too long.", state->path_seen ? "header" : "target");
    reply_and_linger(state->conn->sock,
                     state->path_seen ? "431 Request Header Fields Too Large" : "414 URI Too Long");
  }
  (state->older ? state->older->newer : oldest) = state->newer;
  (state->newer ? state->newer->older : newest) = state->older;
  open_count--;
  // event_free also cancels a pending timeout, so phase_expired can't run on the freed state.
  event_free(state->phase_timer);
  small_free(state);
}

void http_conn_path_complete(connection_state *state) { state->path_seen = true; }

void http_conn_head_complete(connection_state *state, evhtp_request_t *request) {
  stop_phase_clock(state);
  // Marks this request as already headed, so watching_readcb doesn't take its later bytes for a
  // new head. path_seen is reset for the next request on the same connection.
  state->headed = request;
  state->path_seen = false;
  const char *encoding = evhtp_header_find(request->headers_in, "Transfer-Encoding");
  state->body_chunked = encoding && strcasestr(encoding, "chunked");
  // A chunked body has no length known ahead, so its end has to be reported through
  // http_conn_body_complete.
  state->body_length = state->body_chunked ? 0 : htparser_get_content_length(state->conn->parser);
  state->body_bytes = 0;
  // Either length means there is no body to wait for, so no clock is started.
  if (!state->body_chunked && (state->body_length == 0 || state->body_length == UINT64_MAX)) {
    state->phase = HTTP_PHASE_ANSWERING;
    return;
  }
  state->phase = HTTP_PHASE_BODY;
  state->body_start = now_mono();
  set_phase_clock(state, body_allowed_ms(state));
}

void http_conn_body_read(connection_state *state, size_t n) {
  state->body_bytes += n;
  // With a length of 1000, reads of 600 and 400 bytes complete the body on the second one.
  if (!state->body_chunked && state->body_bytes >= state->body_length) http_conn_body_complete(state);
}

void http_conn_body_complete(connection_state *state) {
  // Makes a repeated call harmless, such as a report of the end after the byte count has already
  // reached it.
  if (state->phase != HTTP_PHASE_BODY) return;
  stop_phase_clock(state);
  state->phase = HTTP_PHASE_ANSWERING;
}

void http_conn_refuse(connection_state *state, const char *status) {
  // Stopping the clock prevents a 408 after this answer, and the new phase keeps make_room from
  // choosing the connection as a slow sender. The connection itself isn't freed here.
  stop_phase_clock(state);
  state->phase = HTTP_PHASE_ANSWERING;
  reply_and_linger(state->conn->sock, status);
}
