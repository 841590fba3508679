#pragma once
// Turns the H.264 encoder's NAL-unit lumps into RTP packets (single NAL unit,
// STAP-A and FU-A, non-interleaved), and in the QZV mode adds the 5-byte
// prefix and a Reed-Solomon parity packet set after every 8 media packets.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/rates.h"
#include "base/rtp/rtp.h"
#include "codecs/video/generic/util/lump_stream.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/rtp/fec_code.h"
#include "codecs/video/h264/rtp/fec_pass.h"

// The QZV prefix after the RTP header: index, k, m, 16-bit length.
constexpr int QZV_PREFIX_SIZE = 5;
// Bytes from prefix byte 3 on that a group member may carry (and the size
// every member is padded to for the parity).
constexpr int QZV_FEC_SLOT_SIZE = 1472;
constexpr int QZV_FEC_K = 8;
// Largest group, media and parity packets together.
constexpr int QZV_FEC_MAX_PACKETS = 100;

typedef void (*qzv_inflight_callback_t)(void *user, uint32_t qzv_frame, uint16_t first_seq,
                                        uint16_t last_seq);
typedef void (*qzv_fec_overhead_callback_t)(void *user, int bits);

struct h264_rtp_encoder_t {
  lump_stream_t *stream;
  bitrate bitrate_meter;
  // Index of the lump handled by the previous call (valid once one was).
  uint64_t previous_lump;
  bool previous_lump_valid;
  uint32_t rtp_offset;
  bool qzv;
  int64_t packet_gap;
  bool non_interleaved;
  bool stap_allowed;
  qzv_inflight_callback_t inflight_callback;
  void *inflight_user;
  qzv_fec_overhead_callback_t fec_overhead_callback;
  void *fec_overhead_user;
  uint16_t first_seq;
  int32_t fec_count;
  int32_t fec_k;
  int32_t fec_m;
  int32_t fec_max_payload;
  int32_t fec_level;
  int64_t fec_finished_index;
  int64_t fec_timestamp;
  uint8_t *fec_sources[QZV_FEC_K];
  uint8_t fec_source_data[QZV_FEC_K][QZV_FEC_SLOT_SIZE];
  // The group's next parity packets, computed together when the first of
  // them is asked for; fec_parity_bytes of each are valid.
  uint8_t fec_parity_data[FEC_PASS_ROWS][QZV_FEC_SLOT_SIZE];
  uint32_t fec_parity_bytes;
  fec_code_t fec;
  void *encoder_data;
};

error_code h264_rtp_encode_init(h264_rtp_encoder_t *enc, lump_stream_t *stream, void *encoder_data);
error_code qzv_rtp_encode_init(h264_rtp_encoder_t *enc, lump_stream_t *stream, void *encoder_data,
                               qzv_inflight_callback_t inflight_callback, void *inflight_user,
                               qzv_fec_overhead_callback_t fec_overhead_callback,
                               void *fec_overhead_user);
// At most one packet a call into `packet` (its length the capacity on entry,
// the bytes used on return); `first` and `last` are inclusive lump indices.
error_code h264_rtp_encode(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, rtp_packet_t *packet,
                           rtp_lump_info_t *info);
error_code qzv_rtp_encode(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last, rtp_packet_t *packet,
                          rtp_lump_info_t *info);
error_code h264_rtp_encode_internal(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last,
                                    rtp_packet_t *packet, rtp_lump_info_t *info);
