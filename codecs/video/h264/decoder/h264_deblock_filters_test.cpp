// The deblocking edge filters against a Python transcription of the
// standard's filter equations, and every processor variant against the
// portable filters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "tests/support/h264/h264_deblock_oracle.h"
#include "tests/support/python_oracle.h"

namespace {

std::string hex(const uint8_t *p, size_t n) { return hex_text(p, n); }

// One edge per case: 16 (luma) or 8 (chroma) lines of 8 samples p3..q3,
// filtered across the middle.
const std::string kFilterOracle = std::string(kDeblockOracleCommon) + R"(
for case in sys.argv[1].split(';'):
    chroma, bsword, ia, ib, data = case.split(',')
    chroma = int(chroma); bsword = int(bsword); ia = int(ia); ib = int(ib)
    s = bytes.fromhex(data); n = 8 if chroma else 16; out = []
    for k in range(n):
        bs = (bsword >> (4 * (k // (n // 4)))) & 15
        out += line(list(s[8 * k: 8 * k + 8]), bs, chroma, ia, ib)
    print(bytes(out).hex())
)";

// Lines that are smooth enough to be filtered, with some steps.
void fill_lines(uint8_t *s, int lines, std::mt19937 &rng) {
  for (int k = 0; k < lines; k++) {
    const int base = static_cast<int>(rng() % 256);
    const int step = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % 40) - 20;
    for (int i = 0; i < 8; i++) {
      int v = base + (i >= 4 ? step : 0) + static_cast<int>(rng() % 7) - 3;
      s[8 * k + i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

struct edge_case {
  bool chroma;
  uint32_t bs;  // 0x44444 marks an intra edge
  int index_a, index_b;
  uint8_t lines[16 * 8];
};

// Runs a case through one table's vertical and horizontal edge routines;
// both must give the same lines.
std::string run(const h264_filter_kernels &k, const edge_case &c, std::string *horizontal) {
  const int n = c.chroma ? 8 : 16;
  const int alpha = alpha_table[c.index_a], beta = beta_table[c.index_b];
  const bool intra = c.bs == 0x44444;
  uint8_t v[16 * 8], h[8 * 16];
  memcpy(v, c.lines, sizeof v);
  for (int line = 0; line < n; line++)
    for (int i = 0; i < 8; i++) h[i * n + line] = c.lines[8 * line + i];
  if (c.chroma) {
    if (intra) {
      k.chroma_vertical_intra(v + 4, 8, alpha, beta);
      k.chroma_horizontal_intra(h + 4 * n, n, alpha, beta);
    } else {
      k.chroma_vertical(v + 4, 8, c.bs, alpha, beta, c.index_a);
      k.chroma_horizontal(h + 4 * n, n, c.bs, alpha, beta, c.index_a);
    }
  } else if (intra) {
    k.luma_vertical_intra(v + 4, 8, alpha, beta);
    k.luma_horizontal_intra(h + 4 * n, n, alpha, beta);
  } else {
    k.luma_vertical(v + 4, 8, c.bs, alpha, beta, c.index_a);
    k.luma_horizontal(h + 4 * n, n, c.bs, alpha, beta, c.index_a);
  }
  uint8_t back[16 * 8];
  for (int line = 0; line < n; line++)
    for (int i = 0; i < 8; i++) back[8 * line + i] = h[i * n + line];
  *horizontal = hex(back, static_cast<size_t>(8 * n));
  return hex(v, static_cast<size_t>(8 * n));
}

std::vector<edge_case> random_cases(std::mt19937 &rng) {
  std::vector<edge_case> cases;
  for (int chroma = 0; chroma < 2; chroma++)
    for (int bs = 0; bs <= 4; bs++)
      for (int index : {0, 15, 16, 23, 24, 35, 36, 40, 51}) {
        edge_case c{};
        c.chroma = chroma != 0;
        c.bs = bs == 4 ? 0x44444 : 0;
        for (int s = 0; s < 4 && bs < 4; s++) c.bs |= static_cast<uint32_t>(s == 0 ? bs : rng() % 4) << (4 * s);
        c.index_a = index;
        c.index_b = static_cast<int>(rng() % 52);
        fill_lines(c.lines, 16, rng);
        cases.push_back(c);
      }
  return cases;
}

TEST(H264DeblockFilters, EdgesMatchTheStandard) {
  std::mt19937 rng(21);
  std::vector<edge_case> cases = random_cases(rng);
  std::string arg;
  for (const edge_case &c : cases) {
    if (!arg.empty()) arg += ";";
    arg += std::to_string(c.chroma) + "," + std::to_string(c.bs == 0x44444 ? 4 * 0x1111 : c.bs) +
           "," + std::to_string(c.index_a) + "," + std::to_string(c.index_b) + "," +
           hex(c.lines, c.chroma ? 64 : 128);
  }
  std::vector<std::string> expect = split_lines(python_output(kFilterOracle, {arg}));
  ASSERT_EQ(expect.size(), cases.size()) << "python3 oracle failed";
  int changed = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    std::string horizontal;
    std::string vertical = run(*h264_filter_kernels_get(), cases[i], &horizontal);
    EXPECT_EQ(vertical, expect[i]) << "case " << i << " bs " << std::hex << cases[i].bs << std::dec
                                   << " indexA " << cases[i].index_a << " chroma " << cases[i].chroma;
    EXPECT_EQ(horizontal, expect[i]) << "case " << i;
    if (vertical != hex(cases[i].lines, cases[i].chroma ? 64 : 128)) changed++;
    // alpha' is 0 below indexA 16: nothing changes.
    if (cases[i].index_a < 16) {
      EXPECT_EQ(vertical, hex(cases[i].lines, cases[i].chroma ? 64 : 128));
    }
  }
  EXPECT_GT(changed, static_cast<int>(cases.size()) / 3) << "the samples must exercise the filters";
}

TEST(H264DeblockFilters, EveryVariantEqualsThePortableFilters) {
  std::mt19937 rng(22);
  const h264_filter_kernels &ref = h264_filter_kernels_portable();
  for (int v = 1; v < H264_FILTER_KERNELS_COUNT; v++) {
    const h264_filter_kernels *k = h264_filter_kernels_variant(v);
    if (!k) continue;
    SCOPED_TRACE(h264_filter_kernels_variant_name(v));
    for (int round = 0; round < 60; round++)
      for (edge_case &c : random_cases(rng)) {
        // Full-range samples too: the 0/255 steps and saturation.
        if (round % 3 == 0)
          for (auto &s : c.lines) s = static_cast<uint8_t>(rng() % 2 ? 255 * (rng() & 1) : rng());
        std::string ha, hb;
        ASSERT_EQ(run(ref, c, &ha), run(*k, c, &hb)) << "bs " << std::hex << c.bs;
        ASSERT_EQ(ha, hb);
      }
    for (int round = 0; round < 2000; round++) {
      int16_t a[6][16];
      for (auto &row : a)
        for (auto &x : row)
          x = static_cast<int16_t>(rng() % 3 == 0 ? static_cast<int>(rng() % 65536) - 32768
                                                  : static_cast<int>(rng() % 11) - 5);
      ASSERT_EQ(ref.motion_edges(a[0], a[1], a[2], a[3], a[4], a[5]),
                k->motion_edges(a[0], a[1], a[2], a[3], a[4], a[5]));
      // The macroblock's own blocks: all one vector, or one block apart.
      int16_t own[2][16];
      for (int c = 0; c < 2; c++)
        for (auto &v : own[c]) v = a[4 + c][0];
      if (round % 2) own[round % 4 / 2][rng() % 16] ^= static_cast<int16_t>(1 + rng() % 3);
      ASSERT_EQ(ref.uniform_motion_edges(own[0], own[1], a[0], a[1], a[2], a[3]),
                k->uniform_motion_edges(own[0], own[1], a[0], a[1], a[2], a[3]));
    }
  }
}

// The vector filters' byte-lane p0/q0 step on every input class a
// filtered line can give it: each p0 and q0 with each difference p1 - q1
// (all the formula sees of them) within the largest beta (18) of them, at
// a tC beyond the largest (94, where the step still holds) and at one
// cycling through 0..27; tC 0 leaves any input alone.
TEST(H264DeblockFilters, ByteDeltaStepEqualsTheFormulaOnEveryInput) {
  if (!h264_filter_kernels_variant(H264_FILTER_KERNELS_SSE2)) GTEST_SKIP() << "no SSE2";
  auto expected = [](int p1, int p0, int q0, int q1, int tc, int *np0, int *nq0) {
    const int delta = std::clamp(((q0 - p0) * 4 + (p1 - q1) + 4) >> 3, -tc, tc);
    *np0 = std::clamp(p0 + delta, 0, 255);
    *nq0 = std::clamp(q0 - delta, 0, 255);
  };
  uint8_t p1[16], p0[16], q0[16], q1[16], tc[16];
  int lane = 0, cycle = 0;
  long checked = 0, moved = 0;
  auto check = [&] {
    uint8_t a[16], b[16];
    memcpy(a, p0, 16);
    memcpy(b, q0, 16);
    h264_deblock_delta_step_sse2(p1, a, b, q1, tc);
    for (int i = 0; i < lane; i++) {
      int e0, e1;
      expected(p1[i], p0[i], q0[i], q1[i], tc[i], &e0, &e1);
      ASSERT_TRUE(a[i] == e0 && b[i] == e1) << "p1 " << +p1[i] << " p0 " << +p0[i] << " q0 " << +q0[i] << " q1 "
                                            << +q1[i] << " tc " << +tc[i] << ": " << +a[i] << " " << +b[i]
                                            << ", want " << e0 << " " << e1;
      moved += a[i] != p0[i];
    }
    checked += lane;
    lane = 0;
  };
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++)
      for (int d = -34; d <= 34; d++) {
        // p1 - p0 and q1 - q0 within 17, and p1 - q1 = a - b + d.
        const int dp = std::clamp((d + 1) / 2, -17, 17), x = a + dp, y = b + dp - d;
        if (x < 0 || x > 255 || y < 0 || y > 255 || std::abs(y - b) > 17) continue;
        for (int t : {94, cycle++ % 28}) {
            p1[lane] = static_cast<uint8_t>(x);
            p0[lane] = static_cast<uint8_t>(a);
            q0[lane] = static_cast<uint8_t>(b);
            q1[lane] = static_cast<uint8_t>(y);
            tc[lane] = static_cast<uint8_t>(t);
            if (++lane == 16) {
              check();
              if (HasFatalFailure()) return;
            }
          }
      }
  check();
  std::mt19937 rng(24);
  for (int round = 0; round < 4096; round++) {
    for (int i = 0; i < 16; i++) {
      p1[i] = static_cast<uint8_t>(rng());
      p0[i] = static_cast<uint8_t>(rng());
      q0[i] = static_cast<uint8_t>(rng());
      q1[i] = static_cast<uint8_t>(rng());
      tc[i] = 0;
    }
    lane = 16;
    check();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checked, 8000000L);
  EXPECT_GT(moved, checked / 4) << "the inputs must move samples";
}

// A macroblock's edges of one direction in one call, on a window of 40
// columns and 24 rows whose luma macroblock starts at (16, 4), a whole
// neighbour to its left as in a picture, against the portable walk.
TEST(H264DeblockFilters, MacroblockEdgesEqualThePortableWalk) {
  struct strengths_case {
    const char *name;
    uint64_t bs;
  };
  // Edge 0 lowest; 0x4444 is the strong edge next to an intra macroblock.
  const strengths_case cases[] = {
      {"intra macroblock", 0x3333333333334444ull},
      {"intra, first macroblock of its row or column", 0x3333333333330000ull},
      {"inter with an intra neighbour", 0x0000012000204444ull},
      {"mixed segments", 0x2101002212100321ull},
      {"edge 0 only", 0x0000000000001202ull},
      {"edge 0 only, next to an intra macroblock", 0x0000000000004444ull},
      {"last edge only", 0x2222000000000000ull},
      {"nothing", 0},
  };
  struct limits_case {
    int qp_edge, qp_inner, offset;
  };
  // QP extremes and alpha/beta offsets: the tables' ends and clipping.
  const limits_case limits[] = {{0, 0, 0}, {15, 16, 0}, {28, 30, 0}, {40, 36, 12}, {51, 51, 0}, {51, 45, -12}, {20, 51, 6}};
  std::mt19937 rng(23);
  int changed = 0, chroma_changed = 0;
  const h264_filter_kernels &ref = h264_filter_kernels_portable();
  for (int v = 1; v < H264_FILTER_KERNELS_COUNT; v++) {
    const h264_filter_kernels *k = h264_filter_kernels_variant(v);
    if (!k) continue;
    SCOPED_TRACE(h264_filter_kernels_variant_name(v));
    for (const strengths_case &c : cases)
      for (const limits_case &lc : limits)
        for (int round = 0; round < 8; round++) {
          SCOPED_TRACE(std::string(c.name) + " qp " + std::to_string(lc.qp_edge) + "/" + std::to_string(lc.qp_inner) +
                       " offset " + std::to_string(lc.offset) + " round " + std::to_string(round));
          h264_edge_limits l[2];
          const int qps[2] = {lc.qp_edge, lc.qp_inner};
          for (int i = 0; i < 2; i++) {
            const int ia = std::clamp(qps[i] + lc.offset, 0, 51), ib = std::clamp(qps[i] + lc.offset, 0, 51);
            l[i] = {alpha_table[ia], beta_table[ib], ia};
          }
          // Smooth rows with steps at the block edges, or (every third
          // round) full-range noise with 0/255 runs.
          constexpr int kWidth = 40, kRows = 24, kX = 16;
          uint8_t window[kWidth * kRows];
          for (int y = 0; y < kRows; y++) {
            const int base = static_cast<int>(rng() % 256);
            for (int x = 0; x < kWidth; x++) {
              int s = round % 3 == 0 ? static_cast<int>(rng() % 2 ? 255 * (rng() & 1) : rng() % 256)
                                     : base + ((x / 4 + y / 4) % 2 ? 6 : -6) + static_cast<int>(rng() % 5) - 2;
              window[kWidth * y + x] = static_cast<uint8_t>(std::clamp(s, 0, 255));
            }
          }
          for (int vertical = 0; vertical < 2; vertical++) {
            uint8_t a[kWidth * kRows], b[kWidth * kRows];
            memcpy(a, window, sizeof a);
            memcpy(b, window, sizeof b);
            auto fn = [&](const h264_filter_kernels &t) { return vertical ? t.luma_vertical_edges : t.luma_horizontal_edges; };
            fn(ref)(a + 4 * kWidth + kX, kWidth, c.bs, l);
            fn(*k)(b + 4 * kWidth + kX, kWidth, c.bs, l);
            ASSERT_EQ(hex(a, sizeof a), hex(b, sizeof b)) << (vertical ? "vertical" : "horizontal");
            changed += memcmp(a, window, sizeof a) != 0;
            // Chroma: the window's top and bottom halves as Cb and Cr, each
            // 8x8 block at (16, 4) of its 12 rows; Cr gets the inner
            // limits for its edge 0 so that the planes differ.
            if ((c.bs & 0xFFFF) == 0) continue;
            const h264_edge_limits both[4] = {l[0], l[1], l[1], l[0]};
            memcpy(a, window, sizeof a);
            memcpy(b, window, sizeof b);
            auto chroma = [&](const h264_filter_kernels &t) {
              return vertical ? t.chroma_vertical_edges : t.chroma_horizontal_edges;
            };
            chroma(ref)(a + 4 * kWidth + kX, a + 16 * kWidth + kX, kWidth, c.bs, both);
            chroma(*k)(b + 4 * kWidth + kX, b + 16 * kWidth + kX, kWidth, c.bs, both);
            ASSERT_EQ(hex(a, sizeof a), hex(b, sizeof b)) << (vertical ? "chroma vertical" : "chroma horizontal");
            chroma_changed += memcmp(a, window, sizeof a) != 0;
          }
        }
  }
  if (h264_filter_kernels_variant(1)) {
    EXPECT_GT(changed, 300) << "the windows must exercise the filters";
    EXPECT_GT(chroma_changed, 200);
  }
}

}  // namespace
