// Motion search: the rate tables, the SAD kernels against their portable
// forms, and the search patterns on pictures with known motion.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_enc_me.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"
#include "tests/support/h264/h264_test_picture.h"

namespace {

constexpr uint32_t kWorst = 0x7FFFFFFF;

TEST(H264EncMe, RateTables) {
  struct {
    int qp, lambda;
  } lambdas[] = {{0, 1},   {12, 1},  {13, 2},  {18, 2},  {19, 3},  {22, 4},  {25, 5},  {26, 6},  {28, 7},
                 {29, 8},  {31, 9},  {32, 11}, {36, 16}, {40, 26}, {44, 41}, {48, 64}, {50, 81}, {51, 91}};
  for (auto &l : lambdas) EXPECT_EQ(h264_lambda_me[static_cast<size_t>(l.qp)], l.lambda) << l.qp;
  for (int qp = 0; qp < 52; qp++)
    EXPECT_EQ(h264_lambda_me[static_cast<size_t>(qp)], static_cast<int>(std::ceil(std::pow(2.0, (qp - 12) / 6.0))))
        << qp;
  struct {
    int v, bits;
  } rows[] = {{0, 47054},   {1, 243662},  {2, 320335},  {3, 374734},   {4, 416930},
              {8, 528079},  {16, 648342}, {64, 901954}, {256, 1161904}, {1199, 1453302}};
  for (auto &r : rows) EXPECT_EQ(h264_mv_bits[static_cast<size_t>(r.v)], r.bits) << r.v;
  // Lambda 26, differences 4 and 0: 12063584 / 65536 rounded up.
  h264_me_state_t s = h264_me_state_initial(0, 0);
  s.lambda = 26;
  EXPECT_EQ(h264_me_cost(&s, 100, 4, 0), 100u + 185u);
  // Differences beyond the table take its last entry.
  EXPECT_EQ(h264_me_cost(&s, 0, -4000, 4000), (2u * 1453302u * 26u + 65535u) >> 16);
}

TEST(H264EncMe, SadKernelsEqualPortable) {
  std::mt19937 rng(7);
  const bool avx2 = intel_cpu_features_available(CPU_FEATURE_AVX2);
  std::vector<uint8_t> a(64 * 40), b(64 * 40);
  for (int round = 0; round < 400; round++) {
    const int kind = round % 4;  // random, all 0 against all 255, and mixed extremes
    for (size_t i = 0; i < a.size(); i++) {
      a[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 0 : static_cast<uint8_t>(rng() & 1 ? 255 : 0);
      b[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 255 : static_cast<uint8_t>(rng() & 1 ? 255 : 0);
    }

    const int pa = 17 + round % 47, pb = 16 + round % 29;  // odd pitches, unaligned rows
    const uint8_t *x = a.data() + round % 7, *y = b.data() + round % 5;
    SCOPED_TRACE(round);
    EXPECT_EQ(h264_sad_16x16_sse2(x, pa, y, pb), h264_sad_16x16_portable(x, pa, y, pb));
    if (avx2) {
      EXPECT_EQ(h264_sad_16x16_avx2(x, pa, y, pb), h264_sad_16x16_portable(x, pa, y, pb));
    }
    EXPECT_EQ(h264_sad_8x8_sse2(x, pa, y, pb), h264_sad_8x8_portable(x, pa, y, pb));
    EXPECT_EQ(h264_sad_4x4_sse2(x, pa, y, pb), h264_sad_4x4_portable(x, pa, y, pb));
    const uint8_t *refs[4] = {y, y + 1, y + pb, y + 3};
    uint32_t s1[4], s2[4];
    h264_sad_16x16_x4_sse2(x, pa, refs, pb, s1);
    h264_sad_16x16_x4_portable(x, pa, refs, pb, s2);
    for (int k = 0; k < 4; k++) EXPECT_EQ(s1[k], s2[k]);
    if (avx2) {
      h264_sad_16x16_x4_avx2(x, pa, refs, pb, s1);
      for (int k = 0; k < 4; k++) EXPECT_EQ(s1[k], s2[k]) << k;
    }
    uint8_t o1[256], o2[256];
    h264_avg_16x16_sse2(x, pa, y, pb, o1);
    h264_avg_16x16_portable(x, pa, y, pb, o2);
    EXPECT_EQ(0, memcmp(o1, o2, sizeof o1));
    // Averaged candidates: plain pairs and four blocks, pitches apart; the
    // plain pair equals the stored average's SAD.
    const h264_averaged_block_t candidates[4] = {{y, x + 1, y, x + 1, pb, pa, pb, pa},
                                                 {y, y + 2, x + pa, y + pb, pb, pb, pa, pb},
                                                 {x, y, y + 1, x + 2, pa, pb, pb, pa},
                                                 {y + 3, y + 3, y + 3, y + 3, pb, pb, pb, pb}};
    h264_sad_averaged_16x16_x4_sse2(x, pa, candidates, s1);
    h264_sad_averaged_16x16_x4_portable(x, pa, candidates, s2);
    for (int k = 0; k < 4; k++) EXPECT_EQ(s1[k], s2[k]);
    if (avx2) {
      h264_sad_averaged_16x16_x4_avx2(x, pa, candidates, s1);
      for (int k = 0; k < 4; k++) EXPECT_EQ(s1[k], s2[k]) << k;
    }
    h264_avg_16x16_portable(y, pb, x + 1, pa, o2);
    EXPECT_EQ(s2[0], h264_sad_16x16_portable(x, pa, o2, 16));
    if (kind == 1) {
      EXPECT_EQ(h264_sad_16x16_portable(x, pa, y, pb), 65280u);
    }
  }
  // The pointers hold the variant the processor allows.
  uint32_t s[4];
  const uint8_t *refs[4] = {b.data(), b.data(), b.data(), b.data()};
  h264_sad_16x16(a.data(), 16, b.data(), 16);
  h264_sad_8x8(a.data(), 16, b.data(), 16);
  h264_sad_4x4(a.data(), 16, b.data(), 16);
  h264_sad_16x16_x4(a.data(), 16, refs, 16, s);
  h264_avg_16x16(a.data(), 16, b.data(), 16, b.data() + 512);
  const bool sse2 = intel_cpu_features_available(CPU_FEATURE_SSE2);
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

// A smooth texture with a single best match: cur(x, y) = ref(x + sx, y + sy).
struct scene {
  h264_test_image cur, ref;
  scene(int width, int height, int sx, int sy) : cur(width, height), ref(width, height) {
    auto f = [](int x, int y) {
      return static_cast<uint8_t>(128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + 40 * std::sin((x + y) * 0.05));
    };
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        ref.at(0, x, y) = f(x, y);
        cur.at(0, x, y) = f(x + sx, y + sy);
      }
    ref.replicate_margins(0, 0);
    cur.replicate_margins(0, 0);
  }
  const uint8_t *cur_at(int x, int y) { return &cur.at(0, x, y); }
  const uint8_t *ref_at(int x, int y) { return &ref.at(0, x, y); }
};

TEST(H264EncMe, FullSearchFindsTheShiftAndKeepsItsBounds) {
  scene s(96, 64, 3, -2);
  const int pitch = s.cur.image.pitch[0];
  struct {
    int x, y, range, pred_x, pred_y, mv_x, mv_y;
  } rows[] = {
      {32, 32, 4, 0, 0, 12, -8},     // inside the window
      {32, 32, 2, 0, 0, 8, -8},      // the best the window holds
      {32, 32, 0, 40, 40, 0, 0},     // (0,0) only
      {32, 16, 16, 12, -8, 12, -8},  // the predictor costs nothing extra
  };
  for (auto &r : rows) {
    h264_me_state_t st = h264_me_state_initial(r.pred_x, r.pred_y);
    st.lambda = 4;
    h264_me_full_search(r.x, r.y, 96, 64, s.cur_at(r.x, r.y), pitch, s.ref_at(r.x, r.y), pitch, r.range, &st);
    EXPECT_EQ(st.best_mv_x, r.mv_x) << r.range;
    EXPECT_EQ(st.best_mv_y, r.mv_y) << r.range;
    EXPECT_EQ(st.best_cost, h264_me_cost(&st, st.best_sad, st.best_mv_x, st.best_mv_y));
  }
  // A negative range evaluates nothing.
  h264_me_state_t st = h264_me_state_initial(0, 0);
  h264_me_full_search(0, 0, 96, 64, s.cur_at(0, 0), pitch, s.ref_at(0, 0), pitch, -1, &st);
  EXPECT_EQ(st.best_cost, kWorst);
  // At the top-left corner every candidate overlaps the picture by a sample
  // at least: with a flat picture and lambda 0 the first in raster order,
  // (-15, -15), wins the tie.
  h264_test_image flat(32, 32);
  memset(flat.memory.data(), 77, flat.memory.size());
  st = h264_me_state_initial(0, 0);
  const int fp = flat.image.pitch[0];
  h264_me_full_search(0, 0, 32, 32, &flat.at(0, 0, 0), fp, &flat.at(0, 0, 0), fp, 16, &st);
  EXPECT_EQ(st.best_sad, 0u);
  EXPECT_EQ(st.best_mv_x, -60);
  EXPECT_EQ(st.best_mv_y, -60);
}

TEST(H264EncMe, DiamondSearchPatterns) {
  scene s(160, 96, 5, 3);
  const int pitch = s.cur.image.pitch[0];
  auto run = [&](int x, int y, int range, int px, int py, uint16_t lambda = 2) {
    h264_me_state_t st = h264_me_state_initial(px, py);
    st.lambda = lambda;
    h264_me_diamond_search(x, y, 160, 96, s.cur_at(x, y), pitch, s.ref_at(x, y), pitch, range, &st);
    return st;
  };
  // Walks to the shift from (0,0) and from a predictor near it.
  h264_me_state_t st = run(64, 32, 16, 0, 0);
  EXPECT_EQ(st.best_mv_x, 20);
  EXPECT_EQ(st.best_mv_y, 12);
  EXPECT_EQ(st.best_sad, 0u);
  st = run(64, 32, 16, 27, 9);  // whole-sample position (6, 2)
  EXPECT_EQ(st.best_mv_x, 20);
  EXPECT_EQ(st.best_mv_y, 12);
  // Range 0: only the predictor and the zero candidate; the zero one wins
  // only when strictly cheaper.
  st = run(64, 32, 0, 24, 8);
  EXPECT_EQ(st.best_mv_x, 24);
  EXPECT_EQ(st.best_mv_y, 8);
  st = run(64, 32, 0, 2, 3);  // no predictor candidate
  EXPECT_EQ(st.best_mv_x, 0);
  EXPECT_EQ(st.best_mv_y, 0);
  // One step reaches a neighbour of the centre at most.
  st = run(64, 32, 1, 0, 0);
  EXPECT_LE(std::abs(st.best_mv_x) + std::abs(st.best_mv_y), 8);
  // The predictor's whole-sample position is negative-rounded: -5 is -2
  // samples, vector -8.
  st = run(64, 32, 0, -5, -5, 0);
  EXPECT_TRUE((st.best_mv_x == -8 && st.best_mv_y == -8) || (st.best_mv_x == 0 && st.best_mv_y == 0));
  // A centre outside -14..width-2 stops the search before any step: the
  // predictor's position at the left border stays the answer.
  st = run(0, 32, 16, -60, 0, 0);
  EXPECT_EQ(st.best_mv_x, -60);
}

TEST(H264EncMe, DiamondPredictorIsHeldInsideTheBorder) {
  // Far predictors (beyond the 20-sample margins) are clamped to the
  // -16..width and -16..height window every other candidate keeps to. The
  // current block is made equal to the reference at the clamped position,
  // so that candidate, evaluated first, keeps the best with SAD 0.
  struct {
    int x, y, px, py, mv_x, mv_y;
  } rows[] = {
      {0, 0, -4000, -4000, -64, -64},  // top-left: (-16, -16)
      {48, 32, 4000, 4000, 64, 64},    // bottom-right: (64, 48)
      {16, 16, -300, 200, -128, 128},  // x to -16, y to 48
      {16, 16, -40, 40, -40, 40},      // inside: unchanged
  };
  for (auto &r : rows) {
    scene s(64, 48, 0, 0);
    const int pitch = s.cur.image.pitch[0];
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        s.cur.at(0, r.x + x, r.y + y) = s.ref.at(0, r.x + r.mv_x / 4 + x, r.y + r.mv_y / 4 + y);
    h264_me_state_t st = h264_me_state_initial(r.px, r.py);
    h264_me_diamond_search(r.x, r.y, 64, 48, s.cur_at(r.x, r.y), pitch, s.ref_at(r.x, r.y), pitch, 0, &st);
    EXPECT_EQ(st.best_mv_x, r.mv_x) << r.px;
    EXPECT_EQ(st.best_mv_y, r.mv_y) << r.py;
    EXPECT_EQ(st.best_sad, 0u);
    // With steps the search stays inside too (the margins end 20 samples
    // out; ASan watches the test pictures' edges).
    st = h264_me_state_initial(r.px, r.py);
    h264_me_diamond_search(r.x, r.y, 64, 48, s.cur_at(r.x, r.y), pitch, s.ref_at(r.x, r.y), pitch, 64, &st);
    EXPECT_GE(r.x + st.best_mv_x / 4, -16);
    EXPECT_LE(r.x + st.best_mv_x / 4, 64);
    EXPECT_GE(r.y + st.best_mv_y / 4, -16);
    EXPECT_LE(r.y + st.best_mv_y / 4, 48);
  }
}

TEST(H264EncMe, QpelRefinementChoices) {
  // The current block is made of the reference's bilinear sub-sample
  // estimates at a known offset; the refinement finds that offset.
  typedef int (*sample_fn)(int (*p)(int, int), int x, int y);
  static const auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
  struct {
    const char *name;
    sample_fn f;
    bool quarter;
    int mv_x, mv_y;
  } rows[] = {
      {"half left", [](int (*p)(int, int), int x, int y) { return avg(p(x - 1, y), p(x, y)); }, false, -2, 0},
      {"half up", [](int (*p)(int, int), int x, int y) { return avg(p(x, y - 1), p(x, y)); }, false, 0, -2},
      {"half down-right",
       [](int (*p)(int, int), int x, int y) {
         return avg(avg(p(x, y), p(x + 1, y)), avg(p(x, y + 1), p(x + 1, y + 1)));
       },
       false, 2, 2},
      {"quarter right", [](int (*p)(int, int), int x, int y) { return avg(p(x, y), avg(p(x, y), p(x + 1, y))); },
       true, 1, 0},
      {"three quarters right",
       [](int (*p)(int, int), int x, int y) { return avg(avg(p(x, y), p(x + 1, y)), p(x + 1, y)); }, true, 3, 0},
      {"quarter up-left",
       [](int (*p)(int, int), int x, int y) {
         const int ql = avg(p(x, y), avg(p(x - 1, y), p(x, y)));
         const int corner = avg(avg(p(x - 1, y - 1), p(x, y - 1)), avg(p(x - 1, y), p(x, y)));
         return avg(ql, avg(corner, avg(p(x, y - 1), p(x, y))));
       },
       true, -1, -1},
      {"whole", [](int (*p)(int, int), int x, int y) { return p(x, y); }, true, 0, 0},
  };
  static h264_test_image *reference;
  std::mt19937 rng(3);
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    h264_test_image ref(64, 64), cur(64, 64);
    ref.randomise(rng);
    ref.replicate_margins(0, 0);
    reference = &ref;
    auto p = [](int x, int y) { return static_cast<int>(reference->at(0, 24 + x, 24 + y)); };
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) cur.at(0, 24 + x, 24 + y) = static_cast<uint8_t>(r.f(p, x, y));
    const uint8_t *c = &cur.at(0, 24, 24), *rf = &ref.at(0, 24, 24);
    const int pc = cur.image.pitch[0], pr = ref.image.pitch[0];
    h264_me_state_t st = h264_me_state_initial(0, 0);
    st.best_sad = h264_sad_16x16_portable(c, pc, rf, pr);
    st.best_cost = h264_me_cost(&st, st.best_sad, 0, 0);
    h264_me_qpel_refine(c, pc, rf, pr, r.quarter, &st);
    EXPECT_EQ(st.best_mv_x, r.mv_x);
    EXPECT_EQ(st.best_mv_y, r.mv_y);
    EXPECT_EQ(st.best_sad, 0u);
    // Without the quarter stage only even components come back.
    h264_me_state_t half = h264_me_state_initial(0, 0);
    half.best_sad = h264_sad_16x16_portable(c, pc, rf, pr);
    half.best_cost = h264_me_cost(&half, half.best_sad, 0, 0);
    h264_me_qpel_refine(c, pc, rf, pr, false, &half);
    EXPECT_EQ(half.best_mv_x % 2, 0);
    EXPECT_EQ(half.best_mv_y % 2, 0);
  }
}

struct me_fixture {
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  h264_picture_info_t info{};
  me_fixture(int w_mbs, int h_mbs) {
    h264_encoder_config_defaults(&ctx->config, 3);
    info.width_in_mbs = w_mbs;
    info.height_in_mbs = h_mbs;
    info.width_in_mbs_reciprocal = (w_mbs - 1 + (1 << 23)) / w_mbs;
    info.width = 16 * w_mbs;
    info.height = 16 * h_mbs;
    for (auto &mb : ctx->pic.macroblocks) mb.qp_y = 30;
  }
};

TEST(H264EncMe, DriverMethodsAndRefinementRule) {
  me_fixture f(6, 4);
  scene s(96, 64, 2, 1);
  const int16_t pred[2] = {0, 0};
  struct {
    int method, refine, range, lagrange;
    int mv_x, mv_y;
    int32_t sad;
  } rows[] = {
      {4, 0, 16, 1, 8, 4, 0},   {1, 0, 16, 1, 8, 4, 0},    {4, 2, 16, 0, 8, 4, 0},  // whole-sample match: no refinement
      {2, 0, 16, 1, 0, 0, 0x7FFFFFFF},                                             // no integer search
  };
  for (auto &r : rows) {
    f.ctx->config.motion_search = r.method;
    f.ctx->config.me_qpel_refine = r.refine;
    f.ctx->config.motion_search_range = r.range;
    f.ctx->config.lagrange_me = r.lagrange;
    h264_me_result_t res{};
    h264_motion_search(f.ctx.get(), &f.info, &s.cur.image, &s.ref.image, pred, 8, &res);  // macroblock (2, 1)
    EXPECT_EQ(res.mv_x, r.mv_x) << r.method;
    EXPECT_EQ(res.mv_y, r.mv_y) << r.method;
    EXPECT_EQ(res.sad, r.sad) << r.method;
  }
  // Without an integer search the refinement's first half-sample candidate
  // always beats the initial state, so a half-sample vector is adopted.
  f.ctx->config.motion_search = 7;
  f.ctx->config.me_qpel_refine = 1;
  h264_me_result_t res{};
  h264_motion_search(f.ctx.get(), &f.info, &s.cur.image, &s.ref.image, pred, 8, &res);
  EXPECT_EQ(res.mv_x, 2);  // nearest to the true (8, 4) among the eight
  EXPECT_EQ(res.mv_y, 2);
  EXPECT_LT(res.sad, 65281);
  f.ctx->config.me_qpel_refine = 0;
  h264_motion_search(f.ctx.get(), &f.info, &s.cur.image, &s.ref.image, pred, 8, &res);
  EXPECT_EQ(res.mv_x, 0);
  EXPECT_EQ(res.cost, 0x7FFFFFFF);
}

}  // namespace
