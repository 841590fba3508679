#pragma once
// Exp-Golomb reading with the parser's range checks and its one
// rate-limited log.

#include "codecs/video/h264/decoder/h264_decoder.h"

#define H264_PARSE_LOG(ctx, ...) \
  QZ_LOG_RATELIMIT(&(ctx)->parse_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, __VA_ARGS__)

#define H264_TRY(expr)                        \
  do {                                        \
    error_code h264_try_rc_ = (expr);         \
    if (h264_try_rc_ != ERROR_SUCCESS) return h264_try_rc_; \
  } while (0)

// Range failures of values checked after reading.
error_code h264_range_u(h264_decode_context_t *ctx, uint32_t value, uint32_t max, const char *name);
error_code h264_range_s(h264_decode_context_t *ctx, int32_t value, int32_t min, int32_t max,
                        const char *name);
// An exp-Golomb code of more than 31 bits, or a bad one: codeNum + 1.
error_code h264_read_long_exp_golomb(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                                     uint32_t *code_plus_one);

// codeNum + 1 of the next exp-Golomb code. Codes of up to 31 bits are whole
// in one window: the leading zeros, the marker and as many bits again read
// as one number.
inline error_code h264_read_exp_golomb(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                                       uint32_t *code_plus_one) {
  const uint32_t window = h264_peek_bits(r, 32);
  if (__builtin_expect(window < 1u << 16, 0)) return h264_read_long_exp_golomb(ctx, r, name, code_plus_one);
  const uint32_t length = 2 * static_cast<uint32_t>(__builtin_clz(window)) + 1;
  *code_plus_one = window >> (32 - length);
  h264_skip_bits(r, length);
  return ERROR_SUCCESS;
}

// ue(v) bounded by max (range text and 13 above it).
inline error_code h264_read_ue(h264_decode_context_t *ctx, h264_bits_t *r, const char *name, uint32_t max,
                               uint32_t *out) {
  uint32_t k;
  H264_TRY(h264_read_exp_golomb(ctx, r, name, &k));
  *out = k - 1;
  return *out <= max ? ERROR_SUCCESS : h264_range_u(ctx, *out, max, name);
}

// se(v) bounded by min and max.
inline error_code h264_read_se(h264_decode_context_t *ctx, h264_bits_t *r, const char *name, int32_t min,
                               int32_t max, int32_t *out) {
  uint32_t k;
  H264_TRY(h264_read_exp_golomb(ctx, r, name, &k));
  const int32_t half = static_cast<int32_t>(k / 2);
  *out = (k & 1) ? -half : half;
  return *out >= min && *out <= max ? ERROR_SUCCESS : h264_range_s(ctx, *out, min, max, name);
}
// te(v) with range 1: one inverted bit.
inline uint32_t h264_read_te1(h264_bits_t *r) { return 1 - h264_read1(r); }
