/*
 * Builds and splits integers one byte at a time, so pointers need no alignment; no length is
 * checked, so callers must guarantee two or four bytes.
 */
#pragma once
// Big-endian field access for the RTP and RTCP wire forms.

#include <cstdint>

inline uint16_t rtp_get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t rtp_get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Only the low 16 bits of v are stored: 0x12345 becomes 23 45.
inline void rtp_put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void rtp_put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
