#include "codecs/video/h264/encoder/h264_enc_bits.h"

#include <cstring>

#include "codecs/video/h264/encoder/h264_enc_ctx.h"

namespace {

constexpr int kSeiUserDataUnregistered = 5;
constexpr int kNalSei = 6;

// payloadType and payloadSize: bytes of 255 while the rest exceeds 254.
void write_sei_size(bitstream_t *bs, uint32_t value) {
  for (; value > 254; value -= 255) bitstream_write_bits(bs, 255, 8);
  bitstream_write_bits(bs, value, 8);
}

}  // namespace

void h264_write_nal_unit_header(bitstream_t *bs, int nal_ref_idc, int nal_unit_type) {
  bitstream_write_bits(bs, static_cast<uint32_t>((nal_ref_idc & 3) << 5 | (nal_unit_type & 31)), 8);
}

void h264_write_rbsp_trailing_bits(bitstream_t *bs) {
  bitstream_write1(bs, 1);
  bitstream_write_byte_align(bs);
}

void h264_write_frame_check_sei(bitstream_t *bs, const frame_check_record_t *record) {
  write_sei_size(bs, kSeiUserDataUnregistered);
  write_sei_size(bs, 16 + H264_FRAME_CHECK_RECORD_BYTES);
  h264_write_bytes(bs, h264_quorvane_frame_check_sei_uuid, 16);
  uint8_t bytes[H264_FRAME_CHECK_RECORD_BYTES];
  frame_check_record_to_bytes(record, bytes);
  h264_write_bytes(bs, bytes, sizeof bytes);
  h264_write_rbsp_trailing_bits(bs);
}

void h264_write_user_data_unregistered_sei_nal_unit(bitstream_t *bs, const h264_encoder_ctx_t *ctx,
                                                    const uint8_t uuid[16], const uint8_t *data,
                                                    uint32_t length) {
  h264_write_nal_unit_header(bs, ctx->nal_ref_idc, kNalSei);
  write_sei_size(bs, kSeiUserDataUnregistered);
  write_sei_size(bs, 16 + length);
  h264_write_bytes(bs, uuid, 16);
  h264_write_bytes(bs, data, length);
}

error_code h264_encode_emulation_prevention(const uint8_t *source, uint32_t *length,
                                            uint8_t *destination, uint32_t capacity) {
  const uint32_t n = *length;
  uint32_t in = 0, out = 0, zeros = 0;
  while (in < n) {
    if (zeros == 0) {
      // Runs without a zero byte are copied whole.
      const void *z = memchr(source + in, 0, n - in);
      uint32_t run = z ? static_cast<uint32_t>(static_cast<const uint8_t *>(z) - source) - in : n - in;
      if (run > capacity - out) return ERROR_INSUFFICIENT_RESOURCES;
      memcpy(destination + out, source + in, run);
      in += run;
      out += run;
      if (in == n) break;
    }
    uint8_t b = source[in++];
    if (zeros >= 2 && b <= 3) {
      if (out == capacity) return ERROR_INSUFFICIENT_RESOURCES;
      destination[out++] = 3;
      zeros = 0;
    }
    if (out == capacity) return ERROR_INSUFFICIENT_RESOURCES;
    destination[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  *length = out;
  return ERROR_SUCCESS;
}
