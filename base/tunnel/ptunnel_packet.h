#pragma once
// The handle through which outer and inner tunnel packets pass between the
// engine, the transports and the endpoint.

#include <cstddef>
#include <cstdint>

struct ptunnel_packet {
  uint8_t *data;  // first byte of the packet; the handle is valid when set
  int32_t size;   // bytes of packet at data
  struct {
    uint8_t *ptr;   // start of the buffer that holds the packet
    uint32_t size;  // its capacity
  } mem;
  void *user_ptr;  // owner tag, kept by the allocator
  ptunnel_packet *next;
};

enum ptunnel_type { PTUNNEL_TYPE_TCP = 1, PTUNNEL_TYPE_UDP = 2 };

// Flag bits, the same in the TCP and the UDPtun header.
enum {
  PTUNNEL_FIN = 0x01,
  PTUNNEL_SYN = 0x02,
  PTUNNEL_RST = 0x04,
  PTUNNEL_PSH = 0x08,
  PTUNNEL_ACK = 0x10,
  PTUNNEL_URG = 0x20,
};

enum {
  PTUNNEL_IP_HEADER_SIZE = 20,
  PTUNNEL_TCP_HEADER_SIZE = 20,
  PTUNNEL_UDPTUN_HEADER_SIZE = 17,
  PTUNNEL_IPPROTO_ICMP = 1,
  PTUNNEL_IPPROTO_TCP = 6,
  PTUNNEL_IPPROTO_UDP = 17,
};

inline uint16_t ptunnel_get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t ptunnel_get32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void ptunnel_put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline void ptunnel_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
