#pragma once
// The connections of the local API's HTTP server, on the "HTTP Server"
// thread: at most HTTP_CONNECTION_CAP open at once, each request head
// complete within HTTP_HEAD_DEADLINE_SECS of its first byte, and the
// refusals made outside the HTTP library (a head or line too long for its
// parser, no room, no head in time) answered before the socket closes.

#include <event2/event.h>
#include <evhtp.h>
#include <netinet/in.h>

#include <cstddef>

constexpr int HTTP_CONNECTION_CAP = 256;
constexpr int HTTP_HEAD_DEADLINE_SECS = 10;

// Per connection: what the header checks decided for its current request,
// and where its head stands.
struct connection_state {
  size_t limit;
  size_t received;
  int check;
  // The address and port the connection reached: read once, not per request.
  char local[INET6_ADDRSTRLEN];
  int local_port;
  evhtp_connection_t *conn;
  connection_state *older, *newer;
  event *head_timer;
  bool head_timing;
  // The request whose head is complete; another (or none) is still coming.
  evhtp_request_t *headed;
  // The current request's line is complete (a later error is a header's).
  bool path_seen;
};

// A new connection: its state (reading it through the head watch), or null
// when there is no room even after closing the oldest idle connection; the
// caller then refuses it (a 503 is already on its way).
connection_state *http_conn_open(evhtp_connection_t *conn, event_base *base);
// The connection is being freed: answers a line or header too long for the
// parser, then forgets the state and frees it.
void http_conn_close(connection_state *state);
// The request's line, or its whole head, has arrived.
void http_conn_path_complete(connection_state *state);
void http_conn_head_complete(connection_state *state, evhtp_request_t *request);
