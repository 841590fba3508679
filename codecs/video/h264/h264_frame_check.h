#pragma once
// The frame-check record: one line's luma sum of a reconstructed picture,
// sent in a user-data SEI so a receiver can tell that it drifted.

#include <cstdint>

struct frame_check_record_t {
  uint16_t frame_num;  // low 16 bits
  uint16_t line;
  uint32_t sum;
};

constexpr int H264_FRAME_CHECK_RECORD_BYTES = 8;
extern const uint8_t h264_quorvane_frame_check_sei_uuid[16];

// The record's 8 bytes, little-endian.
inline void frame_check_record_to_bytes(const frame_check_record_t *r, uint8_t out[8]) {
  out[0] = static_cast<uint8_t>(r->frame_num);
  out[1] = static_cast<uint8_t>(r->frame_num >> 8);
  out[2] = static_cast<uint8_t>(r->line);
  out[3] = static_cast<uint8_t>(r->line >> 8);
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(r->sum >> (8 * i));
}
