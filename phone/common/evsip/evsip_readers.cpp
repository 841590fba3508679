// The value readers every item parser shares.
#include <cstddef>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/evsip_parse.h"

namespace {


// Valid UTF-8 as the protocol allows it: no overlong forms, surrogates or
// code points above U+10FFFF.
bool utf8_is_strict(const uint8_t *text, size_t length) {
  bytebuf bb;
  // bytebuf_init takes a pointer to writable bytes, hence the cast; the loop below only reads
  // through it.
  bytebuf_init(&bb, const_cast<uint8_t *>(text), length, BYTEBUF_BIG_ENDIAN);
  while (bytebuf_size_remaining(&bb)) {
    qz_wchar c = 0;
    if (bytebuf_read_utf8_char_checked(&bb, &c) != ERROR_SUCCESS) return false;
    // Four-byte sequences can encode values above U+10FFFF, and ED A0 80 gives U+D800. Overlong
    // forms do not show here, since C0 AF would come out as a plain 0x2F; the checked read has to
    // refuse those.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

// 0x08 toggles bold and is dropped; bold characters carry bit 31. Returns
// the characters kept.
size_t drop_bold_toggles(qz_wchar *text, size_t count) {
  bool bold = false;
  size_t out = 0;
  for (size_t i = 0; i < count; i++) {
    qz_wchar c = text[i];
    if (c == 0x08) {
      bold = !bold;
      continue;
    }
    // Works in place: out never passes i, so no character is overwritten before it is read. Cells
    // from the returned count on keep old characters, which the caller must clear.
    text[out++] = bold ? (c | EVSIP_BOLD_BIT) : c;
  }
  return out;
}

// Whether the text before its last byte is ASCII without a NUL.
bool ascii_before_end(const uint8_t *data, uint32_t length) {
  // Written as i + 1 < length because length - 1 would wrap for an empty value. The last byte is
  // left for the caller to check.
  for (uint32_t i = 0; i + 1 < length; i++) {
    if (data[i] == 0 || data[i] >= 0x80) return false;
  }
  return true;
}

// Relies on parse_string having zeroed destination. The length is checked before toggles are
// dropped, so they count against the capacity too.
bool parse_string_utf8(uint32_t key, qz_wchar *destination, size_t capacity, const uint8_t *data, uint32_t length) {
  // Most texts are ASCII: one character a byte, nothing to decode.
  if (length >= 1 && data[length - 1] == 0 && ascii_before_end(data, length)) {
    size_t n = length - 1;
    // n leaves out the terminator, so n equal to capacity is already one too many.
    if (n >= capacity) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X exceeds valid length (length=%i, max=%i, res=%i)", key, static_cast<int>(length),
              static_cast<int>(capacity), static_cast<int>(n));
      return false;
    }
    for (size_t i = 0; i < n; i++) destination[i] = data[i];
    size_t out = drop_bold_toggles(destination, n);
    // Clears what the dropped toggles left behind: for a, 08, b, 08, c, n is 5 and out is 3, and
    // cells 3 and 4 still hold 08 and c.
    for (size_t i = out; i < n; i++) destination[i] = 0;
    return true;
  }
  // The first zero must be the last byte, which refuses both a missing terminator and text after
  // one. The length test comes first so that an empty value is never searched.
  if (length < 1 || memchr(data, 0, length) != data + length - 1 || !utf8_is_strict(data, length - 1)) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X is not a valid UTF8 string", key);
    return false;
  }
  // With no destination this only counts the characters. It needs no length because the terminator
  // was verified above.
  long n = qz_mbstowcs(nullptr, reinterpret_cast<const char *>(data), 0);
  if (n < 0) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X is not a valid UTF8 string", key);
    return false;
  }
  if (static_cast<size_t>(n) >= capacity) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X exceeds valid length (length=%i, max=%i, res=%i)", key, static_cast<int>(length),
            static_cast<int>(capacity), static_cast<int>(n));
    return false;
  }
  qz_mbstowcs(destination, reinterpret_cast<const char *>(data), capacity);
  size_t out = drop_bold_toggles(destination, qz_wcsnlen(destination, capacity));
  for (size_t i = out; i < capacity; i++) destination[i] = 0;
  return true;
}

// Characters are copied as they come, bit 31 for bold included, so there is no toggle pass here.
bool parse_string_utf32(uint32_t key, qz_wchar *destination, size_t capacity, const uint8_t *data, uint32_t length) {
  if (length % 4 != 0) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length", key);
    return false;
  }
  size_t chars = length / 4;
  // chars includes the terminator, so equality still fits, unlike in the UTF-8 reader.
  if (chars > capacity) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X exceeds valid length (length=%i, max=%i)", key, static_cast<int>(length),
            static_cast<int>(capacity));
    return false;
  }
  // Zero passes both tests above and must stop here, before chars - 1 would wrap.
  if (chars == 0) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had zero length", key);
    return false;
  }
  // chars stands for "no zero found". Only chars - 1 is accepted below, so a missing terminator
  // and an early one fail the same test.
  size_t first_zero = chars;
  for (size_t i = 0; i < chars && first_zero == chars; i++)
    if (evsip_read_u32(data + 4 * i) == 0) first_zero = i;
  if (first_zero != chars - 1) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X is not a valid UTF32 string", key);
    return false;
  }
  for (size_t i = 0; i < chars; i++) destination[i] = evsip_read_u32(data + 4 * i);
  return true;
}

// The length must match exactly. The fixed-size readers call this before touching data, so a short
// value is not read past its end.
bool check_length(uint32_t key, uint32_t length, uint32_t expected) {
  if (length == expected) return true;
  QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length (%u), expecting %u", key, length, expected);
  return false;
}

}  // namespace

// Big-endian, and read byte by byte so that p needs no alignment; the caller must ensure 4
// readable bytes. The casts keep a first byte of 0x80 or more from being shifted into the sign bit
// of an int.
uint32_t evsip_read_u32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// On failure out is left as it was, so a caller can keep its earlier value.
bool parse_uint32(uint32_t key, const uint8_t *data, uint32_t length, uint32_t *out) {
  if (!check_length(key, length, 4)) return false;
  *out = evsip_read_u32(data);
  return true;
}

bool parse_int32(uint32_t key, const uint8_t *data, uint32_t length, int32_t *out) {
  uint32_t v;
  if (!parse_uint32(key, data, length, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool parse_qz_bool(uint32_t key, const uint8_t *data, uint32_t length, bool *out) {
  uint32_t v;
  if (!parse_uint32(key, data, length, &v)) return false;
  *out = v != 0;
  return true;
}

bool parse_uint64(uint32_t key, const uint8_t *data, uint32_t length, uint64_t *out) {
  // The high word comes first on the wire.
  if (!check_length(key, length, 8)) return false;
  *out = (static_cast<uint64_t>(evsip_read_u32(data)) << 32) | evsip_read_u32(data + 4);
  return true;
}

// Reads the same bits as signed: FF FF FF FF FF FF FF FE gives -2.
bool parse_int64(uint32_t key, const uint8_t *data, uint32_t length, int64_t *out) {
  uint64_t v;
  if (!parse_uint64(key, data, length, &v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool parse_string(uint32_t key, qz_wchar *destination, size_t capacity, const uint8_t *data, uint32_t length,
                  bool utf8) {
  if (capacity == 0) return false;
  // Both readers below count on this: they return early on errors and do not write a terminator of
  // their own past the text.
  for (size_t i = 0; i < capacity; i++) destination[i] = 0;
  return utf8 ? parse_string_utf8(key, destination, capacity, data, length)
              : parse_string_utf32(key, destination, capacity, data, length);
}

bool parse_url(uint32_t key, char *destination, size_t capacity, const uint8_t *data, uint32_t length) {
  memset(destination, 0, capacity);
  // length includes the terminator, so a value of exactly capacity bytes fits.
  if (length > capacity) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X exceeds valid length (length=%i, max=%i)", key, static_cast<int>(length),
            static_cast<int>(capacity));
    return false;
  }
  if (length == 0) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had zero length", key);
    return false;
  }
  // Fails for a missing terminator and for one before the last byte, so the copy below is a
  // complete C string.
  if (memchr(data, 0, length) != data + length - 1) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X is not a valid string", key);
    return false;
  }
  memcpy(destination, data, length);
  return true;
}

bool evsip_check_container(const char *name, const uint8_t *data, uint32_t length) {
  // 64 bits wide, so an item length near 0xFFFFFFFF cannot wrap round to a position inside the
  // value.
  uint64_t at = 0;
  // Leaving the loop once at passes length keeps this subtraction from going below zero. An empty
  // container skips the loop and is accepted.
  while (length - at >= 8) {
    // Only the length at offset 4 matters; keys are not looked at and nested items are not
    // entered. Eleven bytes holding one empty item stop at 8, which is logged as extra=-3.
    at += 8 + static_cast<uint64_t>(evsip_read_u32(data + at + 4));
    if (at > length) break;
  }
  if (at == length) return true;
  // A head that does not fit also ends the walk short of the end.
  QZ_WARN(DEBUG_EVSIP, "%s had invalid length (%u, extra=%ti)", name, length,
          static_cast<ptrdiff_t>(static_cast<int64_t>(at) - static_cast<int64_t>(length)));
  return false;
}
