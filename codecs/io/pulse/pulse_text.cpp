// Device names are outside input (a Bluetooth device names itself): they
// are copied bounded and never split inside a character.

#include <cstring>

#include "codecs/io/pulse/pulse_shared.h"

void pulse_copy_utf8(char *dst, size_t size, const char *src) {
  if (size == 0) return;
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  size_t n = strnlen(src, size);
  if (n >= size) {
    n = size - 1;
    // Step back over continuation bytes to the lead byte, and drop the
    // character when it does not fit whole.
    size_t lead = n;
    while (lead > 0 && (static_cast<unsigned char>(src[lead]) & 0xC0) == 0x80) lead--;
    n = lead;
  }
  memcpy(dst, src, n);
  dst[n] = '\0';
}
