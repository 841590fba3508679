// Wide output, and the UTF-8 conversions of wide arguments.
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf_internal.h"

namespace qz_printf_detail {

// Surrogates are encoded as they are; values above 0x10FFFF become U+FFFD.
// With out null it counts. -1 when n is too small.
long wide_to_utf8(char *out, const qz_wchar *s, size_t n) {
  size_t used = 0;
  for (; *s; s++) {
    uint32_t c = *s > 0x10FFFF ? 0xFFFD : *s;
    unsigned char bytes[4];
    size_t len;
    if (c < 0x80) {
      bytes[0] = static_cast<unsigned char>(c), len = 1;
    } else if (c < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 | c >> 6);
      bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F)), len = 2;
    } else if (c < 0x10000) {
      bytes[0] = static_cast<unsigned char>(0xE0 | c >> 12);
      bytes[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F)), len = 3;
    } else {
      bytes[0] = static_cast<unsigned char>(0xF0 | c >> 18);
      bytes[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F)), len = 4;
    }
    if (out) {
      if (used + len > n) return -1;
      std::memcpy(out + used, bytes, len);
    }
    used += len;
  }
  if (out && used < n) out[used] = 0;
  return static_cast<long>(used);
}

// At most n characters; -1 for an illegal or cut-off sequence. Encoded
// surrogates become U+FFFD.
long utf8_to_wide(qz_wchar *out, const char *text, size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t count = 0;
  while (*p && count < n) {
    uint32_t c = *p;
    int extra;
    uint32_t min;
    if (c < 0x80) extra = 0, min = 0;
    else if ((c & 0xE0) == 0xC0) extra = 1, c &= 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, c &= 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, c &= 0x07, min = 0x10000;
    else return -1;
    p++;
    for (int i = 0; i < extra; i++, p++) {
      if ((*p & 0xC0) != 0x80) return -1;
      c = c << 6 | (*p & 0x3F);
    }
    if (c < min || c > 0x10FFFF) return -1;
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out[count++] = c;
  }
  if (count < n) out[count] = 0;
  return static_cast<long>(count);
}

}  // namespace qz_printf_detail

int qz_vswprintf(qz_wchar *buffer, size_t count, const char *format, va_list args) {
  if (count == 0) return 0;
  buffer[0] = 0;
  if (count > SIZE_MAX / 4) return 0;
  auto *text = static_cast<char *>(small_alloc(4 * count));
  if (!text) return 0;
  va_list ap;
  va_copy(ap, args);
  qz_vsprintf(text, 4 * count, format, ap);
  va_end(ap);
  long n = qz_printf_detail::utf8_to_wide(buffer, text, count - 1);
  small_free(text);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

int qz_swprintf(qz_wchar *buffer, size_t count, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = qz_vswprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}
