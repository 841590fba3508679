#pragma once
// Turns RTP packets of an H.264 stream (single NAL unit, STAP-A and FU-A
// packets, non-interleaved) back into NAL-unit lumps.

#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/rates.h"
#include "base/rtp/rtp.h"
#include "codecs/video/generic/util/lump_stream.h"

typedef void (*h264_rtp_ssrc_change_callback_t)(void *user);
typedef void (*h264_rtp_error_callback_t)(void *user, const rtp_header_t *header);

// A warning through the decoder's throttle when it has one.
#define RTP_WARN(throttle, format, ...)                                                    \
  do {                                                                                     \
    if (throttle) {                                                                        \
      QZ_LOG_RATELIMIT((throttle), DEBUG_VIDEO, DEBUG_LEVEL_WARNING, format __VA_OPT__(, ) __VA_ARGS__); \
    } else {                                                                               \
      QZ_WARN(DEBUG_VIDEO, format __VA_OPT__(, ) __VA_ARGS__);                             \
    }                                                                                      \
  } while (0)

constexpr uint32_t H264_RTP_LUMP_MARKER = 2;
constexpr uint32_t H264_RTP_LUMP_LOSS_BEFORE = 8;

struct h264_rtp_decoder_t {
  int fu_state;
  uint16_t fu_expected_seq;
  uint16_t fu_first_seq;
  lump_t *fu_lump;
  uint64_t fu_index;
  uint32_t fu_bytes;
  bool seq_seen;
  uint16_t last_seq;
  int32_t seq_gap;
  bitrate bitrate_meter;
  bool ssrc_seen;
  uint32_t ssrc;
  debug_ratelimit *throttle;
  lump_stream_t *stream;
  qz_time last_ok_time;
  h264_rtp_ssrc_change_callback_t ssrc_change_callback;
  void *ssrc_change_user;
  h264_rtp_error_callback_t error_callback;
  void *error_user;
  bool cont_seen;
  uint16_t cont_last_seq;
  bool cont_fix_pending;
  uint16_t cont_fix_at;
  uint16_t cont_fix_to;
  bool loss_seen;
  // Packets dropped because the stream had no room or a unit was too long.
  uint64_t dropped;
};

error_code h264_rtp_decode_init(h264_rtp_decoder_t *dec, lump_stream_t *stream,
                                debug_ratelimit *throttle,
                                h264_rtp_ssrc_change_callback_t ssrc_change_callback,
                                void *ssrc_change_user, h264_rtp_error_callback_t error_callback,
                                void *error_user);
error_code h264_rtp_decode(h264_rtp_decoder_t *dec, const rtp_packet_t *packet, uint64_t *out_index);
void h264_packet_to_lumps_internal(h264_rtp_decoder_t *dec, debug_ratelimit *throttle,
                                   lump_stream_t *stream, uint64_t *out_index,
                                   const rtp_header_t *header, const uint8_t *payload,
                                   uint32_t size, int seq_offset, bool *error);
void h264_rtp_check_ssrc(h264_rtp_decoder_t *dec, uint32_t ssrc);
// Per received packet: sequence gap, bit-rate meter and SSRC watch.
void h264_rtp_decode_note_packet(h264_rtp_decoder_t *dec, const rtp_header_t *header, int32_t length);
// The packet's result; persistent errors reach the error callback at most
// every 200 ms.
error_code h264_rtp_decode_report(h264_rtp_decoder_t *dec, const rtp_header_t *header, bool error);
