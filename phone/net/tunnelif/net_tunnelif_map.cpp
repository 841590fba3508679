#include "phone/net/tunnelif/net_tunnelif_map.h"

#include <netinet/in.h>

#include <cstring>

#include "base/qzinki/ip_checksum.h"

namespace {

// RFC 1624: the checksum field after one 32-bit word changed from old to new.
void adjust(uint8_t *field, uint32_t old_word, uint32_t new_word) {
  const uint8_t *o = reinterpret_cast<const uint8_t *>(&old_word);
  const uint8_t *n = reinterpret_cast<const uint8_t *>(&new_word);
  uint32_t sum = static_cast<uint16_t>(~qzink_get16(field));
  sum += static_cast<uint16_t>(~qzink_get16(o)) + static_cast<uint16_t>(~qzink_get16(o + 2));
  sum += qzink_get16(n) + qzink_get16(n + 2);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  qzink_put16(field, static_cast<uint16_t>(~sum));
}

}  // namespace

bool net_tunnelif_map_inner(pktbuf *packet, uint32_t address, uint32_t peer_address) {
  uint8_t *ip = packet->data;
  size_t size = pktbuf_size(packet);
  if (size < 20) return false;
  // Options would move the transport header the offsets below assume.
  if ((ip[0] & 15) != 5) return false;
  size_t total = qzink_get16(ip + 2);
  if (total < 20 || size < total) return false;
  // A tunnel record may be longer than the packet it carries.
  if (size > total) packet->tail = packet->data + total;
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  if (source == address && destination == peer_address) {
    memcpy(ip + 12, &destination, 4);
    memcpy(ip + 16, &source, 4);
    return true;
  }
  if (destination != peer_address) return true;
  uint8_t protocol = ip[9];
  if (protocol == IPPROTO_TCP && total < 40) return false;
  if (protocol == IPPROTO_UDP && total < 28) return false;
  memcpy(ip + 16, &address, 4);
  adjust(ip + 10, peer_address, address);
  if (protocol == IPPROTO_TCP) adjust(ip + 36, peer_address, address);
  if (protocol == IPPROTO_UDP && qzink_get16(ip + 26) != 0) adjust(ip + 26, peer_address, address);
  return true;
}
