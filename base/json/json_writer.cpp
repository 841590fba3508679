#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/json/json.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/block_scan.h"
#include "base/qzc/os/block_cache.h"
#include "base/qzc/wc/qz_wcs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The text being written: a caller's buffer that cuts and counts, or one
// from small_alloc that grows, so that a long document is written once.
struct sink : strbuf {
  bool grows = false;
  bool out_of_memory = false;
};

constexpr size_t JSON_SCRATCH_SIZE = 64 * 1024;

// Room for n more bytes and the NUL in a growing buffer; false when it
// cannot grow (what follows is then cut and counted).
bool grow(sink *sb, size_t n) {
  size_t used = strbuf_length(sb), size = (size_t)sb->size;
  size_t want = size * 2 > used + n + 1 ? size * 2 : used + n + 1;
  if (want > (size_t)INT32_MAX) {
    sb->out_of_memory = true;
    return false;
  }
  auto *bigger = (char *)block_cache_take(want);
  if (!bigger) {
    sb->out_of_memory = true;
    return false;
  }
  memcpy(bigger, sb->start, used);
  block_cache_give(sb->start, size);
  sb->start = bigger;
  sb->cur = bigger + used;
  sb->size = (int32_t)want;
  return true;
}

inline size_t room_of(const sink *sb) { return sb->size > 0 ? (size_t)(sb->start + sb->size - sb->cur) : 0; }

// Most pieces are a few bytes long: copied in fixed-size moves, not by a
// call to memcpy each.
inline void copy_short(char *to, const char *from, size_t n) {
  if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
  }
}

// The builder's append without its per-call NUL; write_node terminates once.
inline void put(sink *sb, const char *data, size_t n) {
  if (n < room_of(sb) || (sb->grows && !sb->out_of_memory && grow(sb, n))) {
    if (n <= 16)
      copy_short(sb->cur, data, n);
    else
      memcpy(sb->cur, data, n);
    sb->cur += n;
    return;
  }
  strbuf_append_n(sb, data, n);
}

#if defined(__SSE2__)
// The bytes of the block that end a plain run, as bits.
inline unsigned stop_bits(__m128i v, bool ascii) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // Signed, bytes above ASCII compare below the space too.
  __m128i low = ascii ? _mm_cmplt_epi8(v, _mm_set1_epi8(' '))
                      : _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  __m128i stops = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  return (unsigned)_mm_movemask_epi8(stops);
}

// The block of 16 bytes at p, of which the text holds the first left: in
// place where it cannot fault, as a block put together in memory from
// smaller pieces would stall its load.
inline __m128i load_tail(const unsigned char *p, size_t left) {
  if (qz_block_in_page(p, 16)) return qz_block_load(p);
  unsigned char last[16] = {};
  copy_short((char *)last, (const char *)p, left);
  return _mm_loadu_si128((const __m128i *)last);
}
#else
// Bytes that escaping copies as they are: in byte mode, and in character
// mode (where only ASCII is copied without being read as UTF-8).
struct plain_table {
  bool plain[256];
  constexpr plain_table(bool ascii) : plain() {
    for (int i = 0; i < 256; i++) plain[i] = i >= 32 && i != '"' && i != '\\' && (!ascii || i < 0x80);
  }
};
constexpr plain_table kPlain(false), kPlainAscii(true);
#endif

// Copies the run of plain bytes at the start of [p, end) to out, which has
// room for 16 bytes more than 6 per byte left: 16 bytes at a time where the
// machine allows, each block stored before it is looked at. Returns the
// run's length.
inline size_t copy_plain(char *out, const unsigned char *p, const unsigned char *end, bool ascii) {
  const unsigned char *from = p;
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128((const __m128i *)p);
    _mm_storeu_si128((__m128i *)(out + (p - from)), v);
    unsigned mask = stop_bits(v, ascii);
    if (mask) return (size_t)(p - from) + (size_t)__builtin_ctz(mask);
    p += 16;
  }
  // The last few bytes (most texts are short) in one block, with the bytes
  // past the text's end counted as stops.
  size_t left = (size_t)(end - p);
  if (left == 0) return (size_t)(p - from);
  __m128i v = load_tail(p, left);
  _mm_storeu_si128((__m128i *)(out + (p - from)), v);
  return (size_t)(p - from) + (size_t)__builtin_ctz(stop_bits(v, ascii) | (0xFFFFu << left));
#else
  const plain_table &table = ascii ? kPlainAscii : kPlain;
  out += p - from;
  while (p < end && table.plain[*p]) *out++ = (char)*p++;
  return (size_t)(p - from);
#endif
}

char *escape_byte(char *out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return out + 2;
    case '\\': out[1] = '\\'; return out + 2;
    case 8: out[1] = 'b'; return out + 2;
    case 9: out[1] = 't'; return out + 2;
    case 10: out[1] = 'n'; return out + 2;
    case 12: out[1] = 'f'; return out + 2;
    case 13: out[1] = 'r'; return out + 2;
    default:
      memcpy(out, "\\u00", 4);
      out[4] = hex[c >> 4];
      out[5] = hex[c & 15];
      return out + 6;
  }
}

// Escapes the text from *p until it reaches stop (a character begun before
// stop is finished) into out, which has room for 6 bytes per byte read; end
// is the text's end. In character mode the text is read as UTF-8 and what is
// not a valid character becomes U+FFFD. Returns the output's end.
char *escape_into(char *out, const unsigned char **from, const unsigned char *stop, const unsigned char *end,
                  bool characters) {
  const unsigned char *p = *from;
  while (p < stop) {
    size_t n = copy_plain(out, p, stop, characters);
    out += n;
    p += n;
    if (p == stop) break;
    if (!characters || *p < 0x80) {
      out = escape_byte(out, *p++);
      continue;
    }
    bytebuf in;
    bytebuf_init(&in, (void *)p, (size_t)(end - p), BYTEBUF_BIG_ENDIAN);
    qz_wchar c = 0;
    if (bytebuf_read_utf8_char_checked(&in, &c) != ERROR_SUCCESS || !qz_wcharisvalid(c)) c = 0xFFFD;
    p = in.cur;
    char utf8[8];
    bytebuf written;
    bytebuf_init(&written, utf8, sizeof utf8, BYTEBUF_BIG_ENDIAN);
    bytebuf_write_utf8_char(&written, c);
    size_t length = bytebuf_size_written(&written);
    copy_short(out, utf8, length);
    out += length;
  }
  *from = p;
  return out;
}

// Strings up to this long are escaped straight into the text once there is
// room for their worst case; longer ones go through in pieces, so that the
// text does not grow for a worst case that seldom comes.
constexpr size_t DIRECT_STRING_MAX = 4096;
constexpr size_t PIECE_IN = 32;

// whole: the text's byte count when it may hold a NUL, else SIZE_MAX (the
// text ends at its NUL).
void write_string(sink *sb, const char *text, size_t whole, bool characters) {
#if defined(__SSE2__)
  // Most texts (every tag, most values) are short and need no escape: the
  // blocks that find their end find that they are plain, and are copied as
  // they are looked at. Anything else starts again on the long way.
  constexpr size_t QUICK_BLOCKS = 4;
  if (text && whole == SIZE_MAX && room_of(sb) > 2 + 16 * QUICK_BLOCKS) {
    const auto *first = (const unsigned char *)text;
    char *out = sb->cur + 1;
    for (size_t at = 0; at < 16 * QUICK_BLOCKS && qz_block_in_page(first + at, 16); at += 16) {
      __m128i v = qz_block_load(first + at);
      _mm_storeu_si128((__m128i *)(out + at), v);
      unsigned mask = stop_bits(v, characters);
      if (!mask) continue;
      size_t n = at + (size_t)__builtin_ctz(mask);
      if (first[n] != 0) break;
      sb->cur[0] = '"';
      out[n] = '"';
      sb->cur = out + n + 1;
      return;
    }
  }
#endif
  size_t n = !text ? 0 : whole != SIZE_MAX ? whole : strlen(text);
  const auto *p = (const unsigned char *)text, *end = p + n;
  size_t worst = 6 * n + 2 + 16;  // every byte as \u00XX, the quotes, and a block's spill
  if (n <= DIRECT_STRING_MAX && (worst < room_of(sb) || (sb->grows && !sb->out_of_memory && grow(sb, worst)))) {
    char *out = sb->cur;
    *out++ = '"';
    out = escape_into(out, &p, end, end, characters);
    *out++ = '"';
    sb->cur = out;
    return;
  }
  put(sb, "\"", 1);
  // A character begun at the piece's end may run past it.
  char piece[6 * (PIECE_IN + 8) + 16];
  while (p < end) {
    const unsigned char *stop = (size_t)(end - p) > PIECE_IN ? p + PIECE_IN : end;
    char *out = escape_into(piece, &p, stop, end, characters);
    put(sb, piece, (size_t)(out - piece));
  }
  put(sb, "\"", 1);
}

// "00" to "99": integers are written two digits at a step.
struct digit_pairs {
  char text[200];
  constexpr digit_pairs() : text() {
    for (int i = 0; i < 100; i++) {
      text[2 * i] = (char)('0' + i / 10);
      text[2 * i + 1] = (char)('0' + i % 10);
    }
  }
};
constexpr digit_pairs kDigitPairs;

void write_magnitude(sink *sb, uint64_t u, bool negative) {
  char buf[24];
  char *end = buf + sizeof buf, *p = end;
  while (u >= 100) {
    p -= 2;
    memcpy(p, kDigitPairs.text + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    p -= 2;
    memcpy(p, kDigitPairs.text + 2 * u, 2);
  } else {
    *--p = (char)('0' + u);
  }
  if (negative) *--p = '-';
  put(sb, p, (size_t)(end - p));
}

void write_integer(sink *sb, int64_t v) { write_magnitude(sb, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, v < 0); }

void write_floating(sink *sb, double v, bool shortest) {
  if (v != v || v - v != 0) {  // NaN and the infinities have no JSON form
    put(sb, "0", 1);
    return;
  }
  char buf[40];
  if (shortest) {
    auto r = std::to_chars(buf, buf + sizeof buf - 2, v);
    size_t n = (size_t)(r.ptr - buf);
    if (!memchr(buf, '.', n) && !memchr(buf, 'e', n)) {
      memcpy(buf + n, ".0", 2);
      n += 2;
    }
    put(sb, buf, n);
    return;
  }
  // The same text as "%g", without printf's cost.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  put(sb, buf, (size_t)(r.ptr - buf));
}

void indent(sink *sb, int depth) {
  static const char spaces[] = "                                                                ";
  size_t n = (size_t)depth * 2;
  if (!sb->grows && strbuf_bytes_remaining(sb) == 0) {  // counting only: deep documents indent quadratically
    sb->overflow += n;
    return;
  }
  while (n) {
    size_t k = n < sizeof spaces - 1 ? n : sizeof spaces - 1;
    put(sb, spaces, k);
    n -= k;
  }
}

// The byte count of a text recorded as holding a NUL, else SIZE_MAX.
size_t whole_length(const arbitree_ref &ref) { return ref.holds_nul && ref.length ? ref.length : SIZE_MAX; }

// Writes the subtree without recursion: down through first children, then
// along next siblings, and back up through parent links.
error_code write_tree(sink *sb, const arbitree_node *top, int options);

error_code write_node(sink *sb, const arbitree_node *top, int options) {
  error_code e = write_tree(sb, top, options);
  if (sb->size > 0) *sb->cur = '\0';
  return e;
}

error_code write_tree(sink *sb, const arbitree_node *top, int options) {
  const bool pretty = options & JSON_INDENT, characters = options & JSON_CHARACTER_ESCAPES,
             shortest = options & JSON_SHORTEST_DOUBLES;
  const arbitree *tree = top->tree;
  const arbitree_node *n = top;
  int depth = 0;
  for (;;) {
    if (n != top) {
      if (pretty) indent(sb, depth);
      if (arbitree_at(tree, n->parent)->type == ARBITREE_OBJECT) {
        write_string(sb, arbitree_get_tag(n), whole_length(n->tag), false);
        put(sb, pretty ? ": " : ":", pretty ? 2 : 1);
      }
    }
    bool descend = false;
    switch (n->type) {
      case ARBITREE_NULL: put(sb, "null", 4); break;
      case ARBITREE_BOOLEAN:
        if (n->value.boolean)
          put(sb, "true", 4);
        else
          put(sb, "false", 5);
        break;
      case ARBITREE_INTEGER: write_integer(sb, n->value.integer); break;
      case ARBITREE_FLOATING: write_floating(sb, n->value.floating, shortest); break;
      case ARBITREE_UNSIGNED: write_magnitude(sb, n->value.unsigned_integer, false); break;
      case ARBITREE_STRING: write_string(sb, arbitree_get_string(n), whole_length(n->value.string), characters); break;
      case ARBITREE_JSON_TEXT: {
        size_t length = 0;
        const char *text = arbitree_get_json_text(n, &length);
        put(sb, text, length);
        break;
      }
      case ARBITREE_OBJECT:
      case ARBITREE_ARRAY:
        put(sb, n->type == ARBITREE_OBJECT ? "{" : "[", 1);
        if (pretty) put(sb, "\n", 1);
        if (n->first != ARBITREE_NONE) {
          descend = true;
        } else {
          if (pretty) indent(sb, depth);
          put(sb, n->type == ARBITREE_OBJECT ? "}" : "]", 1);
        }
        break;
      default: return ERROR_INVALID_ARGUMENT;
    }
    if (descend) {
      n = arbitree_at(tree, n->first);
      depth++;
      continue;
    }
    // The node is complete: move on to its sibling or close its ancestors.
    for (;;) {
      if (n == top) return ERROR_SUCCESS;
      if (n->next != ARBITREE_NONE) {
        put(sb, pretty ? ",\n" : ",", pretty ? 2 : 1);
        n = arbitree_at(tree, n->next);
        break;
      }
      if (pretty) put(sb, "\n", 1);
      n = arbitree_at(tree, n->parent);
      depth--;
      if (pretty) indent(sb, depth);
      put(sb, n->type == ARBITREE_OBJECT ? "}" : "]", 1);
    }
  }
}

}  // namespace

error_code arbitree_to_json_opts(const arbitree_node *node, char *buffer, size_t size, int options) {
  sink sb;
  strbuf_init(&sb, buffer, size > INT32_MAX ? INT32_MAX : (int32_t)size);
  error_code e = write_node(&sb, node, options);
  if (e != ERROR_SUCCESS) return e;
  // A zero-sized buffer holds no text at all: that is a cut too.
  return strbuf_overflow_count(&sb) ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

error_code arbitree_to_json(const arbitree_node *node, char *buffer, size_t size) {
  return arbitree_to_json_opts(node, buffer, size, 0);
}

error_code arbitree_to_json_pretty(const arbitree_node *node, char *buffer, size_t size) {
  return arbitree_to_json_opts(node, buffer, size, JSON_INDENT);
}

error_code arbitree_get_json_length(const arbitree_node *node, size_t *length, int options) {
  sink sb;
  strbuf_init(&sb, nullptr, 0);
  error_code e = write_node(&sb, node, options);
  if (e != ERROR_SUCCESS) return e;
  *length = (size_t)strbuf_overflow_count(&sb);
  return ERROR_SUCCESS;
}

namespace {

// The text in a block from the block cache: at least the scratch size, more
// if the document needs it. On failure the block has gone back.
error_code write_into_block(const arbitree_node *node, size_t initial_size, int options, sink *sb) {
  size_t size = initial_size > JSON_SCRATCH_SIZE ? initial_size : JSON_SCRATCH_SIZE;
  if (size > (size_t)INT32_MAX) size = INT32_MAX;
  auto *buf = (char *)block_cache_take(size);
  if (!buf) return ERROR_OUT_OF_MEMORY;
  strbuf_init(sb, buf, (int32_t)size);
  sb->grows = true;
  error_code e = write_node(sb, node, options);
  if (e == ERROR_SUCCESS && (sb->out_of_memory || strbuf_overflow_count(sb))) e = ERROR_OUT_OF_MEMORY;
  if (e != ERROR_SUCCESS) block_cache_give(sb->start, (size_t)sb->size);
  return e;
}

}  // namespace

error_code arbitree_to_json_dynamic(const arbitree_node *node, char **text, size_t initial_size, int options) {
  // Written into a kept scratch block, then copied out at its length: one
  // copy instead of one per doubling, and no fresh pages for every document.
  sink sb;
  error_code e = write_into_block(node, initial_size, options, &sb);
  if (e != ERROR_SUCCESS) return e;
  size_t length = strbuf_length(&sb);
  char *copy = (char *)small_alloc(length + 1);
  if (copy) {
    memcpy(copy, sb.start, length);
    copy[length] = '\0';
  } else {
    e = ERROR_OUT_OF_MEMORY;
  }
  block_cache_give(sb.start, (size_t)sb.size);
  if (e == ERROR_SUCCESS) *text = copy;
  return e;
}

error_code arbitree_to_json_block(const arbitree_node *node, char **text, size_t *length, size_t *size,
                                  int options) {
  sink sb;
  error_code e = write_into_block(node, 0, options, &sb);
  if (e != ERROR_SUCCESS) return e;
  *length = strbuf_length(&sb);
  *size = (size_t)sb.size;
  *text = sb.start;
  // The scratch block stays with this thread, warm in its cache; the text
  // leaves in a copy. Written straight into a block that another thread
  // last read, every line of it would first have to be fetched back.
  if (*size != JSON_SCRATCH_SIZE) return ERROR_SUCCESS;
  auto *out = (char *)block_cache_take(JSON_SCRATCH_SIZE);
  if (!out) return ERROR_SUCCESS;
  memcpy(out, sb.start, *length + 1);
  block_cache_give(sb.start, JSON_SCRATCH_SIZE);
  *text = out;
  return ERROR_SUCCESS;
}
