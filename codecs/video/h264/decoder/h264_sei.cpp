#include "codecs/video/h264/decoder/h264_sei.h"

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_golomb.h"

namespace {

// payloadType and payloadSize: bytes of 255 add up until a smaller one ends
// the value. Past the unit's end the reader gives zeros, which end it too.
uint32_t read_sei_value(h264_bits_t *reader) {
  uint32_t value = 0;
  for (;;) {
    uint32_t byte = h264_read_bits(reader, 8);
    value += byte;
    if (byte != 255) return value;
  }
}

void read_bytes(h264_bits_t *reader, uint8_t *out, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) out[i] = static_cast<uint8_t>(h264_read_bits(reader, 8));
}

frame_check_record_t record_from_bytes(const uint8_t b[H264_FRAME_CHECK_RECORD_BYTES]) {
  frame_check_record_t r;
  r.frame_num = static_cast<uint16_t>(b[0] | b[1] << 8);
  r.line = static_cast<uint16_t>(b[2] | b[3] << 8);
  r.check = uint32_t{b[4]} | uint32_t{b[5]} << 8 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 24;
  return r;
}

// A peer's SEI can make a check fail, so aborting on it is for the test
// tree only; elsewhere such a setting only counts.
int effective_frame_check_mode(h264_decode_context_t *ctx) {
  const int mode = ctx->frame_check_sei;
  if (mode == H264_FRAME_CHECK_REQUEST_INTRA || mode == H264_FRAME_CHECK_COUNT) return mode;
  if (ctx->frame_check_may_abort) return mode;
  if (!ctx->frame_check_abort_warned) {
    ctx->frame_check_abort_warned = true;
    QZ_WARN(DEBUG_VIDEO, "frame_check_sei %d only counts failed frame checks in this build.", mode);
  }
  return H264_FRAME_CHECK_COUNT;
}

void frame_check_failed(h264_decode_context_t *ctx) {
  switch (effective_frame_check_mode(ctx)) {
    case H264_FRAME_CHECK_REQUEST_INTRA:
      if (ctx->intra_needed) return;
      QZ_ERROR(DEBUG_VIDEO, "event_warn: Forcing I-frame request due to frame-check failure");
      h264_feedback_set_intra_needed(ctx, true);
      return;
    case H264_FRAME_CHECK_COUNT:
      return;
    case H264_FRAME_CHECK_ABORT:
      QZ_ASSERT_FAILED_("0", "Frame check failed");
    default:
      QZ_ASSERT_FAILED_("0", "Invalid frame-check configuration");
  }
}

}  // namespace

error_code h264_read_sei_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx) {
  do {
    H264_TRY(h264_read_sei_message(reader, ctx));
  } while (h264_more_rbsp_data(reader));
  return ERROR_SUCCESS;
}

error_code h264_read_sei_message(h264_bits_t *reader, h264_decode_context_t *ctx) {
  const uint32_t payload_type = read_sei_value(reader);
  const uint32_t payload_size = read_sei_value(reader);
  return h264_read_sei_payload(reader, ctx, payload_type, payload_size);
}

error_code h264_read_sei_payload(h264_bits_t *reader, h264_decode_context_t *ctx,
                                 uint32_t payload_type, uint32_t payload_size) {
  const uint64_t bits = uint64_t{payload_size} * 8;
  const uint64_t left = h264_bits_left(reader);
  if (bits > left) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: SEI message too long (%lld > %lld)",
                   static_cast<long long>(bits), static_cast<long long>(left));
    return ERROR_SYNTAX;
  }
  if (payload_type == H264_SEI_USER_DATA_UNREGISTERED)
    return h264_read_sei_payload_user_data_unregistered(reader, ctx, payload_size);
  H264_PARSE_LOG(ctx, "H264 bitstream parsing warning: unsupported SEI payload found: %u",
                 payload_type);
  return ERROR_SYNTAX;
}

error_code h264_read_sei_payload_user_data_unregistered(h264_bits_t *reader,
                                                        h264_decode_context_t *ctx,
                                                        uint32_t payload_size) {
  // The UUID alone is 16 bytes; a shorter payload would have it read the
  // messages behind it.
  if (payload_size < H264_SEI_UUID_BYTES) {
    H264_PARSE_LOG(ctx, "H264 SEI user payload too short for its UUID (%u < %u)", payload_size,
                   H264_SEI_UUID_BYTES);
    return ERROR_SYNTAX;
  }
  uint8_t uuid[H264_SEI_UUID_BYTES];
  read_bytes(reader, uuid, sizeof uuid);
  if (memcmp(uuid, h264_quorvane_frame_check_sei_uuid, sizeof uuid) != 0) {
    const uint32_t rest = payload_size - H264_SEI_UUID_BYTES;
    h264_skip_bits(reader, uint64_t{rest} * 8);
    QZ_LOG_RATELIMIT(&ctx->parse_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_INFO,
                     "H264 SEI user payload unregistered "
                     "UUID=%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x size=%u",
                     uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8],
                     uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15], rest);
    return ERROR_SUCCESS;
  }
  if (payload_size != H264_SEI_FRAME_CHECK_PAYLOAD_BYTES) {
    H264_PARSE_LOG(ctx, "H264 Quorvane frame check SEI message incorrect length (%u != %u)",
                   payload_size, H264_SEI_FRAME_CHECK_PAYLOAD_BYTES);
    return ERROR_SYNTAX;
  }
  uint8_t bytes[H264_FRAME_CHECK_RECORD_BYTES];
  read_bytes(reader, bytes, sizeof bytes);
  if (ctx->frame_check_sei == H264_FRAME_CHECK_OFF) return ERROR_SUCCESS;
  const frame_check_record_t record = record_from_bytes(bytes);
  h264_decoder_queue_frame_check(ctx, &record);
  if (h264_decoder_check_frame_check(ctx)) frame_check_failed(ctx);
  return ERROR_SUCCESS;
}
