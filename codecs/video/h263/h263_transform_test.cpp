// The inverse transform against IEEE 1180 with its own pseudo-random
// generator and the double-precision reference transforms it prescribes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h263/h263_block.h"
#include "codecs/video/h263/h263_fdct_lanes.h"

namespace {

struct ieee_random {
  uint32_t x = 1;
  // The generator of the standard, with its 32-bit long.
  int next(int low, int high) {
    x = x * 1103515245u + 12345u;
    uint32_t i = x & 0x7ffffffeu;
    double v = static_cast<double>(i) / static_cast<double>(0x7fffffff);
    v *= low + high + 1;
    return static_cast<int>(v) - low;
  }
};

double basis(int k, int n) {
  double c = k == 0 ? std::sqrt(0.125) : 0.5;
  return c * std::cos((2 * n + 1) * k * M_PI / 16.0);
}

// basis(k, n) at [k][n], made once: the references run on 60,000 blocks.
struct basis_table {
  double at[8][8];
  basis_table() {
    for (int k = 0; k < 8; k++)
      for (int n = 0; n < 8; n++) at[k][n] = basis(k, n);
  }
};
const basis_table kBasis;

// The separable double-precision transforms, rows then columns. `forward`
// sums over samples n for frequency k, the inverse over k for n.
void reference_transform(double out[64], const int16_t in[64], bool forward) {
  double rows[64];
  for (int y = 0; y < 8; y++)
    for (int i = 0; i < 8; i++) {
      double s = 0;
      for (int j = 0; j < 8; j++) s += in[y * 8 + j] * (forward ? kBasis.at[i][j] : kBasis.at[j][i]);
      rows[y * 8 + i] = s;
    }
  for (int x = 0; x < 8; x++)
    for (int i = 0; i < 8; i++) {
      double s = 0;
      for (int j = 0; j < 8; j++) s += rows[j * 8 + x] * (forward ? kBasis.at[i][j] : kBasis.at[j][i]);
      out[i * 8 + x] = s;
    }
}

void reference_fdct(double out[64], const int16_t in[64]) { reference_transform(out, in, true); }

void reference_idct(double out[64], const int16_t in[64]) { reference_transform(out, in, false); }

int16_t clip(double v, int low, int high) {
  long r = std::lround(v);
  return static_cast<int16_t>(r < low ? low : r > high ? high : r);
}

struct ieee_range {
  int low, high, sign;
};

class H263IdctIeee1180 : public ::testing::TestWithParam<ieee_range> {};

TEST_P(H263IdctIeee1180, MeetsEveryLimitOverTenThousandBlocks) {
  const ieee_range range = GetParam();
  ieee_random rng;
  double error_sum[64] = {}, square_sum[64] = {};
  int peak = 0;
  const int blocks = 10000;
  for (int b = 0; b < blocks; b++) {
    int16_t pixels[64], coefficients[64], ours[64], theirs[64];
    for (int i = 0; i < 64; i++) pixels[i] = static_cast<int16_t>(rng.next(range.low, range.high) * range.sign);
    double f[64];
    reference_fdct(f, pixels);
    for (int i = 0; i < 64; i++) coefficients[i] = clip(f[i], -2048, 2047);
    double r[64];
    reference_idct(r, coefficients);
    for (int i = 0; i < 64; i++) theirs[i] = clip(r[i], -256, 255);
    h263_idct8x8(ours, coefficients);
    for (int i = 0; i < 64; i++) {
      int o = ours[i] < -256 ? -256 : ours[i] > 255 ? 255 : ours[i];
      int e = o - theirs[i];
      if (std::abs(e) > peak) peak = std::abs(e);
      error_sum[i] += e;
      square_sum[i] += e * e;
    }
  }
  double total_error = 0, total_square = 0, worst_mse = 0, worst_mean = 0;
  for (int i = 0; i < 64; i++) {
    total_error += error_sum[i];
    total_square += square_sum[i];
    worst_mse = std::max(worst_mse, square_sum[i] / blocks);
    worst_mean = std::max(worst_mean, std::fabs(error_sum[i]) / blocks);
  }
  EXPECT_LE(peak, 1);
  EXPECT_LE(worst_mse, 0.06);
  EXPECT_LE(total_square / (64.0 * blocks), 0.02);
  EXPECT_LE(worst_mean, 0.015);
  EXPECT_LE(std::fabs(total_error) / (64.0 * blocks), 0.0015);
  RecordProperty("overall_mse", std::to_string(total_square / (64.0 * blocks)));
  RecordProperty("worst_mean", std::to_string(worst_mean));
}

INSTANTIATE_TEST_SUITE_P(Ranges, H263IdctIeee1180,
                         ::testing::Values(ieee_range{256, 255, 1}, ieee_range{5, 5, 1},
                                           ieee_range{300, 300, 1}, ieee_range{256, 255, -1},
                                           ieee_range{5, 5, -1}, ieee_range{300, 300, -1}));

TEST(H263Idct, ZeroInGivesZeroOut) {
  int16_t in[64] = {}, out[64];
  memset(out, 0x55, sizeof out);
  h263_idct8x8(out, in);
  for (int16_t v : out) EXPECT_EQ(v, 0);
}

TEST(H263Fdct, TracksTheReferenceTransform) {
  ieee_random rng;
  for (int b = 0; b < 200; b++) {
    int16_t pixels[64], ours[64];
    for (int i = 0; i < 64; i++) pixels[i] = static_cast<int16_t>(rng.next(256, 255));
    double f[64];
    reference_fdct(f, pixels);
    h263_fdct8x8(ours, pixels);
    for (int i = 0; i < 64; i++) EXPECT_NEAR(ours[i], f[i], 2.0) << "block " << b << " at " << i;
  }
}

// The 32-bit butterflies must give exactly the 64-bit result: on random
// blocks, and on the blocks that drive every sum to its largest (a sign
// pattern per output, at the range's ends) and just past the range.
TEST(H263Fdct, NarrowArithmeticGivesTheWideResult) {
  ieee_random rng;
  std::vector<std::array<int16_t, 64>> blocks;
  for (int b = 0; b < 2000; b++) {
    std::array<int16_t, 64> block;
    int range = b % 2 ? 300 : 5;
    for (int16_t &v : block) v = static_cast<int16_t>(rng.next(range, range));
    blocks.push_back(block);
  }
  for (int16_t m : {255, 300, 301, -300, 4000}) {
    for (int v = 0; v < 8; v++)
      for (int u = 0; u < 8; u++) {
        std::array<int16_t, 64> block;
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++) {
            double sign = std::cos((2 * y + 1) * v * M_PI / 16) * std::cos((2 * x + 1) * u * M_PI / 16);
            block[y * 8 + x] = static_cast<int16_t>(sign >= 0 ? m : -m);
          }
        blocks.push_back(block);
      }
  }
  bool avx2 = intel_cpu_features_available(CPU_FEATURE_AVX2);
  for (const auto &block : blocks) {
    int16_t dispatched[64], wide[64], generic[64], vector[64];
    h263_fdct8x8(dispatched, block.data());
    h263_fdct8x8_wide(wide, block.data());
    ASSERT_EQ(0, memcmp(dispatched, wide, sizeof wide));
    bool narrow = std::all_of(block.begin(), block.end(), [](int16_t v) { return v >= -300 && v <= 300; });
    if (!narrow) continue;
    h263_fdct8x8_narrow_generic(generic, block.data());
    ASSERT_EQ(0, memcmp(generic, wide, sizeof wide));
    h263_fdct8x8_samples(dispatched, block.data());
    ASSERT_EQ(0, memcmp(dispatched, wide, sizeof wide));
    if (!avx2) continue;
    h263_fdct8x8_narrow_avx2(vector, block.data());
    ASSERT_EQ(0, memcmp(vector, wide, sizeof wide));
  }
}

// The inverse's 32-bit lanes must give exactly the 64-bit result: on
// random dense and sparse blocks across the dequantiser's whole range, and
// on the blocks whose signs follow one output's basis at the range's ends,
// which drive that output's sums to their largest.
TEST(H263Idct, NarrowArithmeticGivesTheWideResult) {
  ieee_random rng;
  std::vector<std::array<int16_t, 64>> blocks;
  for (int b = 0; b < 3000; b++) {
    std::array<int16_t, 64> block{};
    const bool dense = b % 3 == 0;
    for (int i = 0; i < (dense ? 64 : 1 + b % 6); i++)
      block[dense ? i : rng.next(0, 63)] = static_cast<int16_t>(rng.next(2048, 2048));
    blocks.push_back(block);
  }
  for (int16_t m : {2047, 2048, -2048, 2049})
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        std::array<int16_t, 64> block;
        for (int v = 0; v < 8; v++)
          for (int u = 0; u < 8; u++) block[v * 8 + u] = static_cast<int16_t>(basis(v, y) * basis(u, x) >= 0 ? m : -m);
        blocks.push_back(block);
      }
  // The same blocks cut to their top-left 4x4, for the variant that needs it.
  for (size_t b = 0, count = blocks.size(); b < count; b++) {
    std::array<int16_t, 64> low{};
    for (int i = 0; i < 64; i++)
      if (i / 8 < 4 && i % 8 < 4) low[i] = blocks[b][i];
    blocks.push_back(low);
  }
  const bool avx2 = intel_cpu_features_available(CPU_FEATURE_AVX2);
  for (const auto &block : blocks) {
    int16_t dispatched[64], wide[64], vector[64];
    h263_idct8x8(dispatched, block.data());
    h263_idct8x8_wide(wide, block.data());
    ASSERT_EQ(0, memcmp(dispatched, wide, sizeof wide));
    bool low = true;
    for (int i = 0; i < 64; i++) low = low && (block[i] == 0 || (i / 8 < 4 && i % 8 < 4));
    if (low) {
      h263_idct8x8_low(dispatched, block.data());
      ASSERT_EQ(0, memcmp(dispatched, wide, sizeof wide));
    }
    const bool narrow = std::all_of(block.begin(), block.end(), [](int16_t v) { return v >= -2048 && v <= 2048; });
    if (!narrow || !avx2) continue;
    h263_idct8x8_narrow_avx2(vector, block.data());
    ASSERT_EQ(0, memcmp(vector, wide, sizeof wide));
  }
  // A block holding only its first coefficient is flat.
  for (int first = -2048; first <= 2048; first++) {
    int16_t block[64] = {static_cast<int16_t>(first)}, wide[64];
    h263_idct8x8_wide(wide, block);
    const int16_t flat = h263_idct8x8_flat(static_cast<int16_t>(first));
    ASSERT_TRUE(std::all_of(wide, wide + 64, [flat](int16_t v) { return v == flat; })) << first;
  }
}

}  // namespace
