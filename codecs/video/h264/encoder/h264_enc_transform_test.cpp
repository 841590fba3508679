// The forward transform and quantisers against a Python model of the
// standard's formulas, the vector kernels against the portable ones, and
// the coefficient cost.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"
#include "tests/support/python_oracle.h"

namespace {

// Lines "T qp kind v0..v15" (residual: transform, max, quantise), "H v0..v15"
// (DC Hadamard), "Q qp kind n c0..c(n-1)" (quantise coefficients). Each
// prints its results on one line.
const char *kOracle = R"(
import sys
C = [[1, 1, 1, 1], [2, 1, -1, -2], [1, -1, -1, 1], [1, -2, 2, -1]]
H = [[1, 1, 1, 1], [1, 1, -1, -1], [1, -1, -1, 1], [1, -1, 1, -1]]
ZZ = [0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15]
MF = [[13107, 5243, 8066], [11916, 4660, 7490], [10082, 4194, 6554],
      [9362, 3647, 5825], [8192, 3355, 5243], [7282, 2893, 4559]]
def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(4)) for j in range(4)] for i in range(4)]
def transpose(a):
    return [list(r) for r in zip(*a)]
def scan(y):
    return [y[p // 4][p % 4] for p in ZZ]
def quant(vals, qp, kind):
    shift = (16 if kind & 1 else 15) + qp // 6
    rnd = (1 << shift) // (6 if kind >= 2 else 3)
    out = []
    for k, v in enumerate(vals):
        r, c = divmod(ZZ[k], 4)
        cls = 0 if (kind & 1) or (r % 2 == 0 and c % 2 == 0) else 1 if (r % 2 and c % 2) else 2
        q = min((abs(v) * MF[qp % 6][cls] + rnd) >> shift, 2048)
        out.append(-q if v < 0 else q)
    return out
for line in sys.argv[1].split(';'):
    f = line.split()
    if f[0] == 'T':
        qp, kind = int(f[1]), int(f[2])
        x = [[int(v) for v in f[3 + 4 * r:7 + 4 * r]] for r in range(4)]
        y = scan(matmul(matmul(C, x), transpose(C)))
        q = quant(y, qp, kind)
        print(*y, max(abs(v) for v in y), *q, sum(1 for v in q if v))
    elif f[0] == 'H':
        x = [[int(v) for v in f[1 + 4 * r:5 + 4 * r]] for r in range(4)]
        print(*[v >> 1 for v in scan(matmul(matmul(H, x), H))])
    else:
        qp, kind, n = int(f[1]), int(f[2]), int(f[3])
        q = quant([int(v) for v in f[4:4 + n]], qp, kind)
        print(*q, sum(1 for v in q if v))
)";

std::vector<int> numbers(const std::string &line) {
  std::istringstream in(line);
  std::vector<int> v;
  int x;
  while (in >> x) v.push_back(x);
  return v;
}

std::string join(const int16_t *v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " " + std::to_string(v[i]);
  return s;
}

// Residuals of 8-bit samples: random, flat extremes and checkerboards.
std::vector<std::vector<int16_t>> residual_blocks() {
  std::vector<std::vector<int16_t>> blocks;
  std::mt19937 rng(99);
  for (int i = 0; i < 60; i++) {
    std::vector<int16_t> b(16);
    int range = i < 20 ? 511 : i < 40 ? 31 : 5;
    for (auto &v : b) v = static_cast<int16_t>(static_cast<int>(rng() % static_cast<unsigned>(range)) - range / 2);
    blocks.push_back(b);
  }
  blocks.push_back(std::vector<int16_t>(16, 255));
  blocks.push_back(std::vector<int16_t>(16, -255));
  std::vector<int16_t> checker(16), stripes(16);
  for (int k = 0; k < 16; k++) {
    checker[static_cast<size_t>(k)] = static_cast<int16_t>((k / 4 + k % 4) % 2 ? 255 : -255);
    stripes[static_cast<size_t>(k)] = static_cast<int16_t>(k % 4 < 2 ? 255 : -255);
  }
  blocks.push_back(checker);
  blocks.push_back(stripes);
  return blocks;
}

TEST(H264EncTransform, MatchesThePythonModel) {
  auto blocks = residual_blocks();
  const int qps[] = {0, 1, 11, 12, 17, 26, 35, 51};
  std::string script_input;
  struct job {
    int qp, kind;
    const std::vector<int16_t> *block;
  };
  std::vector<job> jobs;
  for (size_t i = 0; i < blocks.size(); i++) {
    int qp = qps[i % 8], kind = static_cast<int>(i / 8 % 4);
    jobs.push_back({qp, kind, &blocks[i]});
    script_input += (script_input.empty() ? "" : ";") + std::string("T ") + std::to_string(qp) + " " +
                    std::to_string(kind) + join(blocks[i].data(), 16);
  }
  // The luma DC transform at its extremes and on random DC values.
  std::vector<std::vector<int16_t>> dcs = {std::vector<int16_t>(16, 4080), std::vector<int16_t>(16, -4080)};
  std::mt19937 rng(5);
  for (int i = 0; i < 10; i++) {
    std::vector<int16_t> b(16);
    for (auto &v : b) v = static_cast<int16_t>(static_cast<int>(rng() % 8161) - 4080);
    dcs.push_back(b);
  }
  for (auto &b : dcs) script_input += ";H" + join(b.data(), 16);
  // Quantiser inputs the DC paths produce, up to the i16 limits.
  std::vector<std::vector<int16_t>> coeffs = {std::vector<int16_t>(16, 32767), std::vector<int16_t>(16, -32768),
                                              std::vector<int16_t>(16, 32640), std::vector<int16_t>(16, -16320)};
  for (int i = 0; i < 12; i++) {
    std::vector<int16_t> b(16);
    for (auto &v : b) v = static_cast<int16_t>(rng());
    coeffs.push_back(b);
  }
  for (size_t i = 0; i < coeffs.size(); i++)
    script_input += ";Q " + std::to_string(qps[i % 8]) + " " + std::to_string(i % 4) + " 16" + join(coeffs[i].data(), 16);

  auto lines = split_lines(python_output(kOracle, {script_input}));
  ASSERT_EQ(lines.size(), jobs.size() + dcs.size() + coeffs.size());
  size_t at = 0;
  for (const job &j : jobs) {
    std::vector<int> want = numbers(lines[at++]);
    int16_t y[16], max_abs, q[16];
    h264_dct_and_scan_4x4_generic(j.block->data(), y, &max_abs);
    int count = h264_quant_4x4_generic(j.kind, j.qp, y, q);
    std::vector<int> got(y, y + 16);
    got.push_back(max_abs);
    got.insert(got.end(), q, q + 16);
    got.push_back(count);
    EXPECT_EQ(got, want) << "qp " << j.qp << " kind " << j.kind;
  }
  for (auto &b : dcs) {
    int16_t y[16];
    std::copy(b.begin(), b.end(), y);
    h264_hadamard_scan_4x4(y);
    EXPECT_EQ(std::vector<int>(y, y + 16), numbers(lines[at++]));
  }
  for (size_t i = 0; i < coeffs.size(); i++) {
    int16_t q[16];
    int count = h264_quant_4x4_generic(static_cast<int>(i % 4), qps[i % 8], coeffs[i].data(), q);
    std::vector<int> got(q, q + 16);
    got.push_back(count);
    EXPECT_EQ(got, numbers(lines[at++])) << i;
  }
}

TEST(H264EncTransform, QuantiserTables) {
  struct {
    int qp, kind;
    uint32_t shift;
    int32_t rounding;
  } rows[] = {{0, 0, 15, 10922}, {0, 3, 16, 10922}, {51, 1, 24, 5592405}, {51, 2, 23, 1398101}};
  for (auto &r : rows) {
    const h264_quantiser_info_t &q = h264_quantiser_info_lut[static_cast<size_t>(r.qp)][static_cast<size_t>(r.kind)];
    EXPECT_EQ(q.shift, r.shift);
    EXPECT_EQ(q.rounding, r.rounding);
  }
  const uint16_t row0[16] = {13107, 8066, 8066, 13107, 5243, 13107, 8066, 8066,
                             8066,  8066, 5243, 13107, 5243, 8066,  8066, 5243};
  EXPECT_EQ(std::vector<uint16_t>(h264_mf_table[0].begin(), h264_mf_table[0].end()),
            std::vector<uint16_t>(row0, row0 + 16));
  struct {
    int qp, inter, intra;
  } thresholds[] = {{0, 0, 0}, {1, 3, 2}, {12, 9, 7}, {24, 34, 27}, {36, 134, 107}, {51, 747, 598}};
  for (auto &t : thresholds) {
    EXPECT_EQ(h264_quant_threshold_inter[static_cast<size_t>(t.qp)], t.inter) << t.qp;
    EXPECT_EQ(h264_quant_threshold_intra[static_cast<size_t>(t.qp)], t.intra) << t.qp;
  }
  // Exact: one below the threshold quantises to zero at every position,
  // the threshold itself does not.
  for (int qp = 1; qp < 52; qp++)
    for (int kind : {H264_QUANT_INTRA, H264_QUANT_INTER}) {
      uint16_t t = (kind == H264_QUANT_INTER ? h264_quant_threshold_inter : h264_quant_threshold_intra)[static_cast<size_t>(qp)];
      int16_t below[16], at[16], out[16];
      for (int k = 0; k < 16; k++) below[k] = static_cast<int16_t>(-(t - 1)), at[k] = static_cast<int16_t>(t);
      EXPECT_EQ(h264_quant_4x4_generic(kind, qp, below, out), 0) << qp;
      EXPECT_GT(h264_quant_4x4_generic(kind, qp, at, out), 0) << qp;
    }
  // The level bounds at every kind, QP and position: the bound quantises to
  // at most 0 (1), one more to at least 1 (2), of either sign.
  for (int kind = 0; kind < 4; kind++)
    for (int qp = 0; qp < 52; qp++) {
      const h264_level_bounds_t &b = h264_level_bounds[static_cast<size_t>(kind)][static_cast<size_t>(qp)];
      for (int sign : {1, -1}) {
        int16_t c[4][16], out[4][16];
        for (int k = 0; k < 16; k++) {
          c[0][k] = static_cast<int16_t>(sign * b.below_one[k]);
          c[1][k] = static_cast<int16_t>(sign * (b.below_one[k] + 1));
          c[2][k] = static_cast<int16_t>(sign * b.below_two[k]);
          c[3][k] = static_cast<int16_t>(sign * (b.below_two[k] + 1));
        }
        for (int i = 0; i < 4; i++) h264_quant_4x4_generic(kind, qp, c[i], out[i]);
        for (int k = 0; k < 16; k++) {
          SCOPED_TRACE(testing::Message() << "kind " << kind << " qp " << qp << " position " << k);
          EXPECT_EQ(out[0][k], 0);
          EXPECT_EQ(std::abs(out[1][k]), 1);
          EXPECT_EQ(std::abs(out[2][k]), 1);
          EXPECT_EQ(std::abs(out[3][k]), 2);
        }
      }
    }
  // The inter bounds of one by column: each block's entry at (row, column)
  // is the bound at that position's place in the scan.
  for (int qp = 0; qp < 52; qp++)
    for (int k = 0; k < 16; k++) {
      const int row = h264_zigzag_4x4[k] / 4, col = h264_zigzag_4x4[k] % 4;
      for (int block = 0; block < 4; block++)
        EXPECT_EQ(h264_inter_column_bounds[static_cast<size_t>(qp)].column[col][4 * block + row],
                  h264_level_bounds[H264_QUANT_INTER][static_cast<size_t>(qp)].below_one[k])
            << "qp " << qp << " position " << k;
    }
}

TEST(H264EncTransform, VectorKernelsEqualThePortableOnes) {
  std::mt19937 rng(1234);
  std::vector<std::vector<int16_t>> blocks = residual_blocks();
  for (int i = 0; i < 2000; i++) {
    std::vector<int16_t> b(16);
    for (auto &v : b) v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
    blocks.push_back(b);
  }
  if (intel_cpu_features_available(CPU_FEATURE_SSE4_1)) {
    for (auto &b : blocks) {
      int16_t y0[16], y1[16], m0, m1;
      h264_dct_and_scan_4x4_generic(b.data(), y0, &m0);
      h264_dct_and_scan_4x4_sse4_1(b.data(), y1, &m1);
      ASSERT_EQ(std::vector<int16_t>(y0, y0 + 16), std::vector<int16_t>(y1, y1 + 16));
      ASSERT_EQ(m0, m1);
    }
  }
  if (intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3)) {
    std::vector<std::vector<int16_t>> inputs = {std::vector<int16_t>(16, 32767), std::vector<int16_t>(16, -32768),
                                                std::vector<int16_t>(16, 0)};
    for (int i = 0; i < 2000; i++) {
      std::vector<int16_t> b(16);
      for (auto &v : b) v = static_cast<int16_t>(i % 2 ? rng() : rng() % 2001 - 1000);
      inputs.push_back(b);
    }
    for (size_t i = 0; i < inputs.size(); i++)
      for (int qp : {0, 5, 6, 17, 30, 45, 51}) {
        int kind = static_cast<int>(i % 4);
        int16_t q0[16], q1[16];
        int n0 = h264_quant_4x4_generic(kind, qp, inputs[i].data(), q0);
        int n1 = h264_quant_4x4_ssse3(kind, qp, inputs[i].data(), q1);
        ASSERT_EQ(std::vector<int16_t>(q0, q0 + 16), std::vector<int16_t>(q1, q1 + 16)) << i << " qp " << qp;
        ASSERT_EQ(n0, n1);
        // The 2x2 form reads and writes four values only.
        int16_t d0[8], d1[8];
        std::fill(d0, d0 + 8, int16_t{7});
        std::fill(d1, d1 + 8, int16_t{7});
        n0 = h264_quant_2x2_generic(kind, qp, inputs[i].data() + 4, d0);
        n1 = h264_quant_2x2_ssse3(kind, qp, inputs[i].data() + 4, d1);
        ASSERT_EQ(std::vector<int16_t>(d0, d0 + 8), std::vector<int16_t>(d1, d1 + 8)) << i << " qp " << qp;
        ASSERT_EQ(n0, n1);
      }
  }
  // Residual and SAD of block pairs, extremes included.
  std::vector<uint8_t> source(24 * 4), prediction(40 * 4);
  for (int round = 0; round < 500; round++) {
    for (auto &v : source) v = static_cast<uint8_t>(round < 2 ? 255 * round : rng());
    for (auto &v : prediction) v = static_cast<uint8_t>(round < 2 ? 255 * (1 - round) : rng());
    int16_t r0[2][16], r1[2][16];
    uint32_t sad0[2], sad1[2];
    h264_diff_sad_8x4_generic(source.data() + 3, 24, prediction.data() + 5, 40, r0, sad0);
    h264_diff_sad_8x4_sse2(source.data() + 3, 24, prediction.data() + 5, 40, r1, sad1);
    ASSERT_EQ(memcmp(r0, r1, sizeof r0), 0);
    ASSERT_EQ(sad0[0], sad1[0]);
    ASSERT_EQ(sad0[1], sad1[1]);
  }
  // Paired transforms, with thresholds that keep both, either or neither
  // block of the pair.
  if (intel_cpu_features_available(CPU_FEATURE_SSE4_1)) {
    for (int round = 0; round < 600; round++) {
      for (auto &v : source) v = static_cast<uint8_t>(round < 2 ? 255 * round : rng());
      for (auto &v : prediction) v = static_cast<uint8_t>(round < 2 ? 255 * (1 - round) : rng());
      int16_t r[2][16];
      uint32_t sad[2];
      h264_diff_sad_8x4_generic(source.data() + 3, 24, prediction.data() + 5, 40, r, sad);
      const uint32_t lo = sad[0] < sad[1] ? sad[0] : sad[1], hi = sad[0] < sad[1] ? sad[1] : sad[0];
      for (uint32_t threshold : {0u, lo, lo + 1, hi + 1}) {
        int16_t c0[2][16], c1[2][16], m0[2], m1[2];
        memset(c1, 0x55, sizeof c1);
        h264_transform_pair_generic(source.data() + 3, 24, prediction.data() + 5, 40, threshold, c0[0], c0[1], m0);
        h264_transform_pair_sse4_1(source.data() + 3, 24, prediction.data() + 5, 40, threshold, c1[0], c1[1], m1);
        ASSERT_EQ(memcmp(c0, c1, sizeof c0), 0) << round << " threshold " << threshold;
        ASSERT_EQ(m0[0], m1[0]);
        ASSERT_EQ(m0[1], m1[1]);
      }
    }
  }
  // The dispatchers settle on a variant the processor has.
  int16_t y[16], m, q[16];
  h264_dct_and_scan_4x4(blocks[0].data(), y, &m);
  h264_quant_4x4(0, 20, y, q);
  h264_quant_2x2(1, 20, y, q);
  EXPECT_EQ(h264_dct_and_scan_4x4_kernel.load(), intel_cpu_features_available(CPU_FEATURE_SSE4_1)
                                                     ? h264_dct_and_scan_4x4_sse4_1
                                                     : h264_dct_and_scan_4x4_generic);
  EXPECT_EQ(h264_quant_4x4_kernel.load(), intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3)
                                              ? h264_quant_4x4_ssse3
                                              : h264_quant_4x4_generic);
  EXPECT_EQ(h264_quant_2x2_kernel.load(), intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3)
                                              ? h264_quant_2x2_ssse3
                                              : h264_quant_2x2_generic);
  int16_t pair[2][16], pair_max[2];
  h264_transform_pair(source.data(), 24, prediction.data(), 40, 0, pair[0], pair[1], pair_max);
  EXPECT_EQ(h264_transform_pair_kernel.load(), intel_cpu_features_available(CPU_FEATURE_SSE4_1)
                                                   ? h264_transform_pair_sse4_1
                                                   : h264_transform_pair_generic);
}

TEST(H264EncTransform, DcLevelsStopAt2048) {
  // At QP 0 the largest intra 16x16 DC would be 6528 and the largest chroma
  // DC 3264; both come out as 2048, with their signs.
  for (int16_t sample : {255, -255}) {
    int16_t dc[16];
    for (auto &v : dc) v = static_cast<int16_t>(16 * sample);
    h264_hadamard_scan_4x4(dc);
    int16_t q[16];
    EXPECT_EQ(h264_quant_4x4(H264_QUANT_INTRA_DC, 0, dc, q), 1);
    EXPECT_EQ(q[0], sample > 0 ? 2048 : -2048);
    int16_t chroma[4] = {static_cast<int16_t>(16 * sample), static_cast<int16_t>(16 * sample),
                         static_cast<int16_t>(16 * sample), static_cast<int16_t>(16 * sample)};
    int16_t f[4];
    h264_hadamard_2x2(chroma, f);
    EXPECT_EQ(h264_quant_2x2(H264_QUANT_INTRA_DC, 0, f, q), 1);
    EXPECT_EQ(q[0], sample > 0 ? 2048 : -2048);
  }
}

TEST(H264EncTransform, CoefficientCostAndDcTransform) {
  struct {
    std::vector<std::pair<int, int>> levels;  // (position, level)
    int first, cost;
  } cases[] = {
      {{}, 0, 0},
      {{{0, 1}}, 0, 3},
      {{{0, -1}, {9, 2}}, 0, 256},
      {{{1, 1}, {15, -1}}, 1, 3},  // a run of 13 costs nothing
      {{{1, 1}, {2, -1}, {3, 1}}, 1, 9},
      {{{0, 1}, {4, 1}}, 0, 4},  // runs 3 and 0
      {{{0, 5}}, 1, 0},          // position 0 is not part of an AC block
      {{{0, -7}, {3, 1}}, 1, 2},  // the run down to position 1 counts
      {{{5, 1}}, 0, 1},
      {{{15, 2}}, 1, 256},
      {{{6, -32768}}, 0, 256},
      {{{0, 1}, {1, -1}, {2, 1}, {3, 1}, {4, -1}, {5, 1}, {6, 1}, {7, 1},
        {8, 1}, {9, -1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, -1}, {15, 1}},
       0,
       48},
  };
  for (auto &c : cases) {
    int16_t block[16] = {};
    for (auto [pos, level] : c.levels) block[pos] = static_cast<int16_t>(level);
    EXPECT_EQ(h264_coeff_cost(block, c.first), c.cost);
  }
  int16_t dc[4] = {10, 10, 10, 10}, out[4];
  h264_hadamard_2x2(dc, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{40, 0, 0, 0}));
  int16_t mixed[4] = {1, 2, 3, 4};
  h264_hadamard_2x2(mixed, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{10, -2, -4, 0}));
}

}  // namespace
