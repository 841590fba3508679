#pragma once
// The QZV receive path: checks the 5-byte prefix, hands in-order media
// packets to the H.264 depacketiser, keeps the packets of the current FEC
// group and rebuilds lost media packets once any k of the group are in.

#include <cstdint>

#include "base/qzc/time/time_measure.h"
#include "codecs/video/h264/rtp/fec_code.h"
#include "codecs/video/h264/rtp/h264_rtp_decode.h"
#include "codecs/video/h264/rtp/h264_rtp_encode.h"
#include "codecs/video/h264/rtp/qzv_loss_stats.h"

// The QZV RTP header extension: a 32-bit and two 16-bit values, then up to
// eight 16-bit values in the slots c, d, a, b, g, h, e, f (0 when absent).
typedef void (*qzv_extension_callback_t)(uint32_t value32, uint16_t value16a, uint16_t value16b,
                                         const uint32_t values[8], lump_stream_t *stream);

// Most parity packets a group may have (m is 4 bits on the wire).
constexpr int QZV_MAX_PARITY = 15;

struct qzv_rtp_decoder_t {
  h264_rtp_decoder_t h264;
  bool fec_open;
  int grp_k, grp_m, grp_n;
  uint16_t grp_base_seq;
  int grp_count;
  int grp_parity_count;
  int grp_indices[QZV_FEC_MAX_PACKETS];
  // Stored packets by arrival position; a decode reorders these pointers
  // so that position p holds media packet p.
  uint8_t *grp_slots[QZV_FEC_MAX_PACKETS];
  uint8_t grp_buffers[QZV_FEC_MAX_PACKETS][QZV_FEC_SLOT_SIZE];
  qz_time grp_arrival[QZV_FEC_MAX_PACKETS];  // by buffer
  // Media indices of the group already handed to the depacketiser.
  uint8_t grp_delivered[QZV_FEC_MAX_PACKETS];
  int grp_last_delivered;
  int prev_m;
  int seq_offset;
  fec_code_t fec;
  uint8_t scratch[QZV_MAX_PARITY][QZV_FEC_SLOT_SIZE];
  time_measure fec_delay;
  time_measure_bucket fec_delay_buckets[100];
  qz_dur fec_delay_max;
  qz_time fec_delay_report;
  uint16_t last_qzv_seq;
  bool qzv_seq_seen;
  // What the decoder's loss reports carry; the decoder clears them.
  qzv_loss_stats_t loss_stats;
  qzv_loss_window_t loss_window;
  qzv_extension_callback_t extension_callback;
};

// Zeroes the decoder but for its packet buffers, the code's rows and the
// scratch rows: a group's buffer is read only once the packet stored in it
// filled it whole, the rows only once a group's code built them (and a
// code of no rows decodes nothing), and a decode writes the scratch rows
// before it copies them out.
void qzv_rtp_decode_clear(qzv_rtp_decoder_t *dec);
error_code qzv_rtp_decode_init(qzv_rtp_decoder_t *dec, lump_stream_t *stream, debug_ratelimit *throttle,
                               h264_rtp_ssrc_change_callback_t ssrc_change_callback, void *ssrc_change_user,
                               h264_rtp_error_callback_t error_callback, void *error_user,
                               qzv_extension_callback_t extension_callback);
// One received packet; 0, 1 (refused or not depacketised cleanly) or the
// RTP header's error. `out_index`: the last lump completed, or the
// stream's lump_start.
error_code qzv_rtp_decode(qzv_rtp_decoder_t *dec, const rtp_packet_t *packet, uint64_t *out_index);
// The FEC step for a packet whose prefix ends at `prefix_end`: 0 when the
// caller depacketises it itself (its payload then ends at `*payload_end`),
// non-zero when it was stored, delivered by recovery or refused.
int h264_rtp_decode_fec(qzv_rtp_decoder_t *dec, const uint8_t *packet_end, const uint8_t **payload_end,
                        const uint8_t *prefix_end, uint64_t *out_index, const rtp_header_t *header,
                        bool *error);
void qzv_fec_recover_packets(qzv_rtp_decoder_t *dec, uint64_t *out_index, const rtp_header_t *header,
                             int count, bool partial, bool *error);
