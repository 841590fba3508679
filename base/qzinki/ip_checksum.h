#pragma once
// The Internet one's-complement sum (IPv4 header, TCP, UDP and ICMP).
#include <cstddef>
#include <cstdint>

// Adds the bytes, read as big-endian 16-bit words, to a running sum.
uint32_t qzink_sum(const void *data, size_t length, uint32_t sum);
// Folds a running sum to 16 bits and complements it: the checksum field.
uint16_t qzink_fold(uint32_t sum);
// The pseudo-header sum of TCP and UDP (addresses in network order).
uint32_t qzink_pseudo_sum(uint32_t source, uint32_t destination, uint8_t protocol, uint32_t length);
// Writes a 20-byte IPv4 header with its checksum.
void qzink_write_ipv4_header(uint8_t *ip, uint8_t tos, uint16_t total_length, uint16_t id, uint8_t protocol,
                             uint32_t source, uint32_t destination);
inline uint16_t qzink_get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t qzink_get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void qzink_put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void qzink_put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
