// The strict reading: RFC 8259's grammar in one pass over a counted text,
// with the NUL, depth and UTF-8 checks made where the bytes are read.
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <charconv>
#include <cstring>

#include "base/json/hex_digit.h"
#include "base/json/json.h"
#include "base/json/json_lenient.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

namespace {

struct frame {
  arbitree_node *container;
  uint32_t count;
};

struct strict_reader {
  arbitree *tree;
  const char *text;
  const char *p;
  const char *end;
  const char *failed_at;
  int32_t kind;
  int depth;
  frame stack[JSON_MAX_DEPTH];
};

bool fail(strict_reader *r, const char *at, int32_t kind) {
  if (!r->kind) r->failed_at = at, r->kind = kind;
  return false;
}

// A NUL says more about the text than the syntax error it also makes.
bool fail_at(strict_reader *r, const char *at) {
  return fail(r, at, at < r->end && *at == '\0' ? JSON_FAILURE_NUL : JSON_FAILURE_SYNTAX);
}

void skip_space(strict_reader *r) {
  const char *p = r->p;
  while (p < r->end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
  r->p = p;
}

// The first byte from p on that ends a plain run of a string: the quote,
// the backslash, a control byte or the first byte of a multi-byte sequence.
const char *plain_run_end(const char *p, const char *end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128((const __m128i *)p);
    // Signed compare: bytes of 0x80 and above read as negative, below the space.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz((unsigned)mask);
    p += 16;
  }
#endif
  while (p < end) {
    auto c = (unsigned char)*p;
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    p++;
  }
  return p;
}

// The length of the well-formed UTF-8 sequence at p (no overlong form,
// surrogate or value past U+10FFFF), or 0.
int sequence_length(const char *p, const char *end) {
  auto c = (unsigned char)*p;
  int extra;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    extra = 1;
  else if (c >= 0xE0 && c <= 0xEF)
    extra = 2, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    extra = 3, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
  else
    return 0;
  if (end - p <= extra) return 0;
  for (int i = 1; i <= extra; i++) {
    auto b = (unsigned char)p[i];
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return extra + 1;
}

bool hex4(strict_reader *r, const char *p, uint32_t *out) {
  if (r->end - p < 4) return fail(r, r->end, JSON_FAILURE_SYNTAX);
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hex_digit_value(p[i]);
    if (h < 0) return fail_at(r, p + i);
    v = v << 4 | (uint32_t)h;
  }
  *out = v;
  return true;
}

// Decodes the escape whose backslash is at *s into o, moving both past it.
bool escape(strict_reader *r, const char **s, char **o) {
  const char *p = *s + 1;
  char *out = *o;
  char c = *p++;
  switch (c) {
    case '"': case '\\': case '/': *out++ = c; break;
    case 'b': *out++ = '\b'; break;
    case 'f': *out++ = '\f'; break;
    case 'n': *out++ = '\n'; break;
    case 'r': *out++ = '\r'; break;
    case 't': *out++ = '\t'; break;
    case 'u': {
      uint32_t cp;
      if (!hex4(r, p, &cp)) return false;
      // A surrogate stands only as the first of a pair.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(r, p, JSON_FAILURE_SYNTAX);
      p += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low;
        if (r->end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail(r, p, JSON_FAILURE_SYNTAX);
        if (!hex4(r, p + 2, &low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(r, p, JSON_FAILURE_SYNTAX);
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (cp < 0x80) {
        *out++ = (char)cp;
      } else if (cp < 0x800) {
        *out++ = (char)(0xC0 | cp >> 6), *out++ = (char)(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        *out++ = (char)(0xE0 | cp >> 12), *out++ = (char)(0x80 | (cp >> 6 & 0x3F));
        *out++ = (char)(0x80 | (cp & 0x3F));
      } else {
        *out++ = (char)(0xF0 | cp >> 18), *out++ = (char)(0x80 | (cp >> 12 & 0x3F));
        *out++ = (char)(0x80 | (cp >> 6 & 0x3F)), *out++ = (char)(0x80 | (cp & 0x3F));
      }
      break;
    }
    default: return fail_at(r, p - 1);
  }
  *s = p;
  *o = out;
  return true;
}

// A text to the arena from the quote at r->p: its bytes are checked while
// its end is found, and its escapes decoded once it is known (no escape makes
// its text longer). The reference records the byte count.
bool read_text(strict_reader *r, arbitree_ref *ref) {
  const char *start = r->p + 1;
  const char *p = plain_run_end(start, r->end);
  bool escaped = false;
  while (p == r->end || *p != '"') {
    if (p == r->end) return fail(r, p, JSON_FAILURE_SYNTAX);
    auto c = (unsigned char)*p;
    if (c == '\\') {
      // Checked here, so that faults are told in the order of the bytes.
      if (r->end - p < 2) return fail(r, r->end, JSON_FAILURE_SYNTAX);
      char sink[4], *o = sink;
      if (!escape(r, &p, &o)) return false;
      escaped = true;
    } else if (c >= 0x80) {
      int n = sequence_length(p, r->end);
      if (!n) return fail(r, p, JSON_FAILURE_UTF8);
      p += n;
    } else {
      return fail_at(r, p);  // a control byte
    }
    p = plain_run_end(p, r->end);
  }
  size_t raw = (size_t)(p - start);
  auto *copy = (char *)arbitree_alloc(r->tree, raw + 1);
  if (!copy) return fail(r, start, JSON_FAILURE_MEMORY);
  size_t length = raw;
  bool holds_nul = false;
  if (!escaped) {
    memcpy(copy, start, raw);
  } else {
    const char *s = start;
    char *o = copy;
    while (s < p) {
      auto *slash = (const char *)memchr(s, '\\', (size_t)(p - s));
      const char *run_end = slash ? slash : p;
      memcpy(o, s, (size_t)(run_end - s));
      o += run_end - s;
      if (!slash) break;
      s = slash;
      escape(r, &s, &o);  // checked above
    }
    length = (size_t)(o - copy);
    holds_nul = memchr(copy, 0, length) != nullptr;
  }
  copy[length] = '\0';
  *ref = {1, 0, (uint8_t)holds_nul, length <= UINT32_MAX ? (uint32_t)length : 0, arbitree_offset(r->tree, copy)};
  r->p = p + 1;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number that fits 64 signed bits is an integer, a larger one up to
// 2^64-1 an unsigned number (ids are sent so); every other number is the
// nearest double, one too small for it zero.
bool read_number(strict_reader *r, arbitree_node *node) {
  const char *start = r->p, *p = r->p, *end = r->end;
  bool negative = *p == '-';
  if (negative) p++;
  if (p == end || !is_digit(*p)) return fail_at(r, p);
  uint64_t magnitude = 0;
  bool fits = true;
  if (*p == '0') {
    p++;
  } else {
    for (; p < end && is_digit(*p); p++)
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, (unsigned)(*p - '0'), &magnitude))
        fits = false;
  }
  bool whole = true;
  const char *exponent = nullptr;
  if (p < end && *p == '.') {
    whole = false;
    if (++p == end || !is_digit(*p)) return fail_at(r, p);
    while (p < end && is_digit(*p)) p++;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    whole = false;
    exponent = p;
    if (++p < end && (*p == '+' || *p == '-')) p++;
    if (p == end || !is_digit(*p)) return fail_at(r, p);
    while (p < end && is_digit(*p)) p++;
  }
  r->p = p;
  if (whole && fits) {
    if (!negative) return arbitree_make_unsigned(node, magnitude) == ERROR_SUCCESS;
    if (magnitude <= (uint64_t)INT64_MAX + 1) return arbitree_make_integer(node, (int64_t)(0 - magnitude)) == ERROR_SUCCESS;
  }
  double d = 0;
  std::from_chars_result got = std::from_chars(start, p, d);
  if (got.ptr != p) return fail(r, start, JSON_FAILURE_SYNTAX);
  if (got.ec == std::errc::result_out_of_range) {
    // Too large has no value to read.
    if (!exponent || exponent[1] != '-') return fail(r, start, JSON_FAILURE_SYNTAX);
    d = negative ? -0.0 : 0.0;
  }
  return arbitree_make_floating(node, d) == ERROR_SUCCESS;
}

bool literal(strict_reader *r, const char *word, size_t n) {
  if ((size_t)(r->end - r->p) < n || memcmp(r->p, word, n) != 0) return fail_at(r, r->p);
  r->p += n;
  return true;
}

// The keys' first and last eight bytes and length, mixed.
uint64_t tag_hash(const char *d, size_t n) {
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    memcpy(&head, d, 8);
    memcpy(&tail, d + n - 8, 8);
  } else {
    memcpy(&head, d, n);
  }
  return ((head ^ n) * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu);
}

// The later member's value moves into the earlier one's place.
void merge_into(arbitree *tree, arbitree_node *object, arbitree_node *earlier, arbitree_node *prev,
                arbitree_node *later) {
  earlier->type = later->type;
  earlier->value = later->value;
  earlier->first = later->first;
  earlier->last = later->last;
  if (later->type == ARBITREE_OBJECT || later->type == ARBITREE_ARRAY) {
    int64_t at = arbitree_offset(tree, earlier);
    for (arbitree_node *c = arbitree_at(tree, later->first); c; c = arbitree_at(tree, c->next)) c->parent = at;
  }
  prev->next = later->next;
  if (object->last == arbitree_offset(tree, later)) object->last = arbitree_offset(tree, prev);
}

bool same_key(const arbitree_node *a, const char *key, size_t n) {
  size_t k;
  const char *other = arbitree_get_tag_bytes(a, &k);
  return k == n && memcmp(other, key, n) == 0;
}

// A key given twice keeps its last value at the place of the first. Small
// objects compare their keys pair by pair; larger ones go through an open
// hash table, as objects of twenty keys or more would cost hundreds of
// comparisons.
bool drop_repeated_keys(strict_reader *r, arbitree_node *object, uint32_t count) {
  arbitree *tree = r->tree;
  // Most objects repeat no key: one bit a key, from its length and its end
  // bytes, tells nearly all of them so without a comparison.
  uint64_t seen = 0;
  bool maybe = count > 64;
  for (arbitree_node *m = arbitree_at(tree, object->first); m && !maybe; m = arbitree_at(tree, m->next)) {
    size_t n;
    const char *key = arbitree_get_tag_bytes(m, &n);
    unsigned h = n ? (unsigned)(n * 31 + (unsigned char)key[0] * 7 + (unsigned char)key[n - 1]) & 63 : 0;
    maybe = seen >> h & 1;
    seen |= uint64_t{1} << h;
  }
  if (!maybe) return true;
  constexpr uint32_t PAIRWISE_MAX = 8;
  arbitree_node *small[64];
  size_t slots = 16;
  while (slots < 2 * (size_t)count) slots *= 2;
  arbitree_node **table = small;
  if (slots > 64) {
    table = (arbitree_node **)small_alloc(slots * sizeof *table);
    if (!table) return fail(r, r->p, JSON_FAILURE_MEMORY);
  }
  if (count > PAIRWISE_MAX) memset(table, 0, slots * sizeof *table);
  size_t kept = 0;
  arbitree_node *prev = nullptr;
  for (arbitree_node *m = arbitree_at(tree, object->first); m;) {
    arbitree_node *next = arbitree_at(tree, m->next);
    size_t n;
    const char *key = arbitree_get_tag_bytes(m, &n);
    arbitree_node *same = nullptr;
    if (count <= PAIRWISE_MAX) {
      for (size_t i = 0; i < kept && !same; i++)
        if (same_key(table[i], key, n)) same = table[i];
      if (!same) table[kept++] = m;
    } else {
      size_t h = (size_t)(tag_hash(key, n) >> 40) & (slots - 1);
      for (; table[h] && !same; h = (h + 1) & (slots - 1))
        if (same_key(table[h], key, n)) same = table[h];
      if (!same) table[h] = m;
    }
    if (same)
      merge_into(tree, object, same, prev, m);
    else
      prev = m;
    m = next;
  }
  if (table != small) small_free(table);
  return true;
}

// Reads the member's key and its colon; the member is appended at once.
bool read_key(strict_reader *r, arbitree_node *object, arbitree_node **member) {
  if (r->p == r->end || *r->p != '"') return fail_at(r, r->p);
  arbitree_ref tag;
  if (!read_text(r, &tag)) return false;
  skip_space(r);
  if (r->p == r->end || *r->p != ':') return fail_at(r, r->p);
  r->p++;
  if (arbitree_add_to_object(object, member, nullptr) != ERROR_SUCCESS) return fail(r, r->p, JSON_FAILURE_MEMORY);
  (*member)->tag = tag;
  return true;
}

bool open_container(strict_reader *r, arbitree_node *node, bool object) {
  if (r->depth == JSON_MAX_DEPTH) return fail(r, r->p, JSON_FAILURE_DEPTH);
  if (object)
    arbitree_make_object(node);
  else
    arbitree_make_array(node);
  r->stack[r->depth++] = {node, 0};
  r->p++;
  return true;
}

// Reads the value into node; containers are entered, not read whole: the
// next step fills them. *opened says whether one was.
bool read_value(strict_reader *r, arbitree_node *node, bool *opened) {
  *opened = false;
  if (r->p == r->end) return fail(r, r->p, JSON_FAILURE_SYNTAX);
  switch (*r->p) {
    case '{': return *opened = true, open_container(r, node, true);
    case '[': return *opened = true, open_container(r, node, false);
    case '"':
      node->type = ARBITREE_STRING;
      return read_text(r, &node->value.string);
    case 't': return literal(r, "true", 4) && arbitree_make_boolean(node, 1) == ERROR_SUCCESS;
    case 'f': return literal(r, "false", 5) && arbitree_make_boolean(node, 0) == ERROR_SUCCESS;
    case 'n': return literal(r, "null", 4) && arbitree_make_null(node) == ERROR_SUCCESS;
    default: return read_number(r, node);
  }
}

// The next member or element of the innermost container, or its end.
bool step(strict_reader *r, arbitree_node **next) {
  frame *f = &r->stack[r->depth - 1];
  bool object = f->container->type == ARBITREE_OBJECT;
  skip_space(r);
  if (r->p < r->end && *r->p == (object ? '}' : ']')) {
    r->p++;
    if (object && f->count > 1 && !drop_repeated_keys(r, f->container, f->count)) return false;
    r->depth--;
    *next = nullptr;
    return true;
  }
  if (f->count > 0) {
    if (r->p == r->end || *r->p != ',') return fail_at(r, r->p);
    r->p++;
    skip_space(r);
  }
  f->count++;
  if (object) {
    if (!read_key(r, f->container, next)) return false;
    skip_space(r);
    return true;
  }
  if (arbitree_add_to_array(f->container, next) != ERROR_SUCCESS) return fail(r, r->p, JSON_FAILURE_MEMORY);
  return true;
}

bool parse(strict_reader *r) {
  skip_space(r);
  bool opened;
  if (!read_value(r, arbitree_get_root(r->tree), &opened)) return false;
  while (r->depth > 0) {
    arbitree_node *next;
    if (!step(r, &next)) return false;
    if (next && !read_value(r, next, &opened)) return false;
  }
  skip_space(r);
  return r->p == r->end || fail_at(r, r->p);
}

const char *failure_reason(int32_t kind) {
  switch (kind) {
    case JSON_FAILURE_NUL: return "NUL byte";
    case JSON_FAILURE_UTF8: return "invalid UTF-8";
    case JSON_FAILURE_DEPTH: return "nesting too deep";
    case JSON_FAILURE_MEMORY: return "out of memory";
    default: return "syntax error";
  }
}

}  // namespace

error_code arbitree_from_json_length(arbitree *tree, const char *text, size_t length, int options,
                                     json_failure *failure) {
  if (!arbitree_get_root(tree)) return ERROR_INVALID_ARGUMENT;
  json_failure local = {0, JSON_FAILURE_NONE};
  json_failure *out = failure ? failure : &local;
  *out = {0, JSON_FAILURE_NONE};
  if (!(options & JSON_STRICT)) {
    const void *nul = memchr(text, 0, length);
    if (!nul) return json_read_lenient(tree, text, failure);
    *out = {(size_t)((const char *)nul - text), JSON_FAILURE_NUL};
  } else {
    auto *r = (strict_reader *)small_alloc(sizeof(strict_reader));
    if (!r) return ERROR_OUT_OF_MEMORY;
    r->tree = tree;
    r->text = r->p = text;
    r->end = text + length;
    r->failed_at = nullptr;
    r->kind = JSON_FAILURE_NONE;
    r->depth = 0;
    bool ok = parse(r);
    if (!ok) *out = {(size_t)(r->failed_at - text), r->kind};
    small_free(r);
    if (ok) return ERROR_SUCCESS;
  }
  if (!failure) QZ_INFO(DEBUG_BASE, "JSON parsing failure at byte %zu: %s.", out->offset, failure_reason(out->kind));
  return out->kind == JSON_FAILURE_MEMORY ? ERROR_OUT_OF_MEMORY : ERROR_SYNTAX;
}
