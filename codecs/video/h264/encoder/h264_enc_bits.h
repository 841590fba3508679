#pragma once
// Writing H.264 syntax: Exp-Golomb codes, NAL unit headers, trailing bits,
// user-data SEI units and emulation prevention.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/h264/decoder/h264_frame_check.h"

struct h264_encoder_ctx_t;

// Zero bits of any count (the cursor takes at most 31 a call).
inline void h264_write_zeros(bitstream_t *bs, uint32_t n) {
  for (; n > 31; n -= 31) bitstream_write_bits(bs, 0, 31);
  if (n) bitstream_write_bits(bs, 0, static_cast<int32_t>(n));
}

// ue(v): (L - 1) zero bits, then v + 1 in L bits; v up to 2^32 - 2.
inline void h264_write_ue(bitstream_t *bs, uint32_t v) {
  uint64_t k = uint64_t{v} + 1;
  uint32_t len = 64 - static_cast<uint32_t>(__builtin_clzll(k));
  h264_write_zeros(bs, len - 1);
  if (len > 31) {
    bitstream_write_bits(bs, static_cast<uint32_t>(k >> 16), static_cast<int32_t>(len - 16));
    bitstream_write_bits(bs, static_cast<uint32_t>(k & 0xFFFF), 16);
  } else {
    bitstream_write_bits(bs, static_cast<uint32_t>(k), static_cast<int32_t>(len));
  }
}

// se(v): v > 0 as 2v - 1, v <= 0 as -2v.
inline void h264_write_se(bitstream_t *bs, int32_t v) {
  uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  h264_write_ue(bs, v > 0 ? 2 * mag - 1 : 2 * mag);
}

// te(v) with the largest value `range`: one inverted bit for range 1.
inline void h264_write_te(bitstream_t *bs, uint32_t v, uint32_t range) {
  if (range == 1)
    bitstream_write1(bs, 1 - v);
  else
    h264_write_ue(bs, v);
}

// Whole bytes, in order.
inline void h264_write_bytes(bitstream_t *bs, const uint8_t *data, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) bitstream_write_bits(bs, data[i], 8);
}

void h264_write_nal_unit_header(bitstream_t *bs, int nal_ref_idc, int nal_unit_type);
// rbsp_trailing_bits: the stop bit and zero bits to the byte boundary.
void h264_write_rbsp_trailing_bits(bitstream_t *bs);

// The frame-check sei_message and the unit's trailing bits, after a NAL
// header the caller wrote. The trailing byte keeps the unit from ending in
// the sum's zero top byte, which decoders and Annex B tools drop.
void h264_write_frame_check_sei(bitstream_t *bs, const frame_check_record_t *record);

// A whole SEI NAL unit (the frame's nal_ref_idc, type 6) with one
// user_data_unregistered message and nothing after it.
void h264_write_user_data_unregistered_sei_nal_unit(bitstream_t *bs, const h264_encoder_ctx_t *ctx,
                                                    const uint8_t uuid[16], const uint8_t *data,
                                                    uint32_t length);

// Copies a NAL unit to `destination`, inserting 0x03 before every byte 0 to 3
// that follows two zero bytes; *length grows by the bytes inserted. 5 when
// the copy would pass `capacity` bytes (nothing past it is written).
error_code h264_encode_emulation_prevention(const uint8_t *source, uint32_t *length,
                                            uint8_t *destination, uint32_t capacity);
