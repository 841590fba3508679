#include "phone/action/http_server_site.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// Host and port of an authority ("host", "host:port", "[v6]:port"); false
// when it is malformed or names a user.
bool split_authority(const char *text, size_t length, const char **host, size_t *host_length, int *port) {
  if (memchr(text, '@', length)) return false;
  const char *end = text + length;
  const char *colon = nullptr;
  if (length && text[0] == '[') {
    const char *close = static_cast<const char *>(memchr(text, ']', length));
    if (!close) return false;
    *host = text + 1;
    *host_length = static_cast<size_t>(close - text - 1);
    if (close + 1 != end && close[1] != ':') return false;
    colon = close + 1 != end ? close + 1 : nullptr;
  } else {
    colon = static_cast<const char *>(memchr(text, ':', length));
    *host = text;
    *host_length = colon ? static_cast<size_t>(colon - text) : length;
  }
  if (!colon) return *host_length > 0;
  if (colon + 1 == end || end - colon > 6) return false;
  int value = 0;
  for (const char *p = colon + 1; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  *port = value;
  return *host_length > 0 && value > 0 && value < 65536;
}

// localhost, or the address the connection reached (an IPv4 address mapped
// into IPv6 also by its IPv4 form).
bool host_is_local(const http_site *site, const char *host, size_t n) {
  if (n == 9 && strncasecmp(host, "localhost", 9) == 0) return true;
  const char *text = site->local_address;
  if (!text || !text[0]) return false;
  const char *mapped = strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
  return (strlen(text) == n && strncasecmp(host, text, n) == 0) ||
         (strlen(mapped) == n && strncasecmp(host, mapped, n) == 0);
}

// A Host header names localhost or the address the connection reached; its
// port is not checked.
bool host_allowed(const http_site *site, const char *header) {
  if (!header) return true;
  const char *host = nullptr;
  size_t n = 0;
  int port = 0;
  return split_authority(header, strlen(header), &host, &n, &port) && host_is_local(site, host, n);
}

bool origin_listed(const http_site *site, const char *origin, size_t n) {
  for (const char *p = site->allowed_origins ? site->allowed_origins : ""; *p;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len == n && n && memcmp(p, origin, n) == 0) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}

// A Referer names a page of the API itself, or of an allowed origin.
bool referer_allowed(const http_site *site, const char *referer) {
  const char *scheme_end = strstr(referer, "://");
  if (!scheme_end) return false;
  const char *authority = scheme_end + 3;
  size_t authority_length = strcspn(authority, "/?#");
  if (origin_listed(site, referer, static_cast<size_t>(authority + authority_length - referer))) return true;
  if (scheme_end - referer != 4 || strncasecmp(referer, "http", 4) != 0) return false;
  const char *host = nullptr;
  size_t n = 0;
  int port = 80;
  return split_authority(authority, authority_length, &host, &n, &port) && host_is_local(site, host, n) &&
         port == site->local_port;
}

}  // namespace

const char *http_site_refusal(const http_site *site, const char *host, const char *origin, const char *referer,
                              const char *fetch_site) {
  if (!host_allowed(site, host)) return "host not allowed";
  bool listed_origin = origin && origin_listed(site, origin, strlen(origin));
  if (origin && !listed_origin) return "origin not allowed";
  if (referer && !referer_allowed(site, referer)) return "referred by another site";
  // A cross-origin call from an allowed origin says so with its Origin;
  // anything else a browser marks as another site's is refused.
  if (fetch_site && strcasecmp(fetch_site, "none") != 0 && strcasecmp(fetch_site, "same-origin") != 0 &&
      !listed_origin) {
    return "sent for another site";
  }
  return nullptr;
}
