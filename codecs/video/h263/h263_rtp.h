#pragma once
// H.263 in RTP: RFC 2190 (modes A and B received, mode A sent) and RFC 4629
// (also under its older number 2429), between packets and lumps.

#include <cstdint>

#include "base/qzc/time/rates.h"
#include "base/rtp/rtp.h"
#include "codecs/video/generic/video_codec.h"

enum : uint32_t {
  H263_PACKETISATION_NONE = 0,
  H263_PACKETISATION_RFC2190 = 2190,
  H263_PACKETISATION_RFC2429 = 2429,
  H263_PACKETISATION_RFC4629 = 4629,
};

// Zero bytes kept behind every lump the depacketiser writes, so that a
// reader's look-ahead past the data stays in the lump's room.
enum : uint32_t { H263_LUMP_PADDING = 8 };

struct h263_rtp_decode_t {
  uint32_t mode;
  lump_stream_t *stream;
  bool open;
  uint64_t open_index;
  lump_t *open_lump;
  uint64_t last_complete;
  bitrate meter;
  uint32_t good_packets;
  uint32_t dropped_packets;
};

struct h263_rtp_encode_t {
  uint32_t mode;
  lump_stream_t *stream;
  uint64_t next_lump;
  uint64_t end_lump;
  bool in_progress;
  uint64_t sent;
};

void h263_rtp_decode_init(h263_rtp_decode_t *state, lump_stream_t *stream, uint32_t mode);
// 0 and the index of the last complete lump, or an error code (no output).
error_code h263_rtp_decode(h263_rtp_decode_t *state, const rtp_packet_t *packet,
                           uint64_t *last_complete);
// The depacketiser behind a stream that may have changed since init.
error_code h263_rtp_decode_for_stream(h263_rtp_decode_t *state, lump_stream_t *stream,
                                      const rtp_packet_t *packet, uint64_t *last_complete);

void h263_rtp_encode_init(h263_rtp_encode_t *state, lump_stream_t *stream, uint32_t mode);
// `packet->length` is the buffer's capacity on entry, the packet's length on return.
error_code h263_rtp_encode(h263_rtp_encode_t *state, rtp_packet_t *packet, rtp_lump_info_t *info);
error_code h263_rtp_encode_lumps(h263_rtp_encode_t *state, lump_stream_t *stream, uint64_t first,
                                 uint64_t end, rtp_packet_t *packet, rtp_lump_info_t *info);
