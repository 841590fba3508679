/*
 * Builds text in a caller's buffer, with cur as the place of the next character. An append takes
 * the space left from room, copies what fits and hands the full length to account, which moves cur
 * or adds the lost part to overflow. strbuf_init must come first, since the other functions rely
 * on the fields it sets.
 */
#include "base/qzc/ds/strbuf.h"

#include <cstring>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/qz_printf.h"

void strbuf_init(strbuf *sb, char *buffer, int32_t size) {
  sb->start = buffer;
  sb->cur = buffer;
  sb->size = size > 0 ? size : 0;
  if (sb->size > 0 && buffer) {
    buffer[0] = '\0';
    sb->overflow = 0;
  } else {
    sb->size = 0;
    // With no buffer the count starts at 1 for the NUL, so it ends as the size needed: "abc" and
    // "de" give 1 + 3 + 2 = 6.
    sb->overflow = 1;
  }
}

// Room at cur including the NUL's byte.
static size_t room(const strbuf *sb) {
  return sb->size > 0 ? (size_t)sb->size - (size_t)(sb->cur - sb->start) : 0;
}

// Bookkeeping once `n` bytes were offered and at most room-1 were copied.
static void account(strbuf *sb, size_t n) {
  size_t r = room(sb);
  if (n < r) {
    sb->cur += n;
    return;
  }
  // Of r bytes one is kept for the NUL, so n - (r - 1) characters are lost: 11 offered to 10 bytes
  // lose 2. With no buffer r is 0 and all n count.
  sb->overflow += sb->size > 0 ? n - r + 1 : n - r;
  if (sb->size > 0) {
    sb->cur = sb->start + sb->size - 1;
    *sb->cur = '\0';
  }
}

void strbuf_append(strbuf *sb, const char *text) { strbuf_append_n(sb, text, strlen(text)); }

void strbuf_append_n(strbuf *sb, const char *text, size_t n) {
  size_t r = room(sb);
  if (r > 0) {
    size_t copy = n < r - 1 ? n : r - 1;
    memcpy(sb->cur, text, copy);
    sb->cur[copy] = '\0';
  }
  account(sb, n);
}

void strbuf_appendc(strbuf *sb, char c) {
  // One byte for the character and one for the NUL.
  if (room(sb) >= 2) {
    *sb->cur++ = c;
    *sb->cur = '\0';
  } else {
    sb->overflow++;
  }
}

void strbuf_appendv(strbuf *sb, const char *format, va_list args) {
  size_t r = room(sb);
  int n = qz_vsprintf(r ? sb->cur : nullptr, r, format, args);
  if (n < 0) n = 0;
  account(sb, (size_t)n);
}

void strbuf_appendf(strbuf *sb, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  strbuf_appendv(sb, format, ap);
  va_end(ap);
}

void strbuf_appendftime(strbuf *sb, const char *format, const struct tm *tm) {
  size_t r = room(sb);
  if (r == 0) return;
  size_t n = strftime(sb->cur, r, format, tm);
  // strftime returns 0 when the result does not fit and leaves the bytes undefined, so the old end
  // is restored.
  if (n == 0) {
    *sb->cur = '\0';
    return;
  }
  sb->cur += n;
}

void strbuf_append_bytebuf_hexdump(strbuf *sb, bytebuf *bb) {
  size_t n = bytebuf_size_written(bb);
  uint8_t *saved = bb->cur;
  // bytebuf_read_1 reads from cur, so cur goes to the start for the dump and is put back
  // afterwards.
  bb->cur = bb->start;
  for (size_t i = 0; i < n; i++) {
    if (i % 16 == 0) {
      if (i) strbuf_appendc(sb, '\n');
      strbuf_appendf(sb, "%04zx: ", i);
    }
    strbuf_appendf(sb, " %02x", (unsigned)bytebuf_read_1(bb));
  }
  bb->cur = saved;
  // Too little space for the dots: the last three characters make way for them, or the whole text
  // if it is shorter than four.
  if (strbuf_bytes_remaining(sb) <= 2) {
    if (strbuf_length(sb) < 4)
      strbuf_reset(sb);
    else
      strbuf_rewind(sb, 3);
    strbuf_append(sb, "...");
  }
}

size_t strbuf_bytes_remaining(const strbuf *sb) {
  size_t r = room(sb);
  return r ? r - 1 : 0;
}

void strbuf_rewind(strbuf *sb, size_t n) {
  if (n >= strbuf_length(sb)) {
    strbuf_reset(sb);
    return;
  }
  sb->cur -= n;
  *sb->cur = '\0';
}

void strbuf_delete_from_front(strbuf *sb, size_t n) {
  size_t len = strbuf_length(sb);
  if (n >= len) {
    strbuf_reset(sb);
    return;
  }
  // The ranges may overlap, hence memmove. The NUL is not moved but written again at the new end.
  memmove(sb->start, sb->start + n, len - n);
  sb->cur -= n;
  *sb->cur = '\0';
}

void strbuf_reset(strbuf *sb) {
  sb->cur = sb->start;
  if (sb->size > 0) {
    *sb->start = '\0';
    sb->overflow = 0;
  } else {
    sb->overflow = 1;
  }
}

void strbuf_advance(strbuf *sb, size_t n) {
  size_t r = strbuf_bytes_remaining(sb);
  // This path only steps over bytes the caller has already placed at cur and writes no NUL.
  if (n < r) {
    sb->cur += n;
    return;
  }
  sb->overflow += n - r;
  if (sb->size > 0) {
    sb->cur = sb->start + sb->size - 1;
    *sb->cur = '\0';
  }
}
