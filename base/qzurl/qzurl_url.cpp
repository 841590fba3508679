/*
 * Splits an http or https URL into a qzurl_url record whose host and path are heap copies, and
 * percent-encodes query values into a caller's buffer. The parser lets a regular expression cut
 * the text into scheme, authority and path, then takes the authority apart by hand, since a
 * bracketed IPv6 host holds colons of its own. A successful parse gives the caller strings that
 * qzurl_url_cleanup must release; a refused one leaves both pointers null.
 */
#include "base/qzurl/qzurl_url.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/regex/sregex.h"

namespace {

char *copy_range(const char *start, const char *end) { return qzurl_strndup(start, static_cast<size_t>(end - start)); }

// Digits only, 1 to 65535; an empty port keeps the scheme's default.
bool read_port(const char *start, const char *end, int32_t *port) {
  if (start == end) return true;
  // Five characters at most keep the value at or below 99999, so the sum cannot overflow before
  // the range check.
  if (end - start > 5) return false;
  int32_t value = 0;
  for (const char *p = start; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

char *qzurl_strndup(const char *text, size_t n) {
  char *out = static_cast<char *>(small_alloc(n + 1));
  if (!out) return nullptr;
  memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

char *qzurl_strdup(const char *text) { return qzurl_strndup(text, strlen(text)); }

bool qzurl_text_is_safe(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; p++)
    if (*p < 0x20 || *p == 0x7f) return false;
  return true;
}

bool qzurl_url_parse(const char *text, qzurl_url *url) {
  memset(url, 0, sizeof(*url));
  if (!text) return false;
  const char *error = nullptr;
  sregex_prog *re = sregex_compile("(http|https)://([^/]+)((?:/.*)?)", 0, &error);
  QZ_ASSERT(re != nullptr);
  sregex_match_result m;
  bool matched = sregex_match(re, text, &m, 0) && m.sub[0].start == text;
  sregex_free(re);
  // The whole text must be the URL, and nothing in it may break a request line.
  if (!matched || *m.sub[0].end != '\0' || !qzurl_text_is_safe(text) || strchr(text, ' ')) return false;
  // The last letter of the scheme tells the two apart: "https" ends in s, "http" in p.
  url->scheme = m.sub[1].end[-1] == 's' ? QZURL_SCHEME_HTTPS : QZURL_SCHEME_HTTP;
  url->port = url->scheme == QZURL_SCHEME_HTTPS ? 443 : 80;
  const char *a = m.sub[2].start, *a_end = m.sub[2].end;
  if (memchr(a, '@', static_cast<size_t>(a_end - a))) return false;
  const char *host = a, *host_end, *after;
  if (*a == '[') {
    const char *close = static_cast<const char *>(memchr(a, ']', static_cast<size_t>(a_end - a)));
    if (!close || close == a + 1) return false;
    host = a + 1;
    host_end = close;
    after = close + 1;
    if (after != a_end && *after != ':') return false;
  } else {
    const char *colon = static_cast<const char *>(memchr(a, ':', static_cast<size_t>(a_end - a)));
    host_end = colon ? colon : a_end;
    after = host_end;
    if (host_end == host) return false;
  }
  // Here `after` is at a_end or on the colon. For "host:" the range behind the colon is empty and
  // the default port stays.
  if (after < a_end && !read_port(after + 1, a_end, &url->port)) return false;
  url->host = copy_range(host, host_end);
  const char *path = m.sub[3].start, *path_end = m.sub[3].end;
  url->path = (path && path != path_end) ? copy_range(path, path_end) : qzurl_strdup("/");
  // One copy may have succeeded, so the record is released before failure is reported.
  if (!url->host || !url->path) {
    qzurl_url_cleanup(url);
    return false;
  }
  return true;
}

void qzurl_url_cleanup(qzurl_url *url) {
  small_free(url->host);
  small_free(url->path);
  memset(url, 0, sizeof(*url));
}

error_code qzurl_url_encode(const char *text, char *buffer, size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  if (!buffer || size == 0) return ERROR_TRUNCATED;
  size_t at = 0;
  error_code result = ERROR_SUCCESS;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; p++) {
    unsigned char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_';
    size_t need = plain ? 1 : 3;
    // One byte is held back for the NUL, and an escape goes in whole or not at all: "a/" with size
    // 4 stops at 1 + 3 > 3 and keeps "a".
    if (at + need > size - 1) {
      result = ERROR_TRUNCATED;
      break;
    }
    if (plain) {
      buffer[at++] = static_cast<char>(c);
    } else {
      buffer[at++] = '%';
      buffer[at++] = hex[c >> 4];
      buffer[at++] = hex[c & 15];
    }
  }
  buffer[at] = '\0';
  return result;
}
