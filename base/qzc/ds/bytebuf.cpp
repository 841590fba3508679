/*
 * Moves integers, strings, UTF-8 text and raw blocks between a caller's buffer and memory through
 * one cursor kept between start and end. Integers pass byte by byte through write_n and read_n,
 * which apply the byte order and count what is missing. The counts last until bytebuf_init or
 * bytebuf_reset, and seeking leaves them alone, so a series of calls can be tested once at its
 * end. String writers hold back room for the terminator, so a text that was cut short can still
 * end in zero.
 */
#include "base/qzc/ds/bytebuf.h"

#include <cstring>

#include "base/qzc/wc/qz_wcs.h"

// A wrapped sum is smaller than the old count; it is pinned at UINT64_MAX, since a wrap to 0 would
// read as no loss at all.
static inline void add_sat(uint64_t *count, uint64_t n) {
  *count = *count + n < *count ? UINT64_MAX : *count + n;
}

void bytebuf_init(bytebuf *bb, void *memory, size_t length, int endianness) {
  bb->endianness = endianness;
  bb->start = bb->cur = (uint8_t *)memory;
  // Null memory gives an empty range whatever the length, so writes then only add to overflow.
  bb->end = memory ? bb->start + length : bb->start;
  bb->overflow = 0;
  bb->underflow = 0;
}

void bytebuf_reset(bytebuf *bb) {
  bb->cur = bb->start;
  bb->overflow = 0;
  bb->underflow = 0;
}

void bytebuf_skip(bytebuf *bb, size_t n) {
  // The step is cut to what is left, and no underflow is counted.
  bb->cur += n < bytebuf_size_remaining(bb) ? n : bytebuf_size_remaining(bb);
}

void bytebuf_seek(bytebuf *bb, size_t position) {
  size_t total = (size_t)(bb->end - bb->start);
  bb->cur = bb->start + (position < total ? position : total);
}

static void write_n(bytebuf *bb, uint64_t value, int n) {
  for (int i = 0; i < n; i++) {
    // For n = 4 the big-endian shifts are 24, 16, 8, 0, so 0x01020304 goes out as 1, 2, 3, 4. The
    // leading bytes are stored even when the rest do not fit.
    int shift = bb->endianness == BYTEBUF_LITTLE_ENDIAN ? 8 * i : 8 * (n - 1 - i);
    if (bb->cur < bb->end)
      *bb->cur++ = (uint8_t)(value >> shift);
    else
      add_sat(&bb->overflow, 1);
  }
}

static uint64_t read_n(bytebuf *bb, int n) {
  uint64_t value = 0;
  for (int i = 0; i < n; i++) {
    uint64_t byte = 0;
    if (bb->cur < bb->end)
      byte = *bb->cur++;
    else
      add_sat(&bb->underflow, 1);
    int shift = bb->endianness == BYTEBUF_LITTLE_ENDIAN ? 8 * i : 8 * (n - 1 - i);
    value |= byte << shift;
  }
  return value;
}

void bytebuf_write_1(bytebuf *bb, uint8_t value) { write_n(bb, value, 1); }
void bytebuf_write_2(bytebuf *bb, uint16_t value) { write_n(bb, value, 2); }
void bytebuf_write_3(bytebuf *bb, uint32_t value) { write_n(bb, value, 3); }
void bytebuf_write_4(bytebuf *bb, uint32_t value) { write_n(bb, value, 4); }
void bytebuf_write_8(bytebuf *bb, uint64_t value) { write_n(bb, value, 8); }
uint8_t bytebuf_read_1(bytebuf *bb) { return (uint8_t)read_n(bb, 1); }
uint16_t bytebuf_read_2(bytebuf *bb) { return (uint16_t)read_n(bb, 2); }
uint32_t bytebuf_read_3(bytebuf *bb) { return (uint32_t)read_n(bb, 3); }
uint32_t bytebuf_read_4(bytebuf *bb) { return (uint32_t)read_n(bb, 4); }
uint64_t bytebuf_read_8(bytebuf *bb) { return read_n(bb, 8); }

void bytebuf_write_string(bytebuf *bb, const char *text) {
  for (; *text; text++) {
    // The second byte is held for the terminator: in 3 bytes "abc" becomes "ab" and a zero, with
    // overflow 1.
    if (bytebuf_size_remaining(bb) >= 2)
      *bb->cur++ = (uint8_t)*text;
    else
      add_sat(&bb->overflow, 1);
  }
  bytebuf_write_1(bb, 0);
}

size_t bytebuf_read_string(bytebuf *bb, char *buffer, size_t size) {
  if (size == 0) return 0;
  size_t i = 0;
  for (; i < size && bb->cur < bb->end; i++) {
    char c = (char)*bb->cur++;
    buffer[i] = c;
    if (c == '\0') break;
  }
  // If size bytes came without a zero, the last one is consumed but replaced by the terminator:
  // size 4 on "hello" takes "hell" and returns "hel".
  size_t kept = i < size ? i : size - 1;
  buffer[kept] = '\0';
  return kept;
}

size_t bytebuf_read_truncatable_string(bytebuf *bb, char *buffer, size_t size) {
  // A zero word in front means that no string bytes are read after it. With fewer than four bytes
  // left, neither the cursor nor the buffer is touched.
  if (bytebuf_size_remaining(bb) < 4) return 0;
  if (bytebuf_read_4(bb) == 0) {
    if (size) buffer[0] = '\0';
    return 0;
  }
  return bytebuf_read_string(bb, buffer, size);
}

size_t bytebuf_read_string16(bytebuf *bb, uint16_t *buffer, size_t count) {
  if (count == 0) return 0;
  size_t i = 0;
  // Only whole units are read, so an odd last byte stays unread and no underflow is counted.
  for (; i < count && bytebuf_size_remaining(bb) >= 2; i++) {
    uint16_t c = bytebuf_read_2(bb);
    buffer[i] = c;
    if (c == 0) break;
  }
  size_t kept = i < count ? i : count - 1;
  buffer[kept] = 0;
  return kept;
}

void bytebuf_write_string32(bytebuf *bb, const qz_wchar *text) {
  size_t missed = 0;
  for (; *text; text++) {
    if (bytebuf_size_remaining(bb) >= 8)
      bytebuf_write_4(bb, *text);
    else
      missed++;
  }
  // Writes the terminator plus one zero unit for each character left out, so overflow grows by the
  // missing size. Two characters in 8 bytes store the first and one zero; the second zero counts
  // 4.
  for (size_t i = 0; i <= missed; i++) bytebuf_write_4(bb, 0);
}

size_t bytebuf_read_string32(bytebuf *bb, qz_wchar *buffer, size_t count) {
  size_t kept = 0;
  for (;;) {
    qz_wchar c = bytebuf_read_4(bb);
    // Characters beyond the buffer are still consumed up to the zero. Underflow is sticky, so a
    // shortage from an earlier call also ends this loop after one unit.
    if (c == 0 || bytebuf_underflow(bb)) break;
    if (kept + 1 < count) buffer[kept++] = c;
  }
  if (count) buffer[kept] = 0;
  return kept;
}

static size_t utf8_length(qz_wchar c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

error_code bytebuf_write_utf8_char(bytebuf *bb, qz_wchar c) {
  if (!qz_wcharisvalid(c)) c = 0xFFFD;
  size_t len = utf8_length(c);
  // After a loss, characters are only measured, so a short one can't land behind a gap.
  if (bb->overflow) {
    add_sat(&bb->overflow, len);
    return ERROR_TRUNCATED;
  }
  // Any character but zero must leave a byte free for the terminator.
  size_t need = c == 0 ? len : len + 1;
  size_t r = bytebuf_size_remaining(bb);
  if (r < need) {
    add_sat(&bb->overflow, need - r);
    return ERROR_TRUNCATED;
  }
  if (len == 1) {
    *bb->cur++ = (uint8_t)c;
  } else {
    static const uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Fills from the last byte back, six bits at a time: 0x20AC gives AC, then 82, then the lead
    // E0 | 2 = E2.
    for (size_t i = len - 1; i > 0; i--) {
      bb->cur[i] = (uint8_t)(0x80 | (c & 0x3F));
      c >>= 6;
    }
    bb->cur[0] = (uint8_t)(lead[len] | c);
    bb->cur += len;
  }
  return ERROR_SUCCESS;
}

// Decodes one character; `*length` receives the number of bytes of the form.
static error_code read_utf8(bytebuf *bb, qz_wchar *out, int *length) {
  *length = 0;
  if (bb->cur >= bb->end) {
    add_sat(&bb->underflow, 1);
    return ERROR_TRUNCATED;
  }
  uint8_t b = *bb->cur++;
  *length = 1;
  if (b < 0x80) {
    *out = b;
    return ERROR_SUCCESS;
  }
  int extra;
  qz_wchar c;
  // The high bits of the lead byte give the number of bytes to follow; 80 to BF, FE and FF can't
  // lead and are syntax errors.
  if ((b & 0xE0) == 0xC0) {
    extra = 1, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, c = b & 0x07;
  } else if ((b & 0xFC) == 0xF8) {
    extra = 4, c = b & 0x03;
  } else if ((b & 0xFE) == 0xFC) {
    extra = 5, c = b & 0x01;
  } else {
    return ERROR_SYNTAX;
  }
  for (int i = 0; i < extra; i++) {
    if (bb->cur >= bb->end) {
      add_sat(&bb->underflow, 1);
      return ERROR_TRUNCATED;
    }
    uint8_t t = *bb->cur++;
    ++*length;
    // The offending byte is already consumed: after C3 41 the cursor stands past the 41.
    if ((t & 0xC0) != 0x80) return ERROR_SYNTAX;
    c = (c << 6) | (t & 0x3F);
  }
  // Reached with all bytes present, so this catches a shortage left by an earlier read.
  if (bb->underflow) return ERROR_TRUNCATED;
  *out = c;
  return ERROR_SUCCESS;
}

error_code bytebuf_read_utf8_char(bytebuf *bb, qz_wchar *code_point) {
  int length;
  return read_utf8(bb, code_point, &length);
}

error_code bytebuf_read_utf8_char_checked(bytebuf *bb, qz_wchar *code_point) {
  int length;
  qz_wchar c = 0;
  error_code e = read_utf8(bb, &c, &length);
  if (e != ERROR_SUCCESS) return e;
  // Compares with the shortest form: C0 AF gives 2F, which needs 1 byte, not 2. utf8_length is at
  // most 4, so five- and six-byte forms fail here too.
  if (length > 1 && utf8_length(c) != (size_t)length) return ERROR_SYNTAX;
  *code_point = c;
  return ERROR_SUCCESS;
}

error_code bytebuf_write_utf8(bytebuf *bb, const qz_wchar *text) {
  error_code first = ERROR_SUCCESS;
  for (; *text; text++) {
    error_code e = bytebuf_write_utf8_char(bb, *text);
    if (e == ERROR_SUCCESS) continue;
    first = e;
    // Measure the rest so the caller learns the size it needs.
    for (text++; *text; text++) bytebuf_write_utf8_char(bb, *text);
    break;
  }
  bytebuf_write_1(bb, 0);
  return first;
}

size_t bytebuf_read_utf8(bytebuf *bb, qz_wchar *buffer, size_t count) {
  size_t n = 0;
  for (;;) {
    qz_wchar c;
    if (bytebuf_read_utf8_char_checked(bb, &c) != ERROR_SUCCESS || c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Without a low surrogate next, the cursor returns to just after the high one and the text
      // ends there.
      uint8_t *back = bb->cur;
      qz_wchar low;
      if (bytebuf_read_utf8_char_checked(bb, &low) == ERROR_SUCCESS && low >= 0xDC00 &&
          low <= 0xDFFF) {
        // D83D and DE00 give 0xF400 + 0x200 + 0x10000 = 0x1F600.
        c = ((c & 0x3FF) << 10) + (low & 0x3FF) + 0x10000;
      } else {
        bb->cur = back;
        break;
      }
    }
    if (!qz_wcharisvalid(c)) break;
    // The count runs on past a full buffer, so a null buffer yields the whole length.
    if (buffer && n + 1 < count) buffer[n] = c;
    n++;
  }
  if (buffer && count) buffer[n < count ? n : count - 1] = 0;
  return buffer && count && n >= count ? count - 1 : n;
}

void bytebuf_write_blob(bytebuf *bb, const void *data, size_t length) {
  size_t r = bytebuf_size_remaining(bb);
  size_t copy = length < r ? length : r;
  // memcpy must not get null pointers even for zero bytes.
  if (copy) memcpy(bb->cur, data, copy);
  bb->cur += copy;
  add_sat(&bb->overflow, length - copy);
}

void bytebuf_read_blob(bytebuf *bb, void *memory, size_t length) {
  size_t r = bytebuf_size_remaining(bb);
  size_t copy = length < r ? length : r;
  if (copy) memcpy(memory, bb->cur, copy);
  if (length > copy) memset((uint8_t *)memory + copy, 0, length - copy);
  bb->cur += copy;
  add_sat(&bb->underflow, length - copy);
}

size_t bytebuf_write_placeholder(bytebuf *bb, size_t n) {
  // An offset that bytebuf_seek takes, for filling the space in later.
  size_t at = bytebuf_size_written(bb);
  for (size_t i = 0; i < n; i++) bytebuf_write_1(bb, 0);
  return at;
}

error_code bytebuf_parse_evsip(bytebuf *bb, void *user, bytebuf_evsip_callback callback) {
  if (bb->endianness != BYTEBUF_BIG_ENDIAN) return ERROR_INVALID_ARGUMENT;
  if (bytebuf_size_remaining(bb) == 0) return ERROR_SUCCESS;
  while (bytebuf_size_remaining(bb) >= 8) {
    uint32_t key = bytebuf_read_4(bb);
    uint32_t length = bytebuf_read_4(bb);
    // Tested before the value's buffer is made, which therefore can't reach past the end.
    if (length > bytebuf_size_remaining(bb)) return ERROR_SYNTAX;
    bytebuf value;
    // The callback has its own cursor, so how much it reads does not affect the walk.
    bytebuf_init(&value, bb->cur, length, bb->endianness);
    error_code e = callback(user, key, &value);
    if (e != ERROR_SUCCESS) return e;
    bb->cur += length;
    if (bytebuf_size_remaining(bb) == 0) return ERROR_SUCCESS;
  }
  // Fewer than eight bytes were left, too few for a key and a length; callbacks for earlier items
  // have already run.
  return ERROR_SYNTAX;
}
