// SSSE3 kernels.
#include "base/image/image_kernels.h"

void image_kernels_fill_ssse3(image_kernels *) {}
