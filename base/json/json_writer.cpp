#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/json/json.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/block_cache.h"
#include "base/qzc/wc/qz_wcs.h"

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

// The same for at most 16 bytes.
inline void put_short(sink *sb, const char *data, size_t n) {
  if (n < room_of(sb) || (sb->grows && !sb->out_of_memory && grow(sb, n))) {
    copy_short(sb->cur, data, n);
    sb->cur += n;
    return;
  }
  strbuf_append_n(sb, data, n);
}

// Bytes that escaping copies as they are: in byte mode, and in character
// mode (where only ASCII is copied without being read as UTF-8).
struct plain_table {
  bool plain[256];
  constexpr plain_table(bool ascii) : plain() {
    for (int i = 0; i < 256; i++) plain[i] = i >= 32 && i != '"' && i != '\\' && (!ascii || i < 0x80);
  }
};
constexpr plain_table kPlain(false), kPlainAscii(true);

// Copies the run of plain bytes from p straight into the text while there is
// room, else through put; returns the first byte that is not plain.
const unsigned char *copy_plain(sink *sb, const unsigned char *p, const plain_table &table) {
  for (;;) {
    size_t room = room_of(sb);
    if (room > 1) {
      char *out = sb->cur, *last = out + room - 1;  // the NUL's byte stays free
      while (out < last && table.plain[*p]) *out++ = (char)*p++;
      sb->cur = out;
      if (out < last) return p;
    }
    const unsigned char *run = p;
    while (table.plain[*p] && p - run < 4096) p++;
    if (p == run) return p;
    put(sb, (const char *)run, (size_t)(p - run));
  }
}

void escape_byte(sink *sb, unsigned char c) {
  char esc[8];
  switch (c) {
    case '"': put(sb, "\\\"", 2); return;
    case '\\': put(sb, "\\\\", 2); return;
    case 8: put(sb, "\\b", 2); return;
    case 9: put(sb, "\\t", 2); return;
    case 10: put(sb, "\\n", 2); return;
    case 12: put(sb, "\\f", 2); return;
    case 13: put(sb, "\\r", 2); return;
    default: {
      static const char hex[] = "0123456789abcdef";
      memcpy(esc, "\\u00", 4);
      esc[4] = hex[c >> 4];
      esc[5] = hex[c & 15];
      put(sb, esc, 6);
    }
  }
}

void escape_bytes(sink *sb, const char *text) {
  const auto *p = (const unsigned char *)text;
  for (;;) {
    p = copy_plain(sb, p, kPlain);
    if (!*p) return;
    escape_byte(sb, *p++);
  }
}

// Reads the text as UTF-8; what is not a valid character becomes U+FFFD.
void escape_characters(sink *sb, const char *text) {
  const auto *p = (const unsigned char *)text;
  const unsigned char *end = nullptr;  // found at the first byte above ASCII
  for (;;) {
    p = copy_plain(sb, p, kPlainAscii);
    if (!*p) return;
    if (*p < 0x80) {
      escape_byte(sb, *p++);
      continue;
    }
    if (!end) end = p + strlen((const char *)p);
    bytebuf in;
    bytebuf_init(&in, (void *)p, (size_t)(end - p), BYTEBUF_BIG_ENDIAN);
    qz_wchar c = 0;
    if (bytebuf_read_utf8_char_checked(&in, &c) != ERROR_SUCCESS || !qz_wcharisvalid(c)) c = 0xFFFD;
    p = in.cur;
    char utf8[8];
    bytebuf out;
    bytebuf_init(&out, utf8, sizeof utf8, BYTEBUF_BIG_ENDIAN);
    bytebuf_write_utf8_char(&out, c);
    put_short(sb, utf8, bytebuf_size_written(&out));
  }
}

void write_string(sink *sb, const char *text, bool characters) {
  put(sb, "\"", 1);
  if (text) characters ? escape_characters(sb, text) : escape_bytes(sb, text);
  put(sb, "\"", 1);
}

void write_integer(sink *sb, int64_t v) {
  char buf[24];
  char *end = buf + sizeof buf, *p = end;
  uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  do *--p = (char)('0' + u % 10);
  while (u /= 10);
  if (v < 0) *--p = '-';
  put(sb, p, (size_t)(end - p));
}

void write_floating(sink *sb, double v) {
  if (v != v || v - v != 0) {  // NaN and the infinities have no JSON form
    put(sb, "0", 1);
    return;
  }
  // The same text as "%g", without printf's cost.
  char buf[32];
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

// Writes the subtree without recursion: down through first children, then
// along next siblings, and back up through parent links.
error_code write_tree(sink *sb, const arbitree_node *top, int options);

error_code write_node(sink *sb, const arbitree_node *top, int options) {
  error_code e = write_tree(sb, top, options);
  if (sb->size > 0) *sb->cur = '\0';
  return e;
}

error_code write_tree(sink *sb, const arbitree_node *top, int options) {
  const bool pretty = options & JSON_INDENT, characters = options & JSON_CHARACTER_ESCAPES;
  const arbitree *tree = top->tree;
  const arbitree_node *n = top;
  int depth = 0;
  for (;;) {
    if (n != top) {
      if (pretty) indent(sb, depth);
      if (arbitree_get_parent(n)->type == ARBITREE_OBJECT) {
        write_string(sb, arbitree_get_tag(n), false);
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
      case ARBITREE_FLOATING: write_floating(sb, n->value.floating); break;
      case ARBITREE_STRING: write_string(sb, arbitree_get_string(n), characters); break;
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
      n = arbitree_get_parent(n);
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
  *text = sb.start;
  *length = strbuf_length(&sb);
  *size = (size_t)sb.size;
  return ERROR_SUCCESS;
}
