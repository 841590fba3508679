// The vector deblocking filters for processors with AVX2: the same 128-bit
// operations in their three-operand encoding, which needs no register copy
// before each operation that overwrites a source, and takes unaligned
// memory operands.
#include "codecs/video/h264/decoder/h264_deblock_vector.h"

void h264_deblock_fill_avx2(h264_filter_kernels *k) { deblock_vector_fill(k); }
