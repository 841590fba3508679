// The inverse transform's lanes compiled for AVX2, where eight 32-bit lanes
// are one register and their products one instruction.
#include "codecs/video/h263/h263_idct_lanes.h"

void h263_idct8x8_narrow_avx2(int16_t out[64], const int16_t in[64]) { idct8x8_narrow<false>(out, in); }

void h263_idct8x8_low_narrow_avx2(int16_t out[64], const int16_t in[64]) { idct8x8_narrow<true>(out, in); }
