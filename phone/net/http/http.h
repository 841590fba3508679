#pragma once
// The phone's HTTP helpers: one HTTP or HTTPS request at a time on the
// phone loop, started by a call that returns at once and polled by the
// controllers. Starting a request abandons the one before it.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"

struct proxy_settings;

enum : int {
  HTTP_STATUS_IN_PROGRESS = 0,
  HTTP_STATUS_COMPLETED = 1,
  HTTP_STATUS_FAILED = 2,
};

// Answers true to go on with the next chunk.
typedef bool (*http_chunk_callback)(size_t chunk_length, int64_t content_length);
typedef void (*http_progress_callback)(int percent);

bool http_create();
void http_destroy();
void http_request_cancel();

bool http_get(const qz_sock_addr *address, bool through_tunnel, const char *path, void *buffer, size_t size);
// Bytes offset .. offset + length - 1 of the resource.
bool http_partial_get(const qz_sock_addr *address, bool through_tunnel, const char *path, int64_t offset,
                      void *buffer, size_t length);
// host_name (may be null) is the TLS server name and the Host header.
bool https_get(const qz_sock_addr *address, const char *host_name, bool through_tunnel, const char *path,
               void *buffer, size_t size);
// proxy: absent or of type none.
bool https_post(const qz_sock_addr *address, const proxy_settings *proxy, const char *path, const void *body,
                size_t body_size, void *buffer, size_t size);
bool http_get_with_callback(const qz_sock_addr *address, bool through_tunnel, const char *path, void *chunk_buffer,
                            size_t chunk_length, http_chunk_callback callback);

int http_request_get_status();
int http_request_get_error();
const char *http_request_get_error_str(int code);
int http_request_get_progress();
int64_t http_response_get_content_length();
int64_t http_response_get_content_range();
// The body bytes that arrived in the buffer (0 unless completed); unlike
// the content length, also right for a chunked body.
int64_t http_response_get_received();
// In a chunk callback: whether the server framed the body with a
// Content-Length, so that the length the callback gets is the whole body's.
bool http_response_length_announced();
void http_set_progress_callback(http_progress_callback callback);
