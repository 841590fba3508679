// The vector deblocking filters for SSE2, and the byte step exposed for its
// test.
#include "codecs/video/h264/decoder/h264_deblock_vector.h"

void h264_deblock_delta_step_sse2(const uint8_t *p1, uint8_t *p0, uint8_t *q0, const uint8_t *q1, const uint8_t *tc) {
  __m128i a = load(p0), b = load(q0);
  delta_step8(load(p1), a, b, load(q1), load(tc));
  store(p0, a);
  store(q0, b);
}

void h264_deblock_fill_sse2(h264_filter_kernels *k) { deblock_vector_fill(k); }
