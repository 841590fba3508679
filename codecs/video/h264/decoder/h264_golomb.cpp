#include "codecs/video/h264/decoder/h264_golomb.h"

error_code h264_read_long_exp_golomb(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                                     uint32_t *code_plus_one) {
  uint32_t zeros = 0;
  while (h264_read1(r) == 0) {
    if (++zeros == 31) {
      h264_read1(r);
      H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: bitstream invalid for %s.", name);
      return ERROR_SYNTAX;
    }
  }
  *code_plus_one = (uint32_t{1} << zeros) | h264_read_bits(r, zeros);
  return ERROR_SUCCESS;
}

error_code h264_range_u(h264_decode_context_t *ctx, uint32_t value, uint32_t max, const char *name) {
  if (value <= max) return ERROR_SUCCESS;
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: %u out of range (0-%u) for %s.", value, max,
                 name);
  return ERROR_SYNTAX;
}

error_code h264_range_s(h264_decode_context_t *ctx, int32_t value, int32_t min, int32_t max,
                        const char *name) {
  if (value >= min && value <= max) return ERROR_SUCCESS;
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: %d out of range (%d-%d) for %s.", value, min,
                 max, name);
  return ERROR_SYNTAX;
}
