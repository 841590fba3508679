#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/json/hex_digit.h"
#include "base/json/json.h"
#include "base/json/json_lenient.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"

namespace {

enum class state { start, object_start, object_tag, member_value, next_tag, array_start, array_element, container_end, array_end, done };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a run: structural characters, the quote, the backslash and
// the NUL outside strings; the quote, the backslash and the NUL inside them.
struct stop_table {
  bool stop[256];
  constexpr stop_table(std::initializer_list<char> chars) : stop() {
    for (char c : chars) stop[(unsigned char)c] = true;
  }
};
constexpr stop_table kStop{',', ':', '[', ']', '{', '}', '"', '\\', '\0'};
constexpr stop_table kStringStop{'"', '\\', '\0'};

bool blank(const char *s, const char *e) {
  for (; s < e; s++)
    if (!is_space(*s)) return false;
  return true;
}

bool hex4(const char *p, const char *end, uint32_t *out) {
  if (end - p < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hex_digit_value(p[i]);
    if (h < 0) return false;
    v = v << 4 | (uint32_t)h;
  }
  *out = v;
  return true;
}

// Decodes the escape after a backslash at s[-1] into u, moving s past it;
// the byte count, or 0 for a malformed escape.
size_t decode_escape(const char *&s, const char *e, char u[4]) {
  if (s >= e) return 0;  // backslash at the end
  char c = *s++;
  switch (c) {
    case 'b': u[0] = 8; return 1;
    case 'f': u[0] = 12; return 1;
    case 'n': u[0] = 10; return 1;
    case 'r': u[0] = 13; return 1;
    case 't': u[0] = 9; return 1;
    case 'x': {
      if (e - s < 2 || hex_digit_value(s[0]) < 0 || hex_digit_value(s[1]) < 0) return 0;
      u[0] = (char)(hex_digit_value(s[0]) << 4 | hex_digit_value(s[1]));
      s += 2;
      return 1;
    }
    case 'u': {
      uint32_t cp;
      if (!hex4(s, e, &cp)) return 0;
      s += 4;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low;
        if (e - s < 6 || s[0] != '\\' || s[1] != 'u' || !hex4(s + 2, e, &low) || low < 0xDC00 || low > 0xDFFF)
          return 0;
        s += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (cp < 0x80) {
        u[0] = (char)cp;
        return 1;
      }
      if (cp < 0x800) {
        u[0] = (char)(0xC0 | cp >> 6), u[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
      }
      if (cp < 0x10000) {
        u[0] = (char)(0xE0 | cp >> 12), u[1] = (char)(0x80 | (cp >> 6 & 0x3F)), u[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
      }
      u[0] = (char)(0xF0 | cp >> 18), u[1] = (char)(0x80 | (cp >> 12 & 0x3F));
      u[2] = (char)(0x80 | (cp >> 6 & 0x3F)), u[3] = (char)(0x80 | (cp & 0x3F));
      return 4;
    }
    default: u[0] = c; return 1;  // the character stands for itself
  }
}

// Unescapes [s, e) into out, which has room for e - s bytes: no escape makes
// its text longer. The length, or SIZE_MAX for a malformed escape.
size_t decode(const char *s, const char *e, char *out) {
  char *o = out;
  for (;;) {
    auto *slash = (const char *)memchr(s, '\\', (size_t)(e - s));
    const char *run_end = slash ? slash : e;
    memcpy(o, s, (size_t)(run_end - s));
    o += run_end - s;
    if (!slash) return (size_t)(o - out);
    s = slash + 1;
    size_t k = decode_escape(s, e, o);
    if (!k) return SIZE_MAX;
    o += k;
  }
}

// The text of [s, e) with its escapes resolved: [s, e) itself when it has
// none (always when not `escaped`), else decoded into scratch (room for e - s bytes). NULL for a
// malformed escape.
const char *resolved(const char *s, const char *e, bool escaped, char *scratch, size_t *length) {
  auto *slash = escaped ? (const char *)memchr(s, '\\', (size_t)(e - s)) : nullptr;
  if (!slash) {
    *length = (size_t)(e - s);
    return s;
  }
  size_t head = (size_t)(slash - s);
  memcpy(scratch, s, head);
  size_t n = decode(slash, e, scratch + head);
  if (n == SIZE_MAX) return nullptr;
  *length = head + n;
  return scratch;
}

// Unescapes [s, e) into out (out_size bytes, NUL counted); with out NULL only
// measures. *needed receives the bytes the full result takes with its NUL.
error_code unescape(const char *s, const char *e, char *out, size_t out_size, size_t *needed) {
  size_t n = 0;
  bool cut = false;
  // Copies what fits, keeping a cut output a prefix of the whole.
  auto put = [&](const char *bytes, size_t k) {
    if (!out) {
      n += k;
      return;
    }
    size_t room = out_size - 1 - n;
    if (k > room) {
      memcpy(out + n, bytes, room);
      n += room;
      cut = true;
      return;
    }
    memcpy(out + n, bytes, k);
    n += k;
  };
  if (out && out_size == 0) return ERROR_TRUNCATED;
  while (s < e && !cut) {
    const char *run = s;
    while (s < e && *s != '\\') s++;
    if (s > run) put(run, (size_t)(s - run));
    if (cut || s >= e) break;
    s++;
    char u[4];
    size_t k = decode_escape(s, e, u);
    if (!k) return ERROR_SYNTAX;
    put(u, k);
  }
  if (out && out_size) out[n < out_size ? n : out_size - 1] = '\0';
  if (needed) *needed = n + 1;
  return cut ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

struct reader {
  arbitree *tree;
  const char *text;
  const char *seg;  // the segment's start
  const char *end;  // its closing character (or the NUL)
  bool escaped;     // a backslash in the segment
  const char *reason;
  error_code code;
};

error_code fail(reader *r, const char *reason, error_code code = ERROR_SYNTAX) {
  r->reason = reason;
  r->code = code;
  return code;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal ([-]digits[.digits][e[+-]digits]) with at most 15
// significant digits and a power of ten within 22 of them converts exactly:
// both are exact doubles and one multiplication or division rounds
// correctly, giving what strtod gives. Everything else is left to strtod.
bool fast_decimal(const char *p, const char *e, double *out) {
  static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool negative = *p == '-';
  if (negative) p++;
  uint64_t m = 0;
  int digits = 0, scale = 0;
  auto take = [&](bool fraction) {
    const char *first = p;
    for (; p < e && is_digit(*p); p++) {
      if ((m || *p != '0') && ++digits > 15) return false;
      m = m * 10 + (unsigned)(*p - '0');
      scale -= fraction;
    }
    return p > first;
  };
  if (!take(false)) return false;
  if (p < e && *p == '.') {
    p++;
    if (!take(true)) return false;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    p++;
    bool below = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+')) p++;
    const char *first = p;
    int x = 0;
    for (; p < e && is_digit(*p); p++)
      if (x < 10000) x = x * 10 + (*p - '0');
    if (p == first) return false;
    scale += below ? -x : x;
  }
  if (p != e) return false;
  double v = 0;
  if (m) {
    if (scale < -22 || scale > 22) return false;
    v = scale < 0 ? (double)m / powers[-scale] : (double)m * powers[scale];
  }
  *out = negative ? -v : v;
  return true;
}

// Integers as "%lld" would read them, and whole numbers up to 2^64-1 exactly;
// what is not a whole number, or does not fit in 64 bits, is read as a
// floating number as "%lg" would.
error_code read_number(reader *r, arbitree_node *node, const char *s, const char *e) {
  const char *p = s;
  bool negative = *p == '-';
  if (negative) p++;
  uint64_t v = 0;
  bool fits = true;
  const char *digits = p;
  while (p < e && is_digit(*p)) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, (unsigned)(*p - '0'), &v)) fits = false;
    p++;
  }
  if (p == e && p > digits && fits) {
    if (!negative) return arbitree_make_unsigned(node, v);
    if (v <= (uint64_t)INT64_MAX + 1) return arbitree_make_integer(node, (int64_t)(0 - v));
  }
  double d;
  if (fast_decimal(s, e, &d)) {
    arbitree_make_floating(node, d);
    return ERROR_SUCCESS;
  }
  char *stop;
  errno = 0;
  d = strtod(s, &stop);
  if (stop != e || stop == s) return fail(r, "invalid number");
  arbitree_make_floating(node, d);
  return ERROR_SUCCESS;
}

// The node becomes a string holding a copy of the bytes.
error_code copy_string(reader *r, arbitree_node *node, const char *bytes, size_t length) {
  auto *text = (char *)arbitree_alloc(r->tree, length + 1);
  if (!text) return fail(r, "out of memory", ERROR_OUT_OF_MEMORY);
  memcpy(text, bytes, length);
  text[length] = '\0';
  arbitree_set_owned_string(node, text);
  return ERROR_SUCCESS;
}

// A string with escapes: resolved in one pass when it is short enough for the
// scratch buffer, else measured first and decoded into arena memory.
__attribute__((noinline)) error_code read_escaped_string(reader *r, arbitree_node *node, const char *from,
                                                         const char *to) {
  char scratch[4096];
  if ((size_t)(to - from) <= sizeof scratch) {
    size_t length;
    const char *value = resolved(from, to, true, scratch, &length);
    if (!value) return fail(r, "string parse error");
    error_code err = copy_string(r, node, value, length);
    if (err == ERROR_SUCCESS && memchr(value, 0, length)) arbitree_mark_string_holds_nul(node);
    return err;
  }
  size_t needed;
  if (unescape(from, to, nullptr, 0, &needed) != ERROR_SUCCESS) return fail(r, "string parse error");
  auto *text = (char *)arbitree_alloc(r->tree, needed);
  if (!text) return fail(r, "out of memory", ERROR_OUT_OF_MEMORY);
  if (unescape(from, to, text, needed, nullptr) != ERROR_SUCCESS) return fail(r, "string parse error (second pass)");
  arbitree_set_owned_string(node, text);
  if (memchr(text, 0, needed - 1)) arbitree_mark_string_holds_nul(node);
  return ERROR_SUCCESS;
}

// A segment that holds one scalar value.
error_code read_element(reader *r, arbitree_node *node, const char *s, const char *e) {
  while (s < e && is_space(*s)) s++;
  while (e > s && is_space(e[-1])) e--;
  if (s == e) return fail(r, "expected element");
  if (*s == '"') {
    if (e - s < 2 || e[-1] != '"') return fail(r, "invalid string");
    const char *from = s + 1, *to = e - 1;
    if (!r->escaped) return copy_string(r, node, from, (size_t)(to - from));
    return read_escaped_string(r, node, from, to);
  }
  if (*s == '-' || (*s >= '0' && *s <= '9')) return read_number(r, node, s, e);
  size_t n = (size_t)(e - s);
  if (n == 4 && memcmp(s, "null", 4) == 0) return arbitree_make_null(node);
  if (n == 4 && memcmp(s, "true", 4) == 0) return arbitree_make_boolean(node, 1);
  if (n == 5 && memcmp(s, "false", 5) == 0) return arbitree_make_boolean(node, 0);
  return fail(r, "invalid literal");
}

// The first quote, backslash or NUL from p on, inside a string. Sixteen
// bytes at a time where a load cannot cross into the next page: the bytes
// read past the NUL are in the same page, and are ignored (the sanitizers
// would call them reads of memory not ours).
__attribute__((no_sanitize("address", "thread"))) const char *string_stop(const char *p) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), nul = _mm_setzero_si128();
  while (((uintptr_t)p & 4095) <= 4096 - 16) {
    __m128i v = _mm_loadu_si128((const __m128i *)p);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(v, nul));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz((unsigned)mask);
    p += 16;
  }
#endif
  while (!kStringStop.stop[(unsigned char)*p]) p++;
  return p;
}

// Scans from r->seg to the next structural character outside a string.
bool scan(reader *r) {
  const char *p = r->seg;
  r->escaped = false;
  for (;;) {
    while (!kStop.stop[(unsigned char)*p]) p++;
    if (*p == '\\') {  // escapes nothing here, but a value's text is decoded whole
      r->escaped = true;
      p++;
      continue;
    }
    if (*p != '"') break;
    for (p++;; p++) {
      p = string_stop(p);
      if (!*p) {
        r->end = p;
        return false;
      }
      if (*p == '"') break;
      r->escaped = true;
      if (!*++p) {  // backslash before the end
        r->end = p;
        return false;
      }
    }
    p++;
  }
  r->end = p;
  return true;
}

// One log line for a rejection; the excerpt is short and escaped, as malformed
// requests may carry credentials and control bytes.
size_t failure_offset(const reader *r) { return r->seg > r->text ? (size_t)(r->seg - r->text - 1) : 0; }

void log_failure(const reader *r) {
  size_t offset = failure_offset(r);
  char line[1024];
  strbuf sb;
  strbuf_init(&sb, line, sizeof line);
  strbuf_appendf(&sb, "JSON parsing failure at byte %zu: ", offset);
  strbuf_append(&sb, r->reason);
  strbuf_append(&sb, " (near '");
  const char *from = r->text + offset;
  const char *to = *r->end ? r->end + 1 : r->end;
  const size_t kExcerpt = 32;
  for (const char *p = from; p < to && (size_t)(p - from) < kExcerpt; p++) {
    unsigned char c = (unsigned char)*p;
    if (c < 0x20 || c >= 0x7F || c == '\\')
      strbuf_appendf(&sb, "\\x%02x", c);
    else
      strbuf_appendc(&sb, (char)c);
  }
  if ((size_t)(to - from) > kExcerpt) strbuf_append(&sb, "...");
  strbuf_append(&sb, "').");
  QZ_INFO(DEBUG_BASE, "%s", line);
}

error_code parse(reader *r) {
  arbitree *tree = r->tree;
  arbitree_node *cur = nullptr;  // the current node; NULL once the root is complete
  state st = state::start;
  char name[256];
  r->seg = r->text;
  r->end = r->text;
  if (!*r->text) return fail(r, "data is empty");
  for (;;) {
    if (!scan(r)) return fail(r, "data ended in the middle of a string");
    const char *s = r->seg, *e = r->end;
    char c = *e;
    bool again = true;
    while (again) {
      again = false;
      switch (st) {
        case state::start:
          if (c == '{' || c == '[') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            cur = arbitree_get_root(tree);
            st = c == '{' ? state::object_start : state::array_start;
          } else if (c == '\0') {
            error_code err = read_element(r, arbitree_get_root(tree), s, e);
            if (err != ERROR_SUCCESS) return err;
            st = state::done;
          } else {
            return fail(r, "data must start with container or primitive element");
          }
          break;
        case state::object_start:
          arbitree_make_object(cur);
          st = state::object_tag;
          again = true;
          break;
        case state::object_tag:
        case state::next_tag:
          if (c == '}') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            st = state::container_end;
          } else if (c == ':') {
            const char *ts = s, *te = e;
            while (ts < te && is_space(*ts)) ts++;
            while (te > ts && is_space(te[-1])) te--;
            if (te - ts < 2 || *ts != '"' || te[-1] != '"') return fail(r, "invalid object tag");
            const char *tag = name;
            size_t tag_length;
            error_code err = ERROR_SUCCESS;
            if ((size_t)(te - ts - 2) < sizeof name) {
              // Short enough to fit once resolved: one pass.
              tag = resolved(ts + 1, te - 1, r->escaped, name, &tag_length);
              if (!tag) return fail(r, "invalid object tag");
            } else {
              size_t needed;
              err = unescape(ts + 1, te - 1, name, sizeof name, &needed);
              if (err != ERROR_SUCCESS) return fail(r, "invalid object tag", err);
              tag_length = needed - 1;
            }
            // Entering "member value": the member is appended at once.
            arbitree_node *member;
            err = arbitree_add_to_object_tag_length(cur, &member, tag, tag_length);
            if (err != ERROR_SUCCESS) return fail(r, "out of memory adding to object", err);
            cur = member;
            st = state::member_value;
          } else {
            return fail(r, st == state::object_tag ? "expecting object tag or end of object"
                                                   : "expecting next object tag or end of object.");
          }
          break;
        case state::member_value:
          if (c == ',' || c == '}') {
            error_code err = read_element(r, cur, s, e);
            if (err != ERROR_SUCCESS) return err;
            cur = arbitree_at(tree, cur->parent);
            st = c == ',' ? state::next_tag : state::container_end;
          } else if (c == '[' || c == '{') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            st = c == '[' ? state::array_start : state::object_start;
          } else {
            return fail(r, "expecting object element");
          }
          break;
        case state::array_start:
          arbitree_make_array(cur);
          st = state::array_element;
          again = true;
          break;
        case state::array_element:
          if (c == '[' || c == '{') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            arbitree_node *element;
            error_code err = arbitree_add_to_array(cur, &element);
            if (err != ERROR_SUCCESS) return fail(r, "out of memory adding to array", err);
            cur = element;
            st = c == '[' ? state::array_start : state::object_start;
          } else if (c == ']' && blank(s, e)) {
            st = state::array_end;
          } else if (c == ']' || c == ',') {
            arbitree_node *element;
            error_code err = arbitree_add_to_array(cur, &element);
            if (err != ERROR_SUCCESS) return fail(r, "out of memory adding to array", err);
            err = read_element(r, element, s, e);
            if (err != ERROR_SUCCESS) return err;
            st = c == ']' ? state::array_end : state::array_element;
          } else {
            return fail(r, "expecting next array element or end of array");
          }
          break;
        case state::container_end:
        case state::array_end:
          cur = arbitree_at(tree, cur->parent);
          if (c == '\0') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            st = state::done;
          } else if (c == ',') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            if (!cur) return fail(r, "next element not allowed when not in container");
            st = cur->type == ARBITREE_OBJECT ? state::next_tag : state::array_element;
          } else if (c == ']') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            if (!cur || cur->type != ARBITREE_ARRAY) return fail(r, "end of array when not in array");
            st = state::array_end;
          } else if (c == '}') {
            if (!blank(s, e)) return fail(r, "unexpected character");
            if (!cur || cur->type != ARBITREE_OBJECT) return fail(r, "end of object when not in object");
            st = state::container_end;
          } else {
            return fail(r, "expecting next element or end of container");
          }
          break;
        case state::done:
          QZ_ASSERT(0, "Invalid JSON parsing state.");
      }
    }
    // A completed container stays current until the next step moves up.
    bool in_container = cur != nullptr;
    if (c == '\0') return in_container ? fail(r, "data ends inside container") : ERROR_SUCCESS;
    if (!in_container) return fail(r, "unexpected trailing data");
    r->seg = e + 1;
  }
}

}  // namespace

error_code json_read_lenient(arbitree *tree, const char *text, json_failure *failure) {
  reader r = {tree, text, text, text, false, nullptr, ERROR_SUCCESS};
  if (!arbitree_get_root(tree)) return ERROR_INVALID_ARGUMENT;
  error_code e = parse(&r);
  if (e == ERROR_SUCCESS) return e;
  if (!failure)
    log_failure(&r);
  else
    *failure = {failure_offset(&r), e == ERROR_OUT_OF_MEMORY ? JSON_FAILURE_MEMORY : JSON_FAILURE_SYNTAX};
  return e;
}

error_code arbitree_from_json(arbitree *tree, const char *text) { return json_read_lenient(tree, text, nullptr); }
