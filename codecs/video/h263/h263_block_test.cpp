/*
 * Checks the H.263 block transforms, quantiser and prediction, then the macroblock writer and the
 * code tables, mostly by restating each rule in plain integer arithmetic and comparing exactly.
 * Block tests run samples or levels through a fast routine and through the written rule or a
 * slower equivalent, so any one-off rounding difference fails. Prediction tests read from a small
 * synthetic picture whose planes and neighbouring samples differ. Writer tests encode one
 * macroblock into a memory buffer and look at the return code, the bit count and the bits. Random
 * input comes from generators with fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "codecs/video/h263/h263_block.h"
#include "codecs/video/h263/h263_vlc.h"
#include "codecs/video/h263/h263_write.h"

namespace {

TEST(H263Block, FlatIntraBlocksKeepTheirDcAndReconstruct) {
  // The DC is 8 times the sample value, held to multiples of 8 from 8 to 2032. So 128 gives 1024
  // and comes back exactly, while 0 is raised to 8 and returns as 1, and 255 would need 2040 but
  // gets 2032 and returns as 254.
  struct {
    int value, dc, back;
  } cases[] = {{128, 1024, 128}, {0, 8, 1}, {255, 2032, 254}};
  for (auto c : cases) {
    int16_t block[64], levels[64], out[64], dc = 0;
    // Starts at an impossible count, so a call that left it unwritten could not pass for an empty
    // block.
    int32_t count = -1;
    for (auto &v : block) v = static_cast<int16_t>(c.value);
    h263_fdct_quant(&dc, 1, levels, &count, block, 8);
    EXPECT_EQ(dc, c.dc) << c.value;
    EXPECT_EQ(count, 0) << c.value;
    h263_dequant_idct(out, dc, 1, levels, count, 8);
    for (int16_t v : out) EXPECT_EQ(v, c.back) << c.value;
  }
}

TEST(H263Block, QuantiserRoundsInterLevelsAQuarterStepLowAndIntraLevelsDown) {
  struct {
    // Pairs sit on either side of a step. At QP 31 an inter value first loses 15: 76 leaves 61,
    // short of 62, and gives 0, while 77 leaves 62 and gives 1. Intra values lose nothing, so 62
    // is already 1. At QP 1 both 255 and 2047 end at 127, the first by division and the second by
    // the cap.
    int value, intra, qp, level;
  } cases[] = {{2, 0, 1, 1},    {1, 0, 1, 0},     {255, 0, 1, 127}, {2047, 0, 1, 127}, {-2, 0, 1, -1},
               {5, 0, 2, 1},    {4, 0, 2, 0},     {3, 0, 2, 0},     {-5, 0, 2, -1},    {76, 0, 31, 0},
               {77, 0, 31, 1},  {139, 0, 31, 2},  {61, 1, 31, 0},   {62, 1, 31, 1},    {123, 1, 31, 1},
               {124, 1, 31, 2}, {-124, 1, 31, -2}, {3, 1, 1, 1},    {1, 1, 1, 0}};
  for (auto c : cases)
    EXPECT_EQ(h263_quantise(c.value, c.intra, c.qp), c.level) << c.value << " intra " << c.intra << " at QP " << c.qp;
  // Every value at every QP gives what the division by 2 QP gives.
  for (int intra = 0; intra < 2; intra++)
    for (int qp = 1; qp <= 31; qp++)
      for (int v = -4096; v < 4096; v++) {
        // The sign is set aside and put back afterwards, so the rule is symmetric about zero. The
        // dead zone c is half of QP rounded down, hence 0 at QP 1 and 15 at QP 31.
        int magnitude = v < 0 ? -v : v, c = intra ? 0 : qp / 2;
        int level = magnitude < c ? 0 : std::min((magnitude - c) / (2 * qp), 127);
        ASSERT_EQ(h263_quantise(v, intra, qp), v < 0 ? -level : level) << v << " at QP " << qp;
      }
}

// The transform and quantiser together give the levels of the rule above,
// in zigzag order, for intra and inter blocks at every QP.
TEST(H263Block, TransformedLevelsFollowTheQuantiser) {
  uint32_t seed = 5;
  auto next = [&seed](int n) {
    // A linear congruential step modulo 2^32. The low bits of such a generator repeat after short
    // periods, so the result is taken from bit 8 upwards.
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (int qp = 1; qp <= 31; qp++)
    for (int trial = 0; trial < 60; trial++) {
      // Odd trials are intra, and the spread cycles through three sizes, so six trials meet each
      // pairing. The small spreads leave many levels zero, which exercises short and empty blocks.
      const int intra = trial & 1, spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 40 : 8;
      int16_t block[64], coefficients[64], levels[64], dc = 0;
      for (auto &v : block) v = static_cast<int16_t>(intra ? next(256) : next(2 * spread + 1) - spread);
      int32_t count = -1;
      h263_fdct_quant(&dc, intra, levels, &count, block, qp);
      h263_fdct8x8(coefficients, block);
      int last = 0;
      // An intra block's first coefficient travels as the DC, so its levels start at zigzag
      // position 1 and levels[0] belongs to that position. The count reaches through the last
      // nonzero level, zeros between included: a last one at position 5 means 5 levels for intra
      // and 6 for inter.
      for (int i = intra; i < 64; i++) {
        // The quantiser takes -2048..2047, so the coefficient is clamped first, as the combined
        // routine has to do as well.
        const int v = std::clamp<int>(coefficients[h263_zigzag[i]], -2048, 2047);
        if (h263_quantise(v, intra, qp) != 0) last = i + 1 - intra;
      }
      ASSERT_EQ(count, last) << "QP " << qp << " trial " << trial;
      for (int i = 0; i < count; i++)
        ASSERT_EQ(levels[i], h263_quantise(std::clamp<int>(coefficients[h263_zigzag[i + intra]], -2048, 2047), intra, qp))
            << "QP " << qp << " trial " << trial << " at " << i;
    }
}

// The shortcut for small residuals must never drop a coefficient the
// transform keeps: at every QP, blocks at its bound with all of the sum on
// the sample, or in the sign pattern, that feeds each coefficient most,
// and random ones; and it must take the empty block and leave larger ones.
TEST(H263Block, SmallResidualsQuantiseToNothingOnlyWhereTheTransformAgrees) {
  uint32_t seed = 11;
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (int qp = 1; qp <= 31; qp++) {
    // first_level is the smallest inter magnitude that gives level 1: 15 + 62 = 77 at QP 31. No
    // coefficient exceeds a quarter of the sum of the sample magnitudes, so a sum of 4 * 74 = 296
    // keeps each near 74 at most, with 3 to spare for integer rounding. At QP 1 the bound is -4,
    // so even an empty block must be turned down.
    const int first_level = qp / 2 + 2 * qp, bound = 4 * (first_level - 3);
    std::vector<std::array<int16_t, 64>> blocks;
    for (int at = 0; at < 64; at++)
      for (int sign : {1, -1}) {
        std::array<int16_t, 64> b{};
        b[static_cast<size_t>(at)] = static_cast<int16_t>(sign * bound);
        blocks.push_back(b);
      }
    for (int v = 0; v < 8; v++)
      for (int u = 0; u < 8; u++) {
        std::array<int16_t, 64> b{};
        for (int i = 0; i < 64; i++) {
          const double s = std::cos((2 * (i / 8) + 1) * v * M_PI / 16) * std::cos((2 * (i % 8) + 1) * u * M_PI / 16);
          // Spreads the bound over all 64 samples with the signs of one basis function, so that
          // all contributions to its coefficient add up. At QP 31, 296 becomes 40 samples of
          // magnitude 5 and 24 of 4.
          b[static_cast<size_t>(i)] = static_cast<int16_t>((s >= 0 ? 1 : -1) * (bound / 64 + (i < bound % 64)));
        }
        blocks.push_back(b);
      }
    for (int r = 0; r < 40; r++) {
      std::array<int16_t, 64> b{};
      // Hands out the bound in random portions. Two portions of opposite sign may meet on one
      // sample and cancel, so the sum can end below the bound but not above it. A portion of 0
      // merely draws again.
      for (int left = bound; left > 0;) {
        const int v = std::min(left, next(bound / 4 + 2));
        b[static_cast<size_t>(next(64))] += static_cast<int16_t>(next(2) ? v : -v);
        left -= v;
      }
      blocks.push_back(b);
    }
    for (const auto &b : blocks) {
      int sum = 0;
      for (int16_t v : b) sum += std::abs(v);
      // Demands equality in both directions: refusing a block within the bound fails just as
      // accepting one beyond it does. The sum is recomputed here because the random blocks may
      // fall short of the bound.
      ASSERT_EQ(h263_block_quantises_to_nothing(b.data(), qp), sum <= bound) << "QP " << qp;
      if (sum > bound) continue;
      int16_t coefficients[64];
      h263_fdct8x8(coefficients, b.data());
      for (int16_t c : coefficients) ASSERT_LT(std::abs(c), first_level) << "QP " << qp;
    }
    std::array<int16_t, 64> over{};
    over[0] = static_cast<int16_t>(bound + 1);
    EXPECT_FALSE(h263_block_quantises_to_nothing(over.data(), qp));
    // The magnitude 32768 does not fit in 16 bits; negating it there yields -32768 again, which
    // would compare as a tiny sum.
    over[0] = -32768;
    EXPECT_FALSE(h263_block_quantises_to_nothing(over.data(), qp));
  }
}

// The same for the bound from the sum of squares: blocks shaped like each
// basis function (where one coefficient takes all the energy) and random
// ones, as large as the bound lets them be, at every QP.
TEST(H263Block, SpreadResidualsQuantiseToNothingOnlyWhereTheTransformAgrees) {
  std::mt19937 rng(3);
  for (int qp = 1; qp <= 31; qp++) {
    // The transform keeps energy, so no coefficient's square exceeds the sum of the samples'
    // squares. A sum below 74 * 74 = 5476 at QP 31 thus keeps each magnitude near 74 at most,
    // under the 77 that gives level 1. At QP 1 the bound is -1, whose square is 1, so the sign has
    // to be tested apart from the square.
    const int first_level = qp / 2 + 2 * qp, bound = first_level - 3;
    std::vector<std::array<int16_t, 64>> blocks;
    for (int v = 0; v < 8; v++)
      for (int u = 0; u < 8; u++)
        for (int sign : {1, -1}) {
          std::array<double, 64> shape;
          for (int i = 0; i < 64; i++)
            shape[static_cast<size_t>(i)] =
                std::cos((2 * (i / 8) + 1) * v * M_PI / 16) * std::cos((2 * (i % 8) + 1) * u * M_PI / 16);
          // Starts above the bound for each shape and shrinks by 2% until the rounded samples fit,
          // which lands just inside. At worst all samples round to zero, which fits when the bound
          // is positive. With the negative bound of QP 1 the loop does not run and adds no block.
          for (double scale = 0.5 * bound; scale > 0; scale *= 0.98) {
            std::array<int16_t, 64> b;
            int32_t squares = 0;
            for (int i = 0; i < 64; i++) {
              b[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(sign * scale * shape[static_cast<size_t>(i)]));
              squares += b[static_cast<size_t>(i)] * b[static_cast<size_t>(i)];
            }
            if (squares < bound * bound) {
              blocks.push_back(b);
              break;
            }
          }
        }
    for (int r = 0; r < 200; r++) {
      std::array<int16_t, 64> b{};
      for (int i = 0; i < 64; i++) b[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
      int32_t squares = 0;
      for (int16_t v : b) squares += v * v;
      // Scaled up to just inside the bound.
      const double scale = squares ? std::sqrt((bound * bound - 1.0) / squares) : 1;
      for (auto &v : b) v = static_cast<int16_t>(v * scale);
      blocks.push_back(b);
    }
    for (const auto &b : blocks) {
      int32_t squares = 0;
      for (int16_t v : b) squares += v * v;
      ASSERT_EQ(h263_block_energy_quantises_to_nothing(squares, qp), bound > 0 && squares < bound * bound);
      if (!h263_block_energy_quantises_to_nothing(squares, qp)) continue;
      int16_t coefficients[64];
      h263_fdct8x8(coefficients, b.data());
      for (int16_t c : coefficients) ASSERT_LT(std::abs(c), first_level) << "QP " << qp;
    }
    // The comparison is strict: a sum equal to the squared bound is refused, unlike the sum of
    // magnitudes, where equality is accepted.
    EXPECT_FALSE(h263_block_energy_quantises_to_nothing(bound * bound, qp));
  }
}

// The count of 3 includes the two zero levels ahead of the nonzero one, since it says how far to
// read and not how many are nonzero.
TEST(H263Block, DequantisedLevelsLandInZigzagOrder) {
  int16_t levels[64] = {}, out[64], expected[64], block[64] = {};
  levels[2] = 3;  // zigzag position 2 of an inter block: row 1, column 0
  h263_dequant_idct(out, 0, 0, levels, 3, 4);
  // Level 3 at QP 4 rebuilds to 4 * (2 * 3 + 1) = 28, less 1 because the quantiser is even.
  block[8] = static_cast<int16_t>(4 * 7 - 1);
  h263_idct8x8(expected, block);
  EXPECT_EQ(0, memcmp(out, expected, sizeof out));
}

// Against the rule written plainly: every QP, levels up to the escape's
// 127 (whose reconstructions cross the 12-bit clamp, 2047 among them at QP
// 23) and beyond any stream's, zero levels between, flat and sparse
// blocks, intra and inter.
TEST(H263Block, DequantisationAndTransformFollowThePlainRule) {
  uint32_t seed = 7;
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  // DQUANT may carry a stream's quantiser past 1..31; the rule still holds.
  for (int qp = -3; qp <= 35; qp++)
    for (int trial = 0; trial < 40; trial++) {
      // A count of 1 falls on trials 0, 8, 16 and so on, all even and so inter, which leaves
      // block[0] as the sole coefficient. An intra block has at most 63 levels, as its DC takes
      // the first place.
      const int intra = trial & 1, count = trial % 8 == 0 ? 1 : next(64 - intra) + 1;
      int16_t levels[64] = {}, block[64] = {}, out[64], expected[64];
      const int16_t dc = static_cast<int16_t>(8 * (next(254) + 1));
      for (int i = 0; i < count; i++) {
        const int magnitude = trial % 5 == 0 ? 127 - next(3) : next(4) == 0 ? 0 : next(128);
        levels[i] = static_cast<int16_t>(next(2) ? -magnitude : magnitude);
      }
      // Trials 2, 4 and 6 are inter, so these first levels land on block[0].
      if (trial == 2) levels[0] = 44;  // 23 * 89 = 2047 exactly at QP 23
      if (trial == 4) levels[0] = -44;
      if (trial == 6) {
        const int16_t huge[] = {1023, 1024, -1025, 16384, 32767, -32768};
        for (int i = 0; i < 6 && i < count; i++) levels[i] = huge[i];
      }
      if (intra) block[0] = dc;
      for (int i = 0; i < count && i + intra < 64; i++) {
        const int level = levels[i], magnitude = std::abs(level);
        // A zero level has to be skipped, as the formula would turn it into a nonzero value, 5 at
        // QP 5 for instance.
        if (level == 0) continue;
        // Worked in int, since 35 * 65537 for a level of -32768 is far beyond 16 bits, and the
        // clamp comes before narrowing. Negative odd quantisers count as odd here too: -3 % 2 is
        // -1, which is nonzero.
        const int v = qp * (2 * magnitude + 1) - (qp % 2 ? 0 : 1);
        block[h263_zigzag[i + intra]] = static_cast<int16_t>(std::clamp(level < 0 ? -v : v, -2048, 2047));
      }
      h263_idct8x8_wide(expected, block);
      // Unclipped, the values are the transform's own.
      int16_t unclipped[64];
      // Compared before the expected values are clipped in place just below; after that they would
      // suit only the clipped routine.
      h263_dequant_idct_unclipped(unclipped, dc, intra, levels, count, qp);
      ASSERT_EQ(0, memcmp(unclipped, expected, sizeof unclipped)) << "unclipped QP " << qp << " trial " << trial;
      for (int16_t &v : expected) v = static_cast<int16_t>(std::clamp<int>(v, -256, 255));
      h263_dequant_idct(out, dc, intra, levels, count, qp);
      ASSERT_EQ(0, memcmp(out, expected, sizeof out)) << "QP " << qp << " trial " << trial;
    }
}

// An I420 picture that owns its samples. The image points into memory, so copying the struct would
// leave the copy's planes in the original's buffer. Width and height must be even for the chroma
// planes to fit.
struct plane_picture {
  std::vector<uint8_t> memory;
  image_t image{};
  plane_picture(int width, int height) : memory(static_cast<size_t>(width * height * 3 / 2)) {
    int pitches[3] = {width, width / 2, width / 2};
    image_make_helper(&image, IMAGE_FORMAT_I420, width, height, memory.data(),
                      static_cast<int>(memory.size()), 3, pitches);
    for (int p = 0; p < 3; p++) {
      int w = p ? width / 2 : width, h = p ? height / 2 : height;
      // A step of 3 across, 17 down and 50 between planes, wrapping at 256, makes a prediction
      // taken one sample, row or plane off give different values.
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          image.plane[p][y * image.pitch[p] + x] = static_cast<uint8_t>(x * 3 + y * 17 + p * 50);
    }
  }
  // Does no bounds check; callers keep x and y within the plane.
  int at(int p, int x, int y) const { return image.plane[p][y * image.pitch[p] + x]; }
};

// Luma vectors count half samples and chroma vectors quarter samples, with odd quarters moved to
// the half position. So mv 3 means 1.5 samples in luma but 0.5 in chroma. The whole part rounds
// down: luma -3 starts at -2 and averages with the sample to its right.
TEST(H263Block, HalfPelPredictionPlacesChromaVectors) {
  plane_picture ref(64, 64);
  struct {
    int plane, mv, ix, half;
  } cases[] = {{1, 3, 0, 1}, {1, -3, -1, 1}, {1, 4, 1, 0}, {1, -4, -1, 0},
               {0, 3, 1, 1}, {0, -3, -2, 1}, {0, -2, -1, 0}};
  for (auto c : cases) {
    int16_t out[64];
    const int x = 16, y = 8;
    h263_block_predict(&ref.image, c.plane, out, x, y, c.mv, 0, 0);
    for (int r = 0; r < 8; r++)
      for (int k = 0; k < 8; k++) {
        int a = ref.at(c.plane, x + c.ix + k, y + r);
        int want = c.half ? (a + ref.at(c.plane, x + c.ix + k + 1, y + r) + 1) / 2 : a;
        ASSERT_EQ(out[r * 8 + k], want) << "plane " << c.plane << " mv " << c.mv;
      }
  }
  // Every sample of each half-pel position with both rounding types, over
  // values that cover every sum's low bits; and the same stored straight
  // into a picture.
  plane_picture stored(64, 64);
  for (int rounding = 0; rounding < 2; rounding++)
    for (int hy = 0; hy < 2; hy++)
      for (int hx = 0; hx < 2; hx++) {
        int16_t out[64];
        const int x = 8, y = 16;
        h263_block_predict(&ref.image, 0, out, x, y, hx, hy, rounding);
        h263_block_predict_store(&ref.image, &stored.image, 0, x, y, hx, hy, rounding);
        for (int r = 0; r < 8; r++)
          for (int k = 0; k < 8; k++) ASSERT_EQ(stored.at(0, x + k, y + r), out[r * 8 + k]) << hx << hy << rounding;
        for (int r = 0; r < 8; r++)
          for (int k = 0; k < 8; k++) {
            // With hx or hy at 0 the neighbour falls back on the sample itself, so the four reads
            // serve all four positions.
            const int a = ref.at(0, x + k, y + r), b = ref.at(0, x + k + hx, y + r);
            const int c = ref.at(0, x + k, y + r + hy), d = ref.at(0, x + k + hx, y + r + hy);
            // The rounding type lowers the constant by one, which shows only for some sums:
            // samples 0 and 3 average to 2 with type 0 and to 1 with type 1.
            const int want = hx && hy   ? (a + b + c + d + 2 - rounding) / 4
                             : hx || hy ? ((hx ? a + b : a + c) + 1 - rounding) / 2
                                        : a;
            ASSERT_EQ(out[r * 8 + k], want) << hx << hy << " rounding " << rounding << " at " << k << "," << r;
          }
      }
}

TEST(H263Block, PredictionWindowMustLieInsideThePicture) {
  plane_picture ref(64, 48);
  // x, y, mvx, mvy, plane, inside
  struct {
    int plane, x, y, mvx, mvy;
    bool inside;
  } cases[] = {{0, 56, 0, 0, 0, true},   {0, 56, 0, 1, 0, false}, {0, 0, 40, 0, 1, false},
               {0, 0, 0, -1, 0, false},  {0, 8, 8, -16, -16, true}, {1, 24, 0, 3, 0, false},
               {1, 24, 16, 0, 4, false}, {1, 0, 0, -3, 0, false}, {1, 16, 8, 3, 3, true}};
  for (auto c : cases)
    EXPECT_EQ(h263_block_predict_inside(&ref.image, c.plane, c.x, c.y, c.mvx, c.mvy), c.inside)
        << c.plane << " " << c.x << "," << c.y << " " << c.mvx << "," << c.mvy;
}

TEST(H263Block, MacroblockLumaPredictionIsItsFourBlocks) {
  plane_picture ref(64, 64);
  std::mt19937 rng(5);
  // Random samples replace the regular ramp, whose constant steps could hide a mix-up between
  // neighbours.
  for (auto &b : ref.memory) b = static_cast<uint8_t>(rng());
  // Every half-sample combination, with whole-sample parts either way.
  const int vectors[] = {-5, -2, 0, 1, 6};
  for (int rounding = 0; rounding < 2; rounding++)
    for (int mvx : vectors)
      for (int mvy : vectors) {
        plane_picture whole(64, 64), blocks(64, 64);
        h263_block_predict_store16(&ref.image, &whole.image, 16, 16, mvx, mvy, rounding);
        for (int k = 0; k < 4; k++)
          h263_block_predict_store(&ref.image, &blocks.image, 0, 16 + 8 * (k & 1), 16 + 8 * (k >> 1), mvx, mvy,
                                   rounding);
        // Both pictures start out identical and the whole buffers are compared, so a write outside
        // the 16x16 area or into chroma would show as well.
        ASSERT_EQ(whole.memory, blocks.memory) << mvx << "," << mvy << " rounding " << rounding;
      }
  plane_picture small(64, 48);
  struct {
    int x, y, mvx, mvy;
    bool inside;
  } cases[] = {{48, 0, 0, 0, true},   {48, 0, 1, 0, false},     {0, 32, 0, 1, false},    {0, 0, -1, 0, false},
               {0, 0, 0, -1, false},  {16, 16, -32, -32, true}, {16, 16, -33, 0, false}, {32, 16, 30, 31, true}};
  for (auto c : cases)
    EXPECT_EQ(h263_block_predict_inside16(&small.image, c.x, c.y, c.mvx, c.mvy), c.inside)
        << c.x << "," << c.y << " " << c.mvx << "," << c.mvy;
}

// Runs the callback on a writer over a zeroed 4096-byte buffer. The bit count is taken before the
// flush, so it reflects what the callback wrote. The whole buffer is returned, and the caller
// needs the count to know how much of it has meaning.
std::vector<uint8_t> written(const std::function<void(bitstream_t *)> &write, uint64_t *bits) {
  std::vector<uint8_t> buffer(4096);
  bitstream_t writer;
  bitstream_from_mem(&writer, buffer.data(), buffer.size());
  write(&writer);
  *bits = bitstream_bits_written(&writer);
  bitstream_flush(&writer);
  return buffer;
}

TEST(H263Write, MacroblocksAndVectorsTakeTheirShortestForms) {
  h263_write_picture_t inter{0, 2, 176, 144, 1, 10};
  h263_mb_t mb{};
  mb.type = H263_MB_NOT_CODED;
  uint64_t bits = 0;
  auto out = written([&](bitstream_t *w) { EXPECT_EQ(h263_encode_mb_layer(w, &inter, &mb), 0); }, &bits);
  EXPECT_EQ(bits, 1u);
  EXPECT_EQ(out[0] & 0x80, 0x80);

  // MVD -40 is sent as 24, 40 as -24: COD, MCBPC "1", CBPY of 0 inverted ("11"), then MVDs.
  mb = h263_mb_t{};
  mb.type = H263_MB_INTER;
  // Differences outside -32..31 are brought back by 64: -40 + 64 = 24 and 40 - 64 = -24. Index 0
  // holds the x value and index 4 the y value.
  mb.mvd[0] = -40;
  mb.mvd[4] = 40;
  out = written([&](bitstream_t *w) { EXPECT_EQ(h263_encode_mb_layer(w, &inter, &mb), 0); }, &bits);
  h263_code_t x = h263_mvd_code(24), y = h263_mvd_code(-24);
  EXPECT_EQ(bits, 4u + x.length + y.length);
  uint64_t expect = uint64_t{0b0111} << (x.length + y.length) | uint64_t{x.code} << y.length | y.code;
  uint64_t got = 0;
  // Collects the bits with the highest bit of each byte first, matching the order in which expect
  // is put together. Both fit in 64 bits only because this macroblock is so short.
  for (uint64_t i = 0; i < bits; i++) got = got << 1 | ((out[i / 8] >> (7 - i % 8)) & 1);
  EXPECT_EQ(got, expect);

  // A difference of 64 is refused with 1, where -40 and 40 were accepted.
  mb.mvd[0] = 64;
  written([&](bitstream_t *w) { EXPECT_EQ(h263_encode_mb_layer(w, &inter, &mb), 1); }, &bits);
  // The vector is still 64 here, so a result of 3 also shows that this error takes precedence over
  // the one for the vector.
  mb.type = H263_MB_INTER_Q;
  written([&](bitstream_t *w) { EXPECT_EQ(h263_encode_mb_layer(w, &inter, &mb), 3); }, &bits);
}

TEST(H263Write, IntraDcOf1024IsWrittenAs255) {
  h263_mb_t mb{};
  mb.intradc = 1;
  // 1024 / 8 would be 128, yet the byte written is 255. With no coefficients flagged, the six
  // blocks take just 8 bits each, 48 in all. A DC of 0 is an error, as the last call shows.
  for (auto &dc : mb.dc) dc = 1024;
  uint64_t bits = 0;
  auto out = written([&](bitstream_t *w) { EXPECT_EQ(h263_encode_block_layer(w, &mb), 0); }, &bits);
  EXPECT_EQ(bits, 48u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], 255);
  mb.dc[3] = 0;
  written([&](bitstream_t *w) { EXPECT_EQ(h263_encode_block_layer(w, &mb), 1); }, &bits);
}

TEST(H263Vlc, CodeSetsArePrefixFreeAndTheLookupsAgree) {
  const h263_vlc_tables_t *t = h263_vlc_tables();
  for (int i = 0; i < 16; i++) {
    h263_code_t c = h263_cbpy_codes[i];
    // The tables are indexed by a fixed number of upcoming bits, 6 here, so a shorter code is
    // shifted up to the first entry of its range: the two-bit code 11 lands at 48. The other
    // tables work alike with 13 and 12 bits.
    EXPECT_EQ(t->cbpy[c.code << (6 - c.length)].value, i);
  }
  for (int v = -32; v < 32; v++) {
    h263_code_t c = h263_mvd_code(v);
    EXPECT_EQ(t->mvd[c.code << (13 - c.length)].value, v);
    EXPECT_EQ(t->mvd[c.code << (13 - c.length)].length, c.length);
  }
  // Adds up the share of the code space each code takes, 2 to the minus length. Overlapping codes
  // would overwrite one another's entries and fail the lookups above, while a wrong length would
  // shift this sum. Powers of two this small add exactly in a double, so the total can be compared
  // for equality.
  double kraft = 0;
  for (int i = 0; i < H263_TCOEF_EVENTS; i++) {
    const h263_tcoef_event_t &e = h263_tcoef_events[i];
    const h263_tcoef_entry_t &got = t->tcoef[e.code.code << (12 - e.code.length)];
    EXPECT_EQ(got.run, e.run);
    EXPECT_EQ(got.level, e.level);
    EXPECT_EQ(got.last, e.last);
    kraft += std::ldexp(1.0, -e.code.length);
  }
  kraft += std::ldexp(1.0, -7);  // ESCAPE
  // Only "0000 0000 0" and its continuations are left unused.
  EXPECT_DOUBLE_EQ(kraft, 1.0 - std::ldexp(1.0, -9));
  double p = 0;
  for (auto c : h263_mcbpc_p_codes) p += std::ldexp(1.0, -c.length);
  // Counts one further nine-bit code that the array does not hold. The total must stay below 1, as
  // a prefix-free set with unused codes does, but close to it.
  p += std::ldexp(1.0, -9);
  EXPECT_LT(p, 1.0);
  EXPECT_GT(p, 0.99);
}

}  // namespace
