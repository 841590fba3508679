// The forward transform's butterflies compiled for AVX2, where eight 32-bit
// lanes are one register.
#include "codecs/video/h263/h263_fdct_lanes.h"

void h263_fdct8x8_narrow_avx2(int16_t out[64], const int16_t in[64]) { fdct8x8_narrow(out, in); }
