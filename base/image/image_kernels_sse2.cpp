// SSE2 kernels.
#include "base/image/image_kernels.h"

void image_kernels_fill_sse2(image_kernels *) {}
