#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/json/hex_digit.h"
#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"

namespace {

enum class state { start, object_start, object_tag, member_value, next_tag, array_start, array_element, container_end, array_end, done };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct structural_table {
  bool stop[256];
  constexpr structural_table() : stop() {
    for (char c : {',', ':', '[', ']', '{', '}', '"', '\0'}) stop[(unsigned char)c] = true;
  }
};
constexpr structural_table kStop;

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
    if (cut) break;
    if (s >= e) break;
    if (++s >= e) return ERROR_SYNTAX;  // backslash at the end
    char c = *s++;
    char b;
    switch (c) {
      case 'b': b = 8; break;
      case 'f': b = 12; break;
      case 'n': b = 10; break;
      case 'r': b = 13; break;
      case 't': b = 9; break;
      case 'x': {
        if (e - s < 2 || hex_digit_value(s[0]) < 0 || hex_digit_value(s[1]) < 0) return ERROR_SYNTAX;
        b = (char)(hex_digit_value(s[0]) << 4 | hex_digit_value(s[1]));
        s += 2;
        break;
      }
      case 'u': {
        uint32_t cp;
        if (!hex4(s, e, &cp)) return ERROR_SYNTAX;
        s += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return ERROR_SYNTAX;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (e - s < 6 || s[0] != '\\' || s[1] != 'u' || !hex4(s + 2, e, &low) || low < 0xDC00 || low > 0xDFFF)
            return ERROR_SYNTAX;
          s += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        char u[4];
        size_t k;
        if (cp < 0x80) {
          u[0] = (char)cp, k = 1;
        } else if (cp < 0x800) {
          u[0] = (char)(0xC0 | cp >> 6), u[1] = (char)(0x80 | (cp & 0x3F)), k = 2;
        } else if (cp < 0x10000) {
          u[0] = (char)(0xE0 | cp >> 12), u[1] = (char)(0x80 | (cp >> 6 & 0x3F)), u[2] = (char)(0x80 | (cp & 0x3F)), k = 3;
        } else {
          u[0] = (char)(0xF0 | cp >> 18), u[1] = (char)(0x80 | (cp >> 12 & 0x3F));
          u[2] = (char)(0x80 | (cp >> 6 & 0x3F)), u[3] = (char)(0x80 | (cp & 0x3F)), k = 4;
        }
        put(u, k);
        continue;
      }
      default: b = c; break;  // the character stands for itself
    }
    put(&b, 1);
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
  const char *reason;
  error_code code;
};

error_code fail(reader *r, const char *reason, error_code code = ERROR_SYNTAX) {
  r->reason = reason;
  r->code = code;
  return code;
}

// Integers as "%lld" would read them; what is not a whole integer, or does
// not fit in 64 bits, is read as a floating number as "%lg" would.
error_code read_number(reader *r, arbitree_node *node, const char *s, const char *e) {
  const char *p = s;
  bool negative = *p == '-';
  if (negative) p++;
  uint64_t v = 0;
  bool fits = true;
  const char *digits = p;
  while (p < e && *p >= '0' && *p <= '9') {
    unsigned d = (unsigned)(*p - '0');
    if (v > (UINT64_MAX - d) / 10) fits = false;
    v = v * 10 + d;
    p++;
  }
  if (p == e && p > digits && fits && v <= (negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX)) {
    arbitree_make_integer(node, negative ? (int64_t)(0 - v) : (int64_t)v);
    return ERROR_SUCCESS;
  }
  char *stop;
  errno = 0;
  double d = strtod(s, &stop);
  if (stop != e || stop == s) return fail(r, "invalid number");
  arbitree_make_floating(node, d);
  return ERROR_SUCCESS;
}

// A segment that holds one scalar value.
error_code read_element(reader *r, arbitree_node *node, const char *s, const char *e) {
  while (s < e && is_space(*s)) s++;
  while (e > s && is_space(e[-1])) e--;
  if (s == e) return fail(r, "expected element");
  if (*s == '"') {
    if (e - s < 2 || e[-1] != '"') return fail(r, "invalid string");
    size_t needed;
    if (unescape(s + 1, e - 1, nullptr, 0, &needed) != ERROR_SUCCESS) return fail(r, "string parse error");
    auto *text = (char *)arbitree_alloc(r->tree, needed);
    if (!text) return fail(r, "out of memory", ERROR_OUT_OF_MEMORY);
    if (unescape(s + 1, e - 1, text, needed, nullptr) != ERROR_SUCCESS)
      return fail(r, "string parse error (second pass)");
    arbitree_set_owned_string(node, text);
    return ERROR_SUCCESS;
  }
  if (*s == '-' || (*s >= '0' && *s <= '9')) return read_number(r, node, s, e);
  size_t n = (size_t)(e - s);
  if (n == 4 && memcmp(s, "null", 4) == 0) return arbitree_make_null(node);
  if (n == 4 && memcmp(s, "true", 4) == 0) return arbitree_make_boolean(node, 1);
  if (n == 5 && memcmp(s, "false", 5) == 0) return arbitree_make_boolean(node, 0);
  return fail(r, "invalid literal");
}

// Scans from r->seg to the next structural character outside a string.
bool scan(reader *r) {
  const char *p = r->seg;
  for (;;) {
    while (!kStop.stop[(unsigned char)*p]) p++;
    if (*p != '"') break;
    for (p++;; p++) {
      while (*p && *p != '"' && *p != '\\') p++;
      if (!*p) {
        r->end = p;
        return false;
      }
      if (*p == '"') break;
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
void log_failure(const reader *r) {
  size_t offset = r->seg > r->text ? (size_t)(r->seg - r->text - 1) : 0;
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
  size_t name_length = 0;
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
            size_t needed;
            error_code err = unescape(ts + 1, te - 1, name, sizeof name, &needed);
            if (err != ERROR_SUCCESS) return fail(r, "invalid object tag", err);
            name_length = needed - 1;
            // Entering "member value": the member is appended at once.
            arbitree_node *member;
            err = arbitree_add_to_object_tag_length(cur, &member, name, name_length);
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
            cur = arbitree_get_parent(cur);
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
          cur = arbitree_get_parent(cur);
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

error_code arbitree_from_json(arbitree *tree, const char *text) {
  reader r = {tree, text, text, text, nullptr, ERROR_SUCCESS};
  if (!arbitree_get_root(tree)) return ERROR_INVALID_ARGUMENT;
  error_code e = parse(&r);
  if (e != ERROR_SUCCESS) log_failure(&r);
  return e;
}
