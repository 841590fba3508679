#pragma once
// Supplemental enhancement information units: only user data unregistered
// is read, and within it only the frame-check record the sender writes
// after each picture. Results only end the reading of the unit; the NAL
// dispatcher discards them, so a bad SEI never marks a picture bad.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/video/h264/common/h264_bits.h"

struct h264_decode_context_t;

// `frame_check_sei`: what a failed frame check does.
enum : int {
  H264_FRAME_CHECK_OFF = 0,
  H264_FRAME_CHECK_ABORT = 1,  // only in the test tree; elsewhere acts as COUNT
  H264_FRAME_CHECK_REQUEST_INTRA = 2,
  H264_FRAME_CHECK_COUNT = 3,
};

constexpr uint32_t H264_SEI_USER_DATA_UNREGISTERED = 5;
constexpr uint32_t H264_SEI_UUID_BYTES = 16;
constexpr uint32_t H264_SEI_FRAME_CHECK_PAYLOAD_BYTES = 24;

error_code h264_read_sei_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_read_sei_message(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_read_sei_payload(h264_bits_t *reader, h264_decode_context_t *ctx,
                                 uint32_t payload_type, uint32_t payload_size);
error_code h264_read_sei_payload_user_data_unregistered(h264_bits_t *reader,
                                                        h264_decode_context_t *ctx,
                                                        uint32_t payload_size);
