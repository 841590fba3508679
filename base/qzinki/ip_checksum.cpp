#include "base/qzinki/ip_checksum.h"

#include <cstring>

// Summed in the machine's byte order, 32 bytes a pass into four
// accumulators: a one's-complement sum changes with its words' byte order
// only by the same swap of its own bytes (RFC 1071), so the folded sum,
// stored and read back big-endian, is the sum of big-endian words.
uint32_t qzink_sum(const void *data, size_t length, uint32_t sum) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t acc[4] = {0, 0, 0, 0};
  while (length >= 32) {
    for (int k = 0; k < 4; k++) {
      uint64_t w;
      memcpy(&w, p + 8 * k, 8);
      acc[k] += (w & 0xffffffffu) + (w >> 32);
    }
    p += 32;
    length -= 32;
  }
  uint64_t native = acc[0] + acc[1] + acc[2] + acc[3];
  uint16_t w;
  for (; length >= 2; p += 2, length -= 2) {
    memcpy(&w, p, 2);
    native += w;
  }
  // A last odd byte is padded with a zero byte after it.
  if (length) {
    const uint8_t last[2] = {p[0], 0};
    memcpy(&w, last, 2);
    native += w;
  }
  while (native >> 16) native = (native & 0xffff) + (native >> 16);
  w = static_cast<uint16_t>(native);
  uint8_t bytes[2];
  memcpy(bytes, &w, 2);
  uint64_t total = static_cast<uint64_t>(sum) + qzink_get16(bytes);
  while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
  uint32_t s = static_cast<uint32_t>(total);
  // Keep headroom for later additions.
  s = (s & 0xffff) + (s >> 16);
  return s;
}

uint16_t qzink_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t qzink_pseudo_sum(uint32_t source, uint32_t destination, uint8_t protocol, uint32_t length) {
  uint8_t pseudo[12];
  memcpy(pseudo, &source, 4);
  memcpy(pseudo + 4, &destination, 4);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  qzink_put16(pseudo + 10, static_cast<uint16_t>(length));
  return qzink_sum(pseudo, sizeof pseudo, 0);
}

void qzink_write_ipv4_header(uint8_t *ip, uint8_t tos, uint16_t total_length, uint16_t id, uint8_t protocol,
                             uint32_t source, uint32_t destination) {
  ip[0] = 0x45;
  ip[1] = tos;
  qzink_put16(ip + 2, total_length);
  qzink_put16(ip + 4, id);
  ip[6] = 0;
  ip[7] = 0;
  ip[8] = 64;
  ip[9] = protocol;
  ip[10] = 0;
  ip[11] = 0;
  memcpy(ip + 12, &source, 4);
  memcpy(ip + 16, &destination, 4);
  qzink_put16(ip + 10, qzink_fold(qzink_sum(ip, 20, 0)));
}
