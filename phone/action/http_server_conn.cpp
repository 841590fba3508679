#include "phone/action/http_server_conn.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <evhtp/parser.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

namespace {

// A refused client gets its answer and a moment to finish sending: closing
// a socket with unread input would reset it and lose the answer.
constexpr int LINGER_MS = 2000;
constexpr int LINGER_MAX = 64;

struct lingerer {
  event *ev;
  int fd;
  timespec end;
};

event_base *base;
bufferevent_data_cb library_readcb;
connection_state *oldest, *newest;
int open_count;
int lingering;

void finish_lingering(lingerer *l) {
  event_free(l->ev);
  close(l->fd);
  small_free(l);
  lingering--;
}

void linger_readable(evutil_socket_t fd, short what, void *arg) {
  auto *l = static_cast<lingerer *>(arg);
  if (what & EV_READ) {
    char scrap[4096];
    ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left_ms = (l->end.tv_sec - now.tv_sec) * 1000 + (l->end.tv_nsec - now.tv_nsec) / 1000000;
    if ((n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) && left_ms > 0) {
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
  send(sock, text, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(sock, SHUT_WR);
  if (lingering >= LINGER_MAX) return;
  auto *l = static_cast<lingerer *>(small_alloc(sizeof(lingerer)));
  if (!l) return;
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
  evhtp_hooks_t *hooks = evhtp_connection_get_hooks(conn);
  return hooks ? static_cast<connection_state *>(hooks->on_headers_arg) : nullptr;
}

// Every read passes here first: the first bytes of a head start its clock.
void watching_readcb(bufferevent *bev, void *arg) {
  auto *conn = static_cast<evhtp_connection_t *>(arg);
  connection_state *state = state_of(conn);
  if (state && !state->head_timing && (!conn->request || conn->request != state->headed)) {
    if (!conn->request) state->headed = nullptr;
    timeval deadline = {HTTP_HEAD_DEADLINE_SECS, 0};
    if (event_add(state->head_timer, &deadline) == 0) state->head_timing = true;
  }
  library_readcb(bev, arg);
}

void head_expired(evutil_socket_t, short, void *arg) {
  auto *state = static_cast<connection_state *>(arg);
  state->head_timing = false;
  QZ_WARN(DEBUG_HTTP, "Closed a connection whose request head took more than %d s.", HTTP_HEAD_DEADLINE_SECS);
  reply_and_linger(state->conn->sock, "408 Request Timeout");
  evhtp_connection_free(state->conn);
}

// Waiting for its next request, not in the middle of one.
bool idle(const connection_state *state) { return state->conn->request == nullptr; }

bool make_room() {
  if (open_count < HTTP_CONNECTION_CAP) return true;
  for (connection_state *s = oldest; s; s = s->newer) {
    if (!idle(s)) continue;
    QZ_INFO(DEBUG_HTTP, "Connection limit (%d) reached: closed the oldest idle connection.", HTTP_CONNECTION_CAP);
    evhtp_connection_free(s->conn);
    return true;
  }
  return false;
}

void local_address(int sock, connection_state *state) {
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

connection_state *http_conn_open(evhtp_connection_t *conn, event_base *event_base) {
  base = event_base;
  if (!make_room()) {
    QZ_WARN(DEBUG_HTTP, "Connection limit (%d) reached and none idle: refused a connection.", HTTP_CONNECTION_CAP);
    reply_and_linger(conn->sock, "503 Service Unavailable");
    return nullptr;
  }
  auto *state = static_cast<connection_state *>(small_alloc(sizeof(connection_state)));
  if (!state) return nullptr;
  *state = {};
  state->conn = conn;
  state->head_timer = evtimer_new(base, head_expired, state);
  if (!state->head_timer) {
    small_free(state);
    return nullptr;
  }
  local_address(conn->sock, state);
  bufferevent_data_cb writecb = nullptr;
  bufferevent_event_cb eventcb = nullptr;
  void *arg = nullptr;
  bufferevent_getcb(conn->bev, &library_readcb, &writecb, &eventcb, &arg);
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
  if (parser && htparser_get_error(parser) == htparse_error_too_big) {
    // The parser holds at most a few kilobytes of a line.
    QZ_WARN(DEBUG_HTTP, "Refused a request whose %s is too long.", state->path_seen ? "header" : "target");
    reply_and_linger(state->conn->sock,
                     state->path_seen ? "431 Request Header Fields Too Large" : "414 URI Too Long");
  }
  (state->older ? state->older->newer : oldest) = state->newer;
  (state->newer ? state->newer->older : newest) = state->older;
  open_count--;
  event_free(state->head_timer);
  small_free(state);
}

void http_conn_path_complete(connection_state *state) { state->path_seen = true; }

void http_conn_head_complete(connection_state *state, evhtp_request_t *request) {
  if (state->head_timing) event_del(state->head_timer);
  state->head_timing = false;
  state->headed = request;
  state->path_seen = false;
}
