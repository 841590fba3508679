#pragma once
// Internet checksums (RFC 1071) of outer and inner IPv4 packets, computed
// in place. A complement of zero is stored as zero.

#include <cstddef>
#include <cstdint>

#include "base/tunnel/ptunnel_packet.h"

// The one's-complement sum of the bytes, folded to 16 bits, added to
// `initial`; an odd last byte counts as if followed by a zero byte.
uint16_t ptunnel_checksum_sum(const uint8_t *data, size_t size, uint32_t initial);

bool ptunnel_checksum_update(ptunnel_packet *packet);
bool ptunnel_checksum_update_raw(uint8_t *data, size_t size);
bool ptunnel_checksum_get_ip_checksum(const ptunnel_packet *packet, uint16_t *checksum);
bool ptunnel_checksum_get_transport_checksum(const ptunnel_packet *packet, uint16_t *checksum);
