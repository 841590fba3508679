/*
 * Validates UTF-8 in one forward pass, skipping ASCII in blocks and decoding other sequences to
 * check their range.
 */
#include "phone/hollin/desktop/app/ecapi/Utf8.h"

#include <cstdint>
#include <cstring>

bool isValidUtf8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    // Eight plain ASCII bytes at a time: most of what the core writes.
    if (end - p >= 8) {
      // memcpy because p may not be aligned for a 64-bit read.
      uint64_t word;
      memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    int extra;
    uint32_t cp;
    // C0 and C1 are refused since they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
    else return false;
    // The lead byte counts in end - p: E2 82 at the end leaves 2, not more than extra = 2, so it
    // fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}
