#pragma once
// The local API's HTTP front on its own thread, "HTTP Server". Every call
// into the HTTP library happens on that thread; other threads hand replies
// over with http_server_post_reply.

#include <evhtp.h>

#include <cstddef>
#include <cstdint>

// One request while it is handed between the threads. Only the HTTP thread
// reads or writes it; `gone` is set when the library freed the request.
struct http_link {
  evhtp_request_t *request;
  bool gone;
};

constexpr size_t HTTP_REPLY_HEADERS = 6;
constexpr size_t HTTP_HEADER_VALUE_SIZE = 320;

struct http_reply_header {
  const char *name;  // static text
  char value[HTTP_HEADER_VALUE_SIZE];
};

// A finished reply; the HTTP thread frees its body (or null): a block of the
// block cache of body_size bytes, which goes back to the cache for the next
// reply, or a small_alloc block when body_size is 0.
struct http_reply {
  http_reply *next;
  http_link *link;
  int status;
  size_t header_count;
  http_reply_header headers[HTTP_REPLY_HEADERS];
  char *body;
  size_t body_length;
  size_t body_size;
};

bool http_server_create();
int http_server_set_handler(const char *path, evhtp_callback_cb callback, void *user);
void http_server_update();
void http_server_destroy();

// HTTP thread: ties a paused request to a link that outlives it.
http_link *http_server_link(evhtp_request_t *request);
// Any thread: queues the reply for the HTTP thread, which sends it, resumes
// the request and frees the reply and its link.
void http_server_post_reply(http_reply *reply);
bool http_reply_add_header(http_reply *reply, const char *name, const char *value);
// Frees a body as a reply holds it.
void http_body_free(char *body, size_t size);
// HTTP thread: sends an empty reply at once.
void http_server_send_empty(evhtp_request_t *request, int status);
// The allowed Origin of the request (null when it carries none).
const char *http_server_request_origin(evhtp_request_t *request);

// The peer, the body and the refusals the header checks decided on.
const sockaddr *http_server_peer(evhtp_request_t *request);
enum : int { HTTP_CHECK_OK = 0, HTTP_CHECK_FORBIDDEN = 403, HTTP_CHECK_TOO_LARGE = 413 };
int http_server_request_check(evhtp_request_t *request);

// Body limits, checked before anything is buffered.
constexpr size_t HTTP_ACTION_BODY_MAX = 65535;
constexpr size_t HTTP_LOG_UPLOAD_BODY_MAX = 99999999;
// Requests waiting for "main_thread" beyond this are answered 503.
constexpr int HTTP_QUEUE_CAP = 256;

// Routes of their own files.
bool http_server_action_create();
void http_server_action_update();
void http_server_resources_handler(evhtp_request_t *request, void *user);
void http_server_log_upload_handler(evhtp_request_t *request, void *user);
// Whether an Accept-Encoding header admits gzip (q=0 refuses it).
bool http_accepts_gzip(const char *accept_encoding);
