#pragma once
// The connections of the local API's HTTP server, on the "HTTP Server"
// thread: at most HTTP_CONNECTION_CAP open at once, each request head
// complete within HTTP_HEAD_DEADLINE_SECS of its first byte, each body
// arriving at HTTP_BODY_MIN_RATE after a grace of HTTP_BODY_GRACE_SECS, and
// the refusals made outside the HTTP library (a head or line too long for
// its parser, a body too large, no room, no head or body in time) answered
// before the socket closes.

#include <event2/event.h>
#include <evhtp.h>
#include <netinet/in.h>

#include <cstddef>

constexpr int HTTP_CONNECTION_CAP = 256;
constexpr int HTTP_HEAD_DEADLINE_SECS = 10;
constexpr int HTTP_BODY_GRACE_SECS = 10;
constexpr size_t HTTP_BODY_MIN_RATE = 64 * 1024;  // bytes a second

// Where a connection's current request stands.
enum http_conn_phase { HTTP_PHASE_IDLE, HTTP_PHASE_HEAD, HTTP_PHASE_BODY, HTTP_PHASE_ANSWERING };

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
  // One clock for the phase: the head's deadline, then the body's.
  event *phase_timer;
  bool phase_timing;
  http_conn_phase phase;
  // The current request's first byte, and its bytes (head and body) so far:
  // what ranks connections by how slowly they send.
  timespec request_start;
  size_t request_bytes;
  // The body: when its head ended, how much has come and how much will.
  timespec body_start;
  size_t body_bytes;
  size_t body_length;
  bool body_chunked;
  // The request whose head is complete; another (or none) is still coming.
  evhtp_request_t *headed;
  // The current request's line is complete (a later error is a header's).
  bool path_seen;
};

// A new connection: its state (reading it through the head watch), or null
// when there is no room even after closing the oldest idle connection or
// else the one slowest to send its request; the caller then refuses it (a
// 503 is already on its way).
connection_state *http_conn_open(evhtp_connection_t *conn, event_base *base);
// The connection is being freed: answers a line or header too long for the
// parser, then forgets the state and frees it.
void http_conn_close(connection_state *state);
// The request's line, or its whole head, has arrived.
void http_conn_path_complete(connection_state *state);
// A head is complete; its body (if any) is to come on the body's clock.
void http_conn_head_complete(connection_state *state, evhtp_request_t *request);
// Body bytes arrived: counted; the last of them ends the body's clock.
void http_conn_body_read(connection_state *state, size_t n);
void http_conn_body_complete(connection_state *state);
// Answers the status at once and closes the connection (from a hook of the
// HTTP library, which frees the connection once the hook returns an error).
void http_conn_refuse(connection_state *state, const char *status);
