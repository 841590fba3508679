/*
 * Reads ue(v) and se(v) codes and checks them against the caller's range. Both readers get the
 * code plus one from a shared routine, map it to a value and hand that to a range check, which
 * logs and returns ERROR_SYNTAX on failure. An out-of-range value is still stored, while a
 * malformed code leaves the output untouched, so callers must go by the return code.
 */
#include "codecs/video/h264/h264_golomb.h"

static error_code read_exp_golomb(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                                  uint32_t *code_plus_one) {
  // Codes of up to 31 bits are whole in one window: the leading zeros, the
  // marker and as many bits again read as one number.
  const uint32_t window = h264_peek_bits(r, 32);
  // At most 15 leading zeros, hence at most 31 bits. For 00101 there are two zeros, length 5 and a
  // result of 5, which ue(v) returns as 4.
  if (window >= 1u << 16) {
    const uint32_t length = 2 * static_cast<uint32_t>(__builtin_clz(window)) + 1;
    *code_plus_one = window >> (32 - length);
    h264_skip_bits(r, length);
    return ERROR_SUCCESS;
  }
  uint32_t zeros = 0;
  while (h264_read1(r) == 0) {
    // Accepts up to 30 zeros, which keeps the result below 2^31.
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

error_code h264_read_ue(h264_decode_context_t *ctx, h264_bits_t *r, const char *name, uint32_t max,
                        uint32_t *out) {
  uint32_t k;
  H264_TRY(read_exp_golomb(ctx, r, name, &k));
  *out = k - 1;
  return h264_range_u(ctx, *out, max, name);
}

error_code h264_read_se(h264_decode_context_t *ctx, h264_bits_t *r, const char *name, int32_t min,
                        int32_t max, int32_t *out) {
  uint32_t k;
  H264_TRY(read_exp_golomb(ctx, r, name, &k));
  // Even codes are positive and odd ones negative or zero: 1, 2, 3, 4, 5 give 0, 1, -1, 2, -2.
  int32_t half = static_cast<int32_t>(k / 2);
  *out = (k & 1) ? -half : half;
  return h264_range_s(ctx, *out, min, max, name);
}
