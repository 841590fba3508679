#pragma once
// The one reader and writer of fixed RTP headers (RFC 3550 section 5.1),
// the ordering of packets by sequence number, and the largest RTP packet
// the video packetisers may produce.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

constexpr int RTP_MAX_CSRC = 15;
constexpr size_t RTP_FIXED_HEADER_SIZE = 12;

struct rtp_header_t {
  uint8_t padding;
  uint8_t extension;
  uint8_t csrc_count;
  uint8_t marker;
  uint8_t payload_type;
  uint16_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t csrc[RTP_MAX_CSRC];
  uint16_t extension_profile;
  uint16_t extension_length;  // 32-bit words behind the 4-byte extension header
};

// A packet handed between the RTP users, the media encryption and the
// sockets. For a buffer that is to receive a packet, `length` is its
// capacity on entry.
struct rtp_packet_t {
  int32_t length;
  uint8_t *data;
  uint64_t time;
  uint64_t spare;
};

// `length`: bytes available on entry, the header length on return (also on
// failure). 2 when the bytes are not a complete version-2 header.
error_code rtp_header_read(rtp_header_t *header, const uint8_t *data, size_t *length);
// `length`: capacity on entry, the header length the record needs on return
// (unchanged when csrc_count exceeds 15). Writes the fixed header, the
// CSRCs and the extension header, not the extension's data words. 2 when
// csrc_count exceeds 15 or the room is short; nothing is written then.
error_code rtp_header_write(const rtp_header_t *header, uint8_t *data, size_t *length);
size_t rtp_header_get_size(const rtp_header_t *header);

// True when `a` comes before `b` in sequence-number order across the wrap.
bool rtp_packet_less_than(const rtp_packet_t *a, const rtp_packet_t *b);

// Largest RTP packet, header included ("rtp_mtu").
extern int32_t opt_rtp_mtu;
