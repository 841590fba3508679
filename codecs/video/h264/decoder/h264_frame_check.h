#pragma once
// The frame check: the sender sums one luma line of each reconstructed
// picture and sends the sum in an SEI; the receiver sums the same line of
// its own picture once that is complete, so a drift between the two shows.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/time/qz_time.h"

struct h264_decode_context_t;
struct h264_ref_pic_t;

// The 8-byte little-endian record of the frame-check SEI.
struct frame_check_record_t {
  uint16_t frame_num;
  uint16_t line;
  uint32_t check;
};
static_assert(sizeof(frame_check_record_t) == 8);

constexpr int H264_FRAME_CHECK_RECORD_BYTES = 8;
extern const uint8_t h264_quorvane_frame_check_sei_uuid[16];

// The record's 8 bytes, little-endian.
inline void frame_check_record_to_bytes(const frame_check_record_t *r, uint8_t out[8]) {
  out[0] = static_cast<uint8_t>(r->frame_num);
  out[1] = static_cast<uint8_t>(r->frame_num >> 8);
  out[2] = static_cast<uint8_t>(r->line);
  out[3] = static_cast<uint8_t>(r->line >> 8);
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(r->check >> (8 * i));
}

constexpr uint64_t H264_FRAME_COMPLETE_MARKER = 0xFEEDFEDC;

typedef uint32_t (*h264_frame_check_fn)(h264_decode_context_t *ctx, const h264_ref_pic_t *entry,
                                        const frame_check_record_t *record, const image_t *image);

struct h264_frame_check_state_t {
  frame_check_record_t records[4];
  bool pending[4];
  int write_index;
  int32_t pass, fail, ignored, unchecked;
  qz_time last_report;
  bool report_started;
  h264_frame_check_fn checksum;
};

uint32_t h264_frame_check_line_hash(uint32_t frame_num, uint32_t height);
void h264_decoder_queue_frame_check(h264_decode_context_t *ctx, const frame_check_record_t *record);
bool h264_decoder_check_frame_check(h264_decode_context_t *ctx);
// At an IDR picture: records still pending describe pictures before it,
// whose frame_num a picture after it may reuse; they count as unchecked.
void h264_decoder_forget_frame_checks(h264_decode_context_t *ctx);
uint32_t h264_decoder_default_frame_check_callback(h264_decode_context_t *ctx,
                                                   const h264_ref_pic_t *entry,
                                                   const frame_check_record_t *record,
                                                   const image_t *image);
void h264_decoder_set_frame_complete_for_frame_check(image_t *image);
void h264_decoder_init_align();
