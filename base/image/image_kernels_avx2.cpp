// AVX2 kernels.
#include "base/image/image_kernels.h"

void image_kernels_fill_avx2(image_kernels *) {}
