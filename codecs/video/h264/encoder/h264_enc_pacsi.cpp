#include "codecs/video/h264/encoder/h264_enc_pacsi.h"

#include <algorithm>

#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"

const uint8_t h264_lync_stream_layout_uuid[16] = {0x13, 0x9F, 0xB1, 0xA9, 0x44, 0x6A, 0x4D, 0xEC,
                                                  0x8C, 0xBF, 0x65, 0xB1, 0xE1, 0x2D, 0x2C, 0xFD};
const uint8_t h264_lync_cropping_info_uuid[16] = {0xBB, 0x7F, 0xC1, 0xA0, 0x69, 0x86, 0x40, 0x52,
                                                  0x90, 0xF0, 0x09, 0x29, 0x21, 0x75, 0x39, 0xCF};

namespace {

constexpr int kNalPacsi = 30;
constexpr uint32_t kMaxPriorityIds = 64;
constexpr uint32_t kSeiBuffer = 1024;

uint32_t frame_rate_index(uint32_t fps) {
  if (fps < 8) return 0;
  if (fps < 13) return 1;
  if (fps < 16) return 2;
  if (fps < 26) return 3;
  if (fps <= 30) return 4;
  if (fps <= 50) return 5;
  return 6;
}

uint32_t bytes_of(bitstream_t *bs) {
  bitstream_flush(bs);
  return static_cast<uint32_t>((bitstream_bits_written(bs) + 7) / 8);
}

// Wraps a payload into a user-data SEI unit and appends that to the PACSI.
void append_sei(bitstream_t *pacsi, const h264_encoder_ctx_t *ctx, const uint8_t uuid[16], const uint8_t *payload,
                uint32_t length) {
  alignas(4) uint8_t unit[kSeiBuffer];
  bitstream_t bs;
  bitstream_from_mem(&bs, unit, sizeof unit);
  h264_write_user_data_unregistered_sei_nal_unit(&bs, ctx, uuid, payload, length);
  const uint32_t n = bytes_of(&bs);
  bitstream_write_bits(pacsi, n, 16);
  h264_write_bytes(pacsi, unit, n);
}

}  // namespace

void h264_write_lync_pacsi_nal_unit_header(bitstream_t *bs, const h264_encoder_ctx_t *ctx) {
  h264_write_nal_unit_header(bs, ctx->nal_ref_idc, kNalPacsi);
  bitstream_write1(bs, 1);  // svc_extension_flag
  bitstream_write1(bs, ctx->is_idr ? 1 : 0);
  bitstream_write_bits(bs, static_cast<uint32_t>(ctx->active_config.lync_stream_priority_id) & 63, 6);
  bitstream_write1(bs, 1);            // no_inter_layer_pred_flag
  bitstream_write_bits(bs, 0, 10);    // dependency_id, quality_id, temporal_id
  bitstream_write_bits(bs, 0, 2);     // use_ref_base_pic_flag, discardable_flag
  bitstream_write1(bs, 1);            // output_flag
  bitstream_write_bits(bs, 3, 2);     // reserved_three_2bits
  bitstream_write_bits(bs, 0x20, 8);  // X Y T A P C S E: only DONC follows
  bitstream_write_bits(bs, ctx->don_counter, 16);
}

void h264_write_lync_layer_description(bitstream_t *bs, uint32_t priority_id, uint32_t width, uint32_t height,
                                       uint32_t bit_rate, uint32_t fps) {
  bitstream_write_bits(bs, width & 0xFFFF, 16);
  bitstream_write_bits(bs, height & 0xFFFF, 16);
  bitstream_write_bits(bs, width & 0xFFFF, 16);  // display size: the coded size
  bitstream_write_bits(bs, height & 0xFFFF, 16);
  bitstream_write_bits(bs, bit_rate >> 16, 16);
  bitstream_write_bits(bs, bit_rate & 0xFFFF, 16);
  bitstream_write_bits(bs, frame_rate_index(fps), 5);
  bitstream_write_bits(bs, 0, 3);
  bitstream_write_bits(bs, priority_id & 63, 6);
  bitstream_write_bits(bs, 2, 2);  // a set bit, then a clear one
  bitstream_write_bits(bs, 0, 16);
}

void h264_write_lync_stream_layout_sei_to_pacsi_nal(bitstream_t *bs, const h264_encoder_ctx_t *ctx) {
  const h264_encoder_config_t &c = ctx->active_config;
  const uint32_t own = static_cast<uint32_t>(c.lync_stream_priority_id);
  h264_lync_peer_stream_t peers[H264_ENCODER_MAX_LYNC_PEERS];
  const int count = std::clamp(c.lync_peer_stream_count, 0, int{H264_ENCODER_MAX_LYNC_PEERS});
  std::copy(c.lync_peer_streams, c.lync_peer_streams + count, peers);
  std::stable_sort(peers, peers + count, [](const h264_lync_peer_stream_t &a, const h264_lync_peer_stream_t &b) {
    return static_cast<uint32_t>(a.priority_id) < static_cast<uint32_t>(b.priority_id);
  });

  uint8_t presence[8] = {};
  auto mark = [&](uint32_t id) {
    if (id < kMaxPriorityIds)
      presence[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
    else
      QZ_ERROR(DEBUG_VIDEO, "Lync priority ID out of range (0 <= %u < 64)", id);
  };
  mark(own);
  for (int i = 0; i < count; i++) mark(static_cast<uint32_t>(peers[i].priority_id));

  alignas(4) uint8_t payload[kSeiBuffer];
  bitstream_t p;
  bitstream_from_mem(&p, payload, sizeof payload);
  h264_write_bytes(&p, presence, sizeof presence);
  bitstream_write_bits(&p, 1, 8);   // layer descriptions present
  bitstream_write_bits(&p, 16, 8);  // LDSize
  const uint32_t own_rate = static_cast<uint32_t>(int64_t{c.rate_kbps} * 1000);
  const uint32_t own_fps = static_cast<uint32_t>(ctx->preferred_fps);
  bool own_written = false;
  for (int i = 0; i < count; i++) {
    const uint32_t id = static_cast<uint32_t>(peers[i].priority_id);
    if (!own_written && id > own) {
      h264_write_lync_layer_description(&p, own, static_cast<uint32_t>(ctx->coding_width),
                                        static_cast<uint32_t>(ctx->coding_height), own_rate, own_fps);
      own_written = true;
    }
    const codec_image_size_t &s = peers[i].size;
    h264_write_lync_layer_description(&p, id, s.size >> 16, s.size & 0xFFFF, s.bit_rate, s.frame_rate);
  }
  if (!own_written)
    h264_write_lync_layer_description(&p, own, static_cast<uint32_t>(ctx->preferred_width),
                                      static_cast<uint32_t>(ctx->preferred_height), own_rate, own_fps);
  append_sei(bs, ctx, h264_lync_stream_layout_uuid, payload, bytes_of(&p));
}

void h264_write_lync_cropping_info_sei_to_pacsi_nal(bitstream_t *bs, const h264_encoder_ctx_t *ctx) {
  static const uint8_t kCroppingInfo[11] = {0x01, 0x00, 0x64, 0, 0, 0, 0, 0, 0, 0, 0};
  append_sei(bs, ctx, h264_lync_cropping_info_uuid, kCroppingInfo, sizeof kCroppingInfo);
}

void h264_write_lync_pacsi_nal_unit(bitstream_t *bs, const h264_encoder_ctx_t *ctx) {
  h264_write_lync_pacsi_nal_unit_header(bs, ctx);
  if (!ctx->is_idr) return;
  h264_write_lync_stream_layout_sei_to_pacsi_nal(bs, ctx);
  h264_write_lync_cropping_info_sei_to_pacsi_nal(bs, ctx);
}
