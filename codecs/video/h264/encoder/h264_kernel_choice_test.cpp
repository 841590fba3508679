// The kernel pointers are set as the program loads, so threads that call
// them first never see a pointer being written.
#include <gtest/gtest.h>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

TEST(H264KernelChoice, PointersHoldTheirVariantBeforeAnyCall) {
  const bool sse2 = intel_cpu_features_available(CPU_FEATURE_SSE2);
  const bool avx2 = intel_cpu_features_available(CPU_FEATURE_AVX2);
  const bool ssse3 = intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3);
  const bool sse41 =
      intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE4_1);
  // Read only: a call would not tell a load-time choice from a lazy one.
  EXPECT_EQ(h264_dequant_16, ssse3 ? h264_dequant_16_vector : h264_dequant_16_generic);
  EXPECT_EQ(h264_scan_hadamard_scale, sse41 ? h264_scan_hadamard_scale_sse41 : h264_scan_hadamard_scale_generic);
  EXPECT_EQ(h264_chroma_dc_scale, sse41 ? h264_chroma_dc_scale_sse41 : h264_chroma_dc_scale_generic);
  EXPECT_EQ(h264_idct_add, sse2 ? h264_idct_add_sse2 : h264_idct_add_generic);
  EXPECT_EQ(h264_sad_16x16, avx2 ? h264_sad_16x16_avx2 : sse2 ? h264_sad_16x16_sse2 : h264_sad_16x16_portable);
  EXPECT_EQ(h264_sad_8x8, sse2 ? h264_sad_8x8_sse2 : h264_sad_8x8_portable);
  EXPECT_EQ(h264_sad_4x4, sse2 ? h264_sad_4x4_sse2 : h264_sad_4x4_portable);
  EXPECT_EQ(h264_sad_16x16_x4,
            avx2 ? h264_sad_16x16_x4_avx2 : sse2 ? h264_sad_16x16_x4_sse2 : h264_sad_16x16_x4_portable);
  EXPECT_EQ(h264_avg_16x16, sse2 ? h264_avg_16x16_sse2 : h264_avg_16x16_portable);
  EXPECT_EQ(h264_sad_averaged_16x16_x4, avx2   ? h264_sad_averaged_16x16_x4_avx2
                                        : sse2 ? h264_sad_averaged_16x16_x4_sse2
                                               : h264_sad_averaged_16x16_x4_portable);
}

}  // namespace
