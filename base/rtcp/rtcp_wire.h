#pragma once
// The common header of every RTCP packet, shared by the compound parser
// and the picture-loss reader.

#include <cstddef>
#include <cstdint>

#include "base/rtcp/rtcp.h"
#include "base/rtp/rtp_bytes.h"

struct rtcp_common_header {
  uint8_t first_byte;
  uint8_t type;
  size_t length;  // bytes, header included
};

bool rtcp_known_type(uint8_t type);

// False when fewer than 4 bytes remain, the version is not 2, the padding
// bit is set, the type is unknown, or the packet runs past `remaining`.
inline bool rtcp_read_common_header(const uint8_t *data, size_t remaining, rtcp_common_header *h) {
  if (remaining < 4) return false;
  h->first_byte = data[0];
  h->type = data[1];
  h->length = (static_cast<size_t>(rtp_get16(data + 2)) + 1) * 4;
  return (data[0] & 0xC0) == 0x80 && !(data[0] & 0x20) && rtcp_known_type(data[1]) && h->length <= remaining;
}

// Copies the used part of a parsed body; SDES text pointers are re-aimed
// at the destination.
void rtcp_body_copy(rtcp_body_t *destination, const rtcp_body_t *source, int type);

// Room for one packet of `size` bytes at the builder's end, its common
// header written and the builder advanced; null when it does not fit.
uint8_t *rtcp_builder_begin(rtcp_builder_t *b, size_t size, uint8_t count, uint8_t type);
