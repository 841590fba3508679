#pragma once
// URLs of the HTTP client: parsing into scheme, host, port and path, and
// percent-encoding of query values.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

enum : int32_t {
  QZURL_SCHEME_HTTP = 0,
  QZURL_SCHEME_HTTPS = 1,
};

struct qzurl_url {
  int32_t scheme;
  char *host;  // an IPv6 literal without its brackets
  int32_t port;
  char *path;
};

// On failure the record is left empty.
bool qzurl_url_parse(const char *text, qzurl_url *url);
void qzurl_url_cleanup(qzurl_url *url);
// 0, or ERROR_TRUNCATED when the text did not fit (what fits is kept).
error_code qzurl_url_encode(const char *text, char *buffer, size_t size);
// True when the text holds no CR, LF or other control byte that could end a
// request line or header early.
bool qzurl_text_is_safe(const char *text);
// Heap copies (small_free them); null when memory is short.
char *qzurl_strndup(const char *text, size_t length);
char *qzurl_strdup(const char *text);
