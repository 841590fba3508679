#pragma once
// Exp-Golomb reading with the parser's range checks and its one
// rate-limited log.

#include "codecs/video/h264/h264_decoder.h"

#define H264_PARSE_LOG(ctx, ...) \
  QZ_LOG_RATELIMIT(&(ctx)->parse_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, __VA_ARGS__)

#define H264_TRY(expr)                        \
  do {                                        \
    error_code h264_try_rc_ = (expr);         \
    if (h264_try_rc_ != ERROR_SUCCESS) return h264_try_rc_; \
  } while (0)

// ue(v) bounded by max (range text and 13 above it).
error_code h264_read_ue(h264_decode_context_t *ctx, h264_bits_t *r, const char *name, uint32_t max,
                        uint32_t *out);
// se(v) bounded by min and max.
error_code h264_read_se(h264_decode_context_t *ctx, h264_bits_t *r, const char *name, int32_t min,
                        int32_t max, int32_t *out);
// te(v) with range 1: one inverted bit.
inline uint32_t h264_read_te1(h264_bits_t *r) { return 1 - h264_read1(r); }
// Range failures of values checked after reading.
error_code h264_range_u(h264_decode_context_t *ctx, uint32_t value, uint32_t max, const char *name);
error_code h264_range_s(h264_decode_context_t *ctx, int32_t value, int32_t min, int32_t max,
                        const char *name);
