// The response side of the exchange engine: the resumable header parser,
// the header rules that choose the framing, and the chunk lines.

#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzurl/http_client.h"
#include "base/qzurl/qzurl_url.h"

namespace {

constexpr size_t TOKEN_MAX = 255;
// A response with more header lines than this is refused rather than kept.
constexpr uint32_t HEADERS_MAX = 128;
constexpr int CHUNK_LINE_MAX = 63;

enum : int {
  P_START = 0,
  P_MAJOR = 1,
  P_MINOR = 2,
  P_STATUS = 3,
  P_REASON = 4,
  P_LINE_END = 5,
  P_NAME = 6,
  P_VALUE = 7,
  P_DONE = 8,
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The index of the first CR, LF or (with `colon`) ':' in the limit bytes at
// p, else limit. Header lines are scanned 16 bytes a step.
size_t scan_line(const char *p, size_t limit, bool colon) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  const __m128i co = _mm_set1_epi8(colon ? ':' : '\r');
  for (; i + 16 <= limit; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf)), _mm_cmpeq_epi8(b, co));
    int mask = _mm_movemask_epi8(hit);
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < limit; i++)
    if (p[i] == '\r' || p[i] == '\n' || (colon && p[i] == ':')) return i;
  return limit;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

error_code syntax(const qzurl_http_response *r) {
  QZ_DEBUG(DEBUG_HTTP, "Syntax error in response (state %d).", r->parser_state);
  return ERROR_SYNTAX;
}

// Reads an unsigned decimal that must fill [p, end); false on anything else
// or a value above the limit.
bool read_decimal(const char *p, const char *end, uint64_t limit, uint64_t *out) {
  if (p == end) return false;
  uint64_t v = 0;
  for (; p < end; p++) {
    if (!is_digit(*p)) return false;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// "bytes=first-last/total" or with a space after "bytes".
bool read_content_range(const char *v, uint64_t *first, uint64_t *last, uint64_t *total) {
  if (strncmp(v, "bytes", 5) != 0 || (v[5] != '=' && v[5] != ' ')) return false;
  const char *a = v + 6, *dash = strchr(a, '-');
  if (!dash) return false;
  const char *slash = strchr(dash, '/');
  if (!slash) return false;
  const uint64_t max = UINT64_MAX;
  return read_decimal(a, dash, max, first) && read_decimal(dash + 1, slash, max, last) &&
         read_decimal(slash + 1, slash + strlen(slash), max, total);
}

// True when a comma-separated header value holds the token (any case).
bool has_token(const char *value, const char *token) {
  size_t n = strlen(token);
  for (const char *p = value; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char *start = p;
    while (*p && *p != ',') p++;
    const char *end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (static_cast<size_t>(end - start) == n && strncasecmp(start, token, n) == 0) return true;
  }
  return false;
}

// Where the header parser stands in the bytes of one call. Each step below
// reads from at, moves at past what it took and sets the next state; it
// returns ERROR_SUCCESS to go on, ERROR_TRY_AGAIN (with *consumed set) to wait
// for more bytes, and anything else to fail the parse.
struct header_cursor {
  const char *data;
  size_t length;
  size_t at;
  size_t *consumed;
};

error_code wait_for_more(header_cursor *c) {
  *c->consumed = c->at;
  return ERROR_TRY_AGAIN;
}

error_code parse_start(qzurl_http_response *r, header_cursor *c) {
  const char *p = c->data + c->at;
  size_t n = c->length - c->at;
  size_t k = n < 5 ? n : 5;
  if (memcmp(p, "HTTP/", k) != 0) return syntax(r);
  if (n < 5) return ERROR_TRY_AGAIN;
  QZ_TRACE(DEBUG_HTTP, "Found start of HTTP response.");
  c->at += 5;
  r->parser_state = P_MAJOR;
  return ERROR_SUCCESS;
}

// The major and minor version and the status code.
error_code parse_number(qzurl_http_response *r, header_cursor *c) {
  const char *p = c->data + c->at;
  size_t n = c->length - c->at;
  size_t i = 0;
  while (i < n && i <= 3 && is_digit(p[i])) i++;
  if (i == n) {
    *c->consumed = c->at;
    return i > 3 ? syntax(r) : ERROR_TRY_AGAIN;
  }
  char d = p[i];
  // Versions take up to three digits; the status code exactly three.
  bool ok = i >= 1 && i <= 3;
  if (r->parser_state == P_MAJOR) ok = ok && d == '.';
  if (r->parser_state == P_MINOR) ok = ok && d == ' ';
  if (r->parser_state == P_STATUS) ok = i == 3 && (d == ' ' || d == '\r' || d == '\n');
  if (!ok) return syntax(r);
  int v = 0;
  for (size_t j = 0; j < i; j++) v = v * 10 + (p[j] - '0');
  if (r->parser_state == P_MAJOR) {
    r->major = v;
    QZ_TRACE(DEBUG_HTTP, "Found major version %d.", v);
    r->parser_state = P_MINOR;
    c->at += i + 1;
  } else if (r->parser_state == P_MINOR) {
    r->minor = v;
    QZ_TRACE(DEBUG_HTTP, "Found minor version %d.", v);
    r->parser_state = P_STATUS;
    c->at += i + 1;
  } else {
    r->status = v;
    QZ_TRACE(DEBUG_HTTP, "Found status code %d.", v);
    // A status line may end right after the code: the reason is empty.
    c->at += d == ' ' ? i + 1 : i;
    r->parser_state = P_REASON;
  }
  return ERROR_SUCCESS;
}

// A header line's value joins the list under the name read before it. The
// record, its name and its value are one block, freed as one.
error_code add_header(qzurl_http_response *r, const char *p, size_t i) {
  if (i == 0) return syntax(r);
  if (++r->header_count > HEADERS_MAX) return syntax(r);
  const size_t name_length = r->header_name_length;
  auto *kv = static_cast<qzurl_http_kv *>(small_alloc(sizeof(qzurl_http_kv) + name_length + 1 + i + 1));
  if (!kv) return ERROR_OUT_OF_MEMORY;
  char *name = reinterpret_cast<char *>(kv + 1);
  char *value = name + name_length + 1;
  memcpy(name, r->header_name, name_length + 1);
  memcpy(value, p, i);
  value[i] = '\0';
  kv->flags = 0;
  kv->name = name;
  kv->value = value;
  dlist_push_back_i(&r->headers, kv);
  QZ_TRACE(DEBUG_HTTP, "Found header value: %s.", value);
  return ERROR_SUCCESS;
}

// The rest of a line: the status line's reason phrase or a header's value.
error_code parse_line_rest(qzurl_http_response *r, header_cursor *c) {
  const char *p = c->data + c->at;
  size_t n = c->length - c->at;
  if (r->parser_state == P_VALUE) {
    while (n > 0 && *p == ' ') {
      p++, n--, c->at++;
    }
  }
  size_t i = scan_line(p, n < TOKEN_MAX + 1 ? n : TOKEN_MAX + 1, false);
  if (i > TOKEN_MAX) return syntax(r);
  if (i == n) return wait_for_more(c);
  if (r->parser_state == P_REASON) {
    small_free(r->reason);
    r->reason = qzurl_strndup(p, i);
    if (!r->reason) return ERROR_OUT_OF_MEMORY;
    QZ_TRACE(DEBUG_HTTP, "Found reason phrase %s.", r->reason);
  } else {
    error_code err = add_header(r, p, i);
    if (err != ERROR_SUCCESS) return err;
  }
  r->newlines = p[i] == '\n' ? 1 : 0;
  c->at += p[i] == '\n' ? i + 1 : i;
  r->parser_state = P_LINE_END;
  return ERROR_SUCCESS;
}

// Line ends: one starts the next header, two end the head.
error_code parse_line_end(qzurl_http_response *r, header_cursor *c) {
  if (c->at == c->length) return wait_for_more(c);
  char ch = c->data[c->at];
  if (ch == '\r') {
    c->at++;
  } else if (ch == '\n') {
    c->at++;
    QZ_TRACE(DEBUG_HTTP, "Found newline (now %d).", r->newlines + 1);
    if (++r->newlines == 2) r->parser_state = P_DONE;
  } else if (r->newlines == 1) {
    r->parser_state = P_NAME;
  } else {
    return syntax(r);
  }
  return ERROR_SUCCESS;
}

error_code parse_name(qzurl_http_response *r, header_cursor *c) {
  const char *p = c->data + c->at;
  size_t n = c->length - c->at;
  size_t i = scan_line(p, n < TOKEN_MAX + 1 ? n : TOKEN_MAX + 1, true);
  if (i > TOKEN_MAX) return syntax(r);
  if (i == n) return wait_for_more(c);
  if (p[i] != ':' || i == 0) return syntax(r);
  // One buffer holds each name in turn until its value arrives.
  if (!r->header_name) r->header_name = static_cast<char *>(small_alloc(TOKEN_MAX + 1));
  if (!r->header_name) return ERROR_OUT_OF_MEMORY;
  memcpy(r->header_name, p, i);
  r->header_name[i] = '\0';
  r->header_name_length = static_cast<uint32_t>(i);
  QZ_TRACE(DEBUG_HTTP, "Found header name: %s.", r->header_name);
  c->at += i + 1;
  r->parser_state = P_VALUE;
  return ERROR_SUCCESS;
}

error_code parse_step(qzurl_http_response *r, header_cursor *c) {
  switch (r->parser_state) {
    case P_START:
      return parse_start(r, c);
    case P_MAJOR:
    case P_MINOR:
    case P_STATUS:
      return parse_number(r, c);
    case P_REASON:
    case P_VALUE:
      return parse_line_rest(r, c);
    case P_LINE_END:
      return parse_line_end(r, c);
    case P_NAME:
      return parse_name(r, c);
    default:
      return syntax(r);
  }
}

}  // namespace

error_code qzurl_http_parse_header(qzurl_http_response *r, const char *data, size_t length, size_t *consumed) {
  header_cursor c = {data, length, 0, consumed};
  *consumed = 0;
  while (r->parser_state != P_DONE) {
    error_code err = parse_step(r, &c);
    if (err != ERROR_SUCCESS) return err;
  }
  *consumed = c.at;
  QZ_TRACE(DEBUG_HTTP, "Done: HTTP/%d.%d, code %d (%s).", r->major, r->minor, r->status, r->reason);
  for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(&r->headers)); kv;
       kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv)))
    QZ_TRACE(DEBUG_HTTP, "  %s = %s.", kv->name, kv->value);
  return ERROR_SUCCESS;
}

error_code qzurl_http_client_response_examine_headers(qzurl_http_response *r, int method) {
  bool chunked = false, has_length = false, keep_alive = false;
  uint64_t length = 0;
  for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(&r->headers)); kv;
       kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv))) {
    // Each of the four has a length of its own, and most names have none of
    // them: the length picks the one comparison to make.
    const size_t name_length = strlen(kv->name);
    switch (name_length) {
      case 14:
        if (strcasecmp(kv->name, "Content-Length") != 0) break;
        if (!read_decimal(kv->value, kv->value + strlen(kv->value), INT64_MAX, &length)) return ERROR_SYNTAX;
        has_length = true;
        break;
      case 13:
        if (strcasecmp(kv->name, "Content-Range") != 0) break;
        if (!read_content_range(kv->value, &r->range_first, &r->range_last, &r->range_total)) return ERROR_SYNTAX;
        r->has_range = true;
        break;
      case 17:
        if (strcasecmp(kv->name, "Transfer-Encoding") != 0) break;
        if (strcasecmp(kv->value, "chunked") != 0) return ERROR_SYNTAX;
        chunked = true;
        break;
      case 10:
        if (strcasecmp(kv->name, "Connection") != 0) break;
        if (has_token(kv->value, "close")) r->close_after = true;
        if (has_token(kv->value, "keep-alive")) keep_alive = true;
        break;
      default:
        break;
    }
  }
  r->length = has_length ? static_cast<int64_t>(length) : 0;
  if (chunked) {
    // Both framings: the chunks decide, and the connection is not trusted after.
    r->framing = QZURL_HTTP_FRAMING_CHUNKED;
    r->length = 0;
    if (has_length) r->close_after = true;
  } else if (has_length) {
    r->framing = length ? QZURL_HTTP_FRAMING_FIXED : QZURL_HTTP_FRAMING_EMPTY;
  } else {
    r->framing = QZURL_HTTP_FRAMING_NONE;
  }
  if (r->major == 1 && r->minor == 0 && !keep_alive) r->close_after = true;
  bool bodiless = method == 1 /* HEAD */ || (r->status >= 100 && r->status < 200) || r->status == 204 ||
                  r->status == 304;
  if (bodiless) {
    r->framing = QZURL_HTTP_FRAMING_EMPTY;
  } else if (r->framing == QZURL_HTTP_FRAMING_NONE) {
    r->framing = QZURL_HTTP_FRAMING_UNTIL_CLOSE;
    r->close_after = true;
  }
  return ERROR_SUCCESS;
}

error_code qzurl_http_parse_chunk_size(const char *data, size_t length, size_t *consumed, int64_t *size) {
  *consumed = 0;
  size_t at = 0;
  while (at < length && (data[at] == '\r' || data[at] == '\n')) at++;
  *consumed = at;
  if (at == length) return ERROR_TRY_AGAIN;
  uint64_t v = 0;
  int digits = 0;
  bool cr = false;
  for (int i = 0; i < CHUNK_LINE_MAX && at + i < length; i++) {
    char c = data[at + i];
    if (c == '\n') {
      if (digits == 0) return ERROR_SYNTAX;
      *consumed = at + i + 1;
      *size = static_cast<int64_t>(v);
      return ERROR_SUCCESS;
    }
    if (c == '\r') {
      if (cr) return ERROR_SYNTAX;
      cr = true;
      continue;
    }
    int h = hex_value(c);
    // A digit after the CR, an extension, or a size beyond 63 bits.
    if (h < 0 || cr || v > (static_cast<uint64_t>(INT64_MAX) >> 4)) return ERROR_SYNTAX;
    v = (v << 4) | static_cast<uint64_t>(h);
    digits++;
  }
  return length - at >= static_cast<size_t>(CHUNK_LINE_MAX) ? ERROR_SYNTAX : ERROR_TRY_AGAIN;
}

error_code qzurl_http_parse_final_line(const char *data, size_t length, size_t *consumed) {
  *consumed = 0;
  if (length == 0) return ERROR_TRY_AGAIN;
  if (data[0] == '\n') {
    *consumed = 1;
    return ERROR_SUCCESS;
  }
  if (data[0] != '\r') return ERROR_SYNTAX;
  if (length == 1) return ERROR_TRY_AGAIN;
  if (data[1] != '\n') return ERROR_SYNTAX;
  *consumed = 2;
  return ERROR_SUCCESS;
}

void qzurl_http_response_free(qzurl_http_response *r) {
  if (!r) return;
  small_free(r->reason);
  small_free(r->header_name);
  while (auto *kv = static_cast<qzurl_http_kv *>(dlist_pop_front(&r->headers))) qzurl_http_kv_free(kv);
  data_sors_destroy(r->body);
  small_free(r);
}

const char *qzurl_http_response_header(const qzurl_http_response *r, const char *name) {
  for (auto *kv = static_cast<qzurl_http_kv *>(dlist_head(&r->headers)); kv;
       kv = static_cast<qzurl_http_kv *>(dlist_next_i(kv)))
    if (strcmp(kv->name, name) == 0) return kv->value;
  return nullptr;
}
