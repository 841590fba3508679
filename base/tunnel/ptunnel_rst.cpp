/*
 * Answers an unexpected IP packet with a matching reset, working only from the packet's bytes and
 * keeping nothing between calls. The raw function parses and checks the headers, derives the
 * reply's sequence and acknowledgement numbers, then builds a packet of headers alone that goes
 * back to the sender. The other function unpacks a ptunnel_packet for it. Both return 0 when they
 * have no reply to give.
 */
#include "base/tunnel/ptunnel_rst.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_helper.h"

size_t ptunnel_send_rst_raw(const uint8_t *received, size_t length, uint8_t *out, size_t size) {
  ptunnel_ip_view v;
  if (!ptunnel_helper_ip_view(received, length, &v)) return 0;
  const uint8_t *t = v.transport;
  size_t transport_header;
  unsigned flags;
  uint32_t seq, ack;
  if (v.protocol == PTUNNEL_IPPROTO_UDP) {
    if (!ptunnel_helper_valid_udptun_header(t, v.transport_size, nullptr, 0)) return 0;
    transport_header = PTUNNEL_UDPTUN_HEADER_SIZE;
    flags = t[16];
    seq = ptunnel_get32(t + 8);
    ack = ptunnel_get32(t + 12);
  } else if (v.protocol == PTUNNEL_IPPROTO_TCP) {
    if (!ptunnel_helper_valid_tcp_header(t, v.transport_size, nullptr, 0)) return 0;
    transport_header = (t[12] >> 4) * 4u;
    flags = t[13];
    seq = ptunnel_get32(t + 4);
    ack = ptunnel_get32(t + 8);
  } else {
    return 0;
  }
  // A reset gets no reset in reply, or two endpoints could answer each other without end. Hole
  // punches, which carry SYN and RST, stop here too.
  if (flags & PTUNNEL_RST) return 0;
  size_t rst_size = PTUNNEL_IP_HEADER_SIZE + (v.protocol == PTUNNEL_IPPROTO_UDP ? PTUNNEL_UDPTUN_HEADER_SIZE
                                                                               : PTUNNEL_TCP_HEADER_SIZE);
  QZ_ASSERT(rst_size <= size, "rst_size=%zu, size=%zu", rst_size, size);
  // The payload as the buffer gives it, never below zero.
  size_t headers = v.header_size + transport_header;
  uint32_t payload = length > headers ? (uint32_t)(length - headers) : 0;

  uint32_t reply_seq = 0, reply_ack = 0;
  unsigned reply_flags = PTUNNEL_RST;
  if (flags & PTUNNEL_ACK) {
    reply_seq = ack;
  } else {
    bool udptun_syn = v.protocol == PTUNNEL_IPPROTO_UDP && (flags & PTUNNEL_SYN);
    // The id in a UDPtun SYN takes no sequence space, so only the SYN itself counts: seq 100 gives
    // ack 101 whatever the id's length.
    reply_ack = seq + (udptun_syn ? 0 : payload) + 1;
    reply_flags |= PTUNNEL_ACK;
  }

  memset(out, 0, rst_size);
  out[0] = 0x45;
  ptunnel_put16(out + 2, (uint16_t)rst_size);
  ptunnel_put16(out + 6, 0x4000);
  out[8] = 64;
  out[9] = v.protocol;
  // Source and destination change places, as do the ports below, so the reply travels back to the
  // sender.
  memcpy(out + 12, received + 16, 4);
  memcpy(out + 16, received + 12, 4);
  uint8_t *r = out + PTUNNEL_IP_HEADER_SIZE;
  memcpy(r, t + 2, 2);
  memcpy(r + 2, t, 2);
  if (v.protocol == PTUNNEL_IPPROTO_UDP) {
    ptunnel_put16(r + 4, PTUNNEL_UDPTUN_HEADER_SIZE);
    ptunnel_put32(r + 8, reply_seq);
    ptunnel_put32(r + 12, reply_ack);
    r[16] = (uint8_t)reply_flags;
  } else {
    ptunnel_put32(r + 4, reply_seq);
    ptunnel_put32(r + 8, reply_ack);
    r[12] = 0x50;
    r[13] = (uint8_t)reply_flags;
    ptunnel_put16(r + 14, 0x8000);
  }
  return ptunnel_checksum_update_raw(out, rst_size) ? rst_size : 0;
}

size_t ptunnel_send_rst(const ptunnel_packet *received, uint8_t *out, size_t size) {
  if (!received || !received->data || received->size < 0) return 0;
  return ptunnel_send_rst_raw(received->data, (size_t)received->size, out, size);
}
