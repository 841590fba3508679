/*
 * Computes one's-complement checksums of IPv4 packets and either writes them into the packet or
 * reads the stored ones back. An update takes a view of the packet, rewrites the IP header
 * checksum, then the transport checksum at an offset that depends on the protocol. UDP and TCP
 * sums also cover the addresses, which are read from the IP header.
 */
#include "base/tunnel/ptunnel_checksum.h"

#include "base/tunnel/ptunnel_helper.h"

uint16_t ptunnel_checksum_sum(const uint8_t *data, size_t size, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  // Byte loads: the buffer may start at any address.
  for (; i + 8 <= size; i += 8)
    sum += (uint32_t)(data[i] << 8 | data[i + 1]) + (uint32_t)(data[i + 2] << 8 | data[i + 3]) +
           (uint32_t)(data[i + 4] << 8 | data[i + 5]) + (uint32_t)(data[i + 6] << 8 | data[i + 7]);
  for (; i + 2 <= size; i += 2) sum += (uint32_t)(data[i] << 8 | data[i + 1]);
  if (i < size) sum += (uint32_t)data[i] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // One fold can carry again, so the loop repeats: 0x1FFFF becomes 0x10000 and then 1.
  return (uint16_t)sum;
}

namespace {

// Left unfolded, as the result goes in as the initial value of ptunnel_checksum_sum, which folds
// at the end.
uint32_t pseudo_header(const uint8_t *ip, uint8_t protocol, uint32_t length) {
  return ptunnel_get16(ip + 12) + ptunnel_get16(ip + 14) + ptunnel_get16(ip + 16) + ptunnel_get16(ip + 18) +
         protocol + (length >> 16) + (length & 0xFFFF);
}

// Offset of the stored checksum in the transport header, or 0 when the
// protocol has none or its header is malformed.
size_t transport_checksum_offset(const ptunnel_ip_view &v) {
  // Zero can stand for none because in none of these headers does the checksum lie at the first
  // byte.
  switch (v.protocol) {
    case PTUNNEL_IPPROTO_UDP:
      return ptunnel_helper_valid_udp_header(v.transport, v.transport_size, nullptr, 0) ? 6 : 0;
    case PTUNNEL_IPPROTO_TCP:
      return ptunnel_helper_valid_tcp_header(v.transport, v.transport_size, nullptr, 0) ? 16 : 0;
    case PTUNNEL_IPPROTO_ICMP:
      return ptunnel_helper_valid_icmp_header(v.transport, v.transport_size, nullptr, 0) ? 2 : 0;
    default:
      return 0;
  }
}

}  // namespace

bool ptunnel_checksum_update_raw(uint8_t *data, size_t size) {
  ptunnel_ip_view v;
  if (!ptunnel_helper_ip_view(data, size, &v)) return false;
  // The field lies inside the summed header, so it must be zero before the sum is taken.
  ptunnel_put16(data + 10, 0);
  ptunnel_put16(data + 10, (uint16_t)~ptunnel_checksum_sum(data, v.header_size, 0));
  size_t at = transport_checksum_offset(v);
  // A false return here leaves the IP header checksum already rewritten, as for protocol 47.
  if (!at) return false;
  uint8_t *t = data + v.header_size;
  ptunnel_put16(t + at, 0);
  uint32_t initial = 0;
  // UDP takes its length from its own header, TCP from the view; ICMP has no pseudo header, so its
  // initial value stays 0.
  if (v.protocol == PTUNNEL_IPPROTO_UDP)
    initial = pseudo_header(data, v.protocol, ptunnel_get16(t + 4));
  else if (v.protocol == PTUNNEL_IPPROTO_TCP)
    initial = pseudo_header(data, v.protocol, (uint32_t)v.transport_size);
  ptunnel_put16(t + at, (uint16_t)~ptunnel_checksum_sum(t, v.transport_size, initial));
  return true;
}

bool ptunnel_checksum_update(ptunnel_packet *packet) {
  if (!packet || !packet->data || packet->size < 0) return false;
  return ptunnel_checksum_update_raw(packet->data, (size_t)packet->size);
}

bool ptunnel_checksum_get_ip_checksum(const ptunnel_packet *packet, uint16_t *checksum) {
  ptunnel_ip_view v;
  if (!packet || packet->size < 0 || !ptunnel_helper_ip_view(packet->data, (size_t)packet->size, &v)) return false;
  *checksum = ptunnel_get16(packet->data + 10);
  return true;
}

bool ptunnel_checksum_get_transport_checksum(const ptunnel_packet *packet, uint16_t *checksum) {
  ptunnel_ip_view v;
  if (!packet || packet->size < 0 || !ptunnel_helper_ip_view(packet->data, (size_t)packet->size, &v)) return false;
  size_t at = transport_checksum_offset(v);
  if (!at) return false;
  *checksum = ptunnel_get16(v.transport + at);
  return true;
}
