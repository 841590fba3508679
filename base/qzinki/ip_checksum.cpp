#include "base/qzinki/ip_checksum.h"

#include <cstring>

uint32_t qzink_sum(const void *data, size_t length, uint32_t sum) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t acc = sum;
  // Eight bytes at a time: the carries fold back in at the end.
  while (length >= 8) {
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, p + 4, 4);
    acc += static_cast<uint64_t>(__builtin_bswap32(a)) + __builtin_bswap32(b);
    p += 8;
    length -= 8;
  }
  while (length >= 2) {
    acc += qzink_get16(p);
    p += 2;
    length -= 2;
  }
  if (length) acc += static_cast<uint32_t>(p[0]) << 8;
  while (acc >> 32) acc = (acc & 0xffffffffu) + (acc >> 32);
  uint32_t s = static_cast<uint32_t>(acc);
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
