#pragma once
// Big-endian words of the device frames the controllers build.

#include <cstdint>

// Writes v at p; the byte after it.
inline uint8_t *controller_put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}
