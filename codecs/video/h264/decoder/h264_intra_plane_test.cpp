// Plane prediction against the formula of the standard, on random edges and
// on the edges that drive its sums to their extremes.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/video/h264/decoder/h264_intra_pred.h"

namespace {

// The 8x8 chroma plane of the standard, sample by sample; `src` has the
// top row above it and the left column before it.
std::vector<uint8_t> plane_8x8(const uint8_t *src, int pitch) {
  int h = 0, v = 0;
  for (int i = 0; i < 4; i++) {
    h += (i + 1) * (src[4 + i - pitch] - src[2 - i - pitch]);
    v += (i + 1) * (src[(4 + i) * pitch - 1] - src[(2 - i) * pitch - 1]);
  }
  const int a = 16 * (src[7 * pitch - 1] + src[7 - pitch]);
  const int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
  std::vector<uint8_t> out(64);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      const int value = (a + b * (x - 3) + c * (y - 3) + 16) >> 5;
      out[8 * y + x] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
  return out;
}

TEST(H264IntraPlane, ChromaPlaneEqualsTheFormula) {
  constexpr int kPitch = 32;
  std::mt19937 rng(7);
  // Random edges, then ramps at full swing both ways and flat extremes.
  for (int round = 0; round < 2000; round++) {
    std::vector<uint8_t> picture(kPitch * 10, 0);
    uint8_t *src = picture.data() + kPitch + 1;
    auto edge = [&](int k) -> uint8_t {
      switch (round) {
        case 0: return k < 4 ? 0 : 255;
        case 1: return k < 4 ? 255 : 0;
        case 2: return 255;
        case 3: return 0;
        default: return static_cast<uint8_t>(rng());
      }
    };
    for (int x = -1; x < 8; x++) src[x - kPitch] = edge(x);
    for (int y = 0; y < 8; y++) src[y * kPitch - 1] = round == 4 ? edge(7 - y) : edge(y);
    uint8_t dst[8 * 16];
    intra_chroma_predict_plane(src, kPitch, dst, 16);
    const std::vector<uint8_t> want = plane_8x8(src, kPitch);
    for (int y = 0; y < 8; y++)
      ASSERT_EQ(std::vector<uint8_t>(dst + 16 * y, dst + 16 * y + 8),
                std::vector<uint8_t>(want.begin() + 8 * y, want.begin() + 8 * y + 8))
          << "round " << round << " row " << y;
  }
}

}  // namespace
