// A macroblock's residual coding, rebuilt by a small reference dequantiser
// and inverse transform of the standard (this test's own, not the
// decoder's), and the rules that drop nearly empty blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codecs/video/h264/common/h264_cavlc.h"
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/encoder/h264_enc_mode.h"
#include "codecs/video/h264/encoder/h264_enc_residual.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"

namespace {

// The standard's tables, written out here so that the test does not lean on
// the code under test.
constexpr int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr int kV[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};

int level_scale(int qp, int raster) {
  int r = raster / 4, c = raster % 4;
  int cls = (r % 2 == 0 && c % 2 == 0) ? 0 : (r % 2 == 1 && c % 2 == 1) ? 2 : 1;
  return 16 * kV[qp % 6][cls];
}

// Dequantised block (raster order) through the inverse core transform.
void inverse_4x4(const int d_in[16], int out[16]) {
  int t[16];
  auto one = [](int a, int b, int c, int d, int *o, int step) {
    int e0 = a + c, e1 = a - c, e2 = (b >> 1) - d, e3 = b + (d >> 1);
    o[0] = e0 + e3;
    o[step] = e1 + e2;
    o[2 * step] = e1 - e2;
    o[3 * step] = e0 - e3;
  };
  for (int r = 0; r < 4; r++) one(d_in[4 * r], d_in[4 * r + 1], d_in[4 * r + 2], d_in[4 * r + 3], t + 4 * r, 1);
  for (int c = 0; c < 4; c++) one(t[c], t[4 + c], t[8 + c], t[12 + c], out + c, 4);
  for (int i = 0; i < 16; i++) out[i] = (out[i] + 32) >> 6;
}

// Residual of one block from its levels (zig-zag) and, when dc_given, its
// already scaled DC.
void rebuild_block(const int32_t *levels, int qp, bool dc_given, int dc, int out[16]) {
  int d[16] = {};
  for (int k = 0; k < 16; k++) {
    int raster = kZigzag[k];
    d[raster] = (levels[k] * level_scale(qp, raster) << (qp / 6)) >> 4;
  }
  if (dc_given) d[0] = dc;
  inverse_4x4(d, out);
}

uint8_t clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct plane {
  int pitch;
  std::vector<uint8_t> data;
};

struct fixture {
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  plane y{48, std::vector<uint8_t>(48 * 32)}, u{32, std::vector<uint8_t>(32 * 16)}, v{32, std::vector<uint8_t>(32 * 16)};
  image_t pic{};
  h264_decode_info_t info{};
  h264_macroblock_t mb{};
  fixture() {
    ctx->config.coeff_threshold = 1;
    h264_enc_select_geometry(ctx.get(), 0, 32, 32);
    pic.width = pic.height = 32;
    pic.plane[0] = y.data.data();
    pic.plane[1] = u.data.data();
    pic.plane[2] = v.data.data();
    pic.pitch[0] = y.pitch;
    pic.pitch[1] = u.pitch;
    pic.pitch[2] = v.pitch;
    mb.decode_info = &info;
  }
  void set_qp(int qp) {
    mb.qp_y = mb.qp_cb = mb.qp_cr = static_cast<int8_t>(qp);
  }
  // The luma the levels give over the prediction, at macroblock 3.
  std::vector<uint8_t> luma(const uint8_t *prediction, bool i16x16) {
    int qp = mb.qp_y;
    int dc_grid[16] = {};
    if (i16x16) {
      int c[16] = {}, t[16], f[16];
      for (int k = 0; k < 16; k++) c[kZigzag[k]] = info.blocks[H264_BLOCK_LUMA_DC][k];
      const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          t[4 * i + j] = 0;
          for (int k = 0; k < 4; k++) t[4 * i + j] += h[i][k] * c[4 * k + j];
        }
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          f[4 * i + j] = 0;
          for (int k = 0; k < 4; k++) f[4 * i + j] += t[4 * i + k] * h[k][j];
        }
      for (int i = 0; i < 16; i++)
        dc_grid[i] = qp >= 36 ? (f[i] * level_scale(qp, 0)) << (qp / 6 - 6)
                              : (f[i] * level_scale(qp, 0) + (1 << (5 - qp / 6))) >> (6 - qp / 6);
    }
    std::vector<uint8_t> out(256);
    for (int i = 0; i < 16; i++) {
      int x4 = 2 * (i / 4 % 2) + i % 2, y4 = 2 * (i / 8) + i % 4 / 2;  // in 4x4 blocks
      int x = 4 * x4, yy = 4 * y4;
      int r[16];
      rebuild_block(info.blocks[i], qp, i16x16, dc_grid[4 * y4 + x4], r);
      for (int k = 0; k < 16; k++) {
        int at = (yy + k / 4) * 16 + x + k % 4;
        out[static_cast<size_t>(at)] = clip(prediction[at] + r[k]);
      }
    }
    return out;
  }
  std::vector<uint8_t> chroma(const uint8_t *prediction, int c) {
    int qp = c == 0 ? mb.qp_cb : mb.qp_cr;
    const int32_t *l = info.blocks[H264_BLOCK_CB_DC + c];
    int f[4] = {l[0] + l[1] + l[2] + l[3], l[0] - l[1] + l[2] - l[3], l[0] + l[1] - l[2] - l[3],
                l[0] - l[1] - l[2] + l[3]};
    std::vector<uint8_t> out(64);
    for (int j = 0; j < 4; j++) {
      int r[16];
      rebuild_block(info.blocks[(c == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC) + j], qp, true,
                    ((f[j] * level_scale(qp, 0)) << (qp / 6)) >> 5, r);
      for (int k = 0; k < 16; k++) {
        int x = 4 * (j % 2) + k % 4, yy = 4 * (j / 2) + k / 4;
        out[static_cast<size_t>(yy * 8 + x)] = clip(prediction[256 * c + yy * 16 + x] + r[k]);
      }
    }
    return out;
  }
};

double mean_error(const std::vector<uint8_t> &a, const plane &p, int x0, int y0, int size) {
  double sum = 0;
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++)
      sum += std::abs(a[static_cast<size_t>(y * size + x)] - p.data[static_cast<size_t>((y0 + y) * p.pitch + x0 + x)]);
  return sum / (size * size);
}

// Textured content at macroblock 3 (bottom right), a prediction near it:
// what the levels rebuild comes within the quantiser's step of the source.
TEST(H264EncResidual, RebuildsCloseToTheSource) {
  std::mt19937 rng(8);
  for (bool i16x16 : {false, true})
    for (int qp : {0, 6, 12, 18, 24, 30, 36, 42, 51}) {
      fixture f;
      f.ctx->config.coeff_threshold = 0;
      f.set_qp(qp);
      for (int y = 0; y < 32; y++)
        for (int x = 0; x < 48; x++) f.y.data[static_cast<size_t>(y * 48 + x)] = clip(20 + 4 * x + 2 * y + static_cast<int>(rng() % 40));
      for (auto *p : {&f.u, &f.v})
        for (int y = 0; y < 16; y++)
          for (int x = 0; x < 32; x++) p->data[static_cast<size_t>(y * 32 + x)] = clip(100 + 5 * x - 3 * y + static_cast<int>(rng() % 30));
      uint8_t pred[512];
      for (int i = 0; i < 256; i++)
        pred[i] = i16x16 ? 128 : clip(f.y.data[static_cast<size_t>((16 + i / 16) * 48 + 16 + i % 16)] + static_cast<int>(rng() % 61) - 30);
      uint8_t cpred[512] = {};
      for (int c = 0; c < 2; c++)
        for (int i = 0; i < 64; i++)
          cpred[256 * c + (i / 8) * 16 + i % 8] = static_cast<uint8_t>(i16x16 ? 128 : 90 + i);
      uint8_t cbp = 0, cbp_c = 0;
      if (i16x16)
        h264_transform_encode_i16x16(f.ctx.get(), &f.pic, &f.mb, 3, &cbp, pred);
      else
        h264_transform_encode_luma_inter(f.ctx.get(), &f.pic, &f.mb, 3, &cbp, pred);
      h264_transform_encode_chroma(f.ctx.get(), &f.pic, &f.mb, 3, i16x16, &cbp_c, cpred);
      double step = 0.625 * std::pow(2.0, qp / 6.0);
      double luma_error = mean_error(f.luma(pred, i16x16), f.y, 16, 16, 16);
      EXPECT_LE(luma_error, 0.5 + step * 0.6) << "qp " << qp << (i16x16 ? " intra" : " inter");
      for (int c = 0; c < 2; c++)
        EXPECT_LE(mean_error(f.chroma(cpred, c), c ? f.v : f.u, 8, 8, 8), 0.5 + step * 0.6) << "qp " << qp;
      // Counts and slots agree with the levels.
      for (int slot : {0, 5, 15, H264_BLOCK_CB_AC + 2, H264_BLOCK_CR_AC + 3, +H264_BLOCK_CB_DC, +H264_BLOCK_CR_DC}) {
        int n = 0;
        for (int k = 0; k < (slot >= H264_BLOCK_CB_DC ? 4 : 16); k++) n += f.info.blocks[slot][k] != 0;
        EXPECT_EQ(f.mb.total_coeff[slot], n) << slot;
        if (n == 0) {
          EXPECT_EQ(f.info.blocks[slot], h264_zero_coeffs_block);
        }
      }
    }
}

// A residual of `value` over one 4x4 block gives a DC level only.
TEST(H264EncResidual, NearlyEmptyBlocksAreDropped) {
  struct {
    const char *name;
    int value, block;  // value over luma block `block`
    bool coeff_threshold;
    uint8_t cbp;
    int total;
  } cases[] = {
      // QP 28: +4 quantises to a single 1 at position 0 (cost 3): dropped
      {"single one", 4, 5, true, 0, 0},
      {"single one kept", 4, 5, false, 1 << 1, 1},
      {"level two keeps its block", 8, 5, true, 1 << 1, 1},
      {"below the SAD threshold", 2, 5, false, 0, 0},  // SAD 32 < 41
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.ctx->config.coeff_threshold = c.coeff_threshold;
    f.set_qp(28);
    std::fill(f.y.data.begin(), f.y.data.end(), 100);
    uint8_t pred[256];
    std::fill(pred, pred + 256, 100);
    int bx = 8 * (c.block / 4 % 2) + 4 * (c.block % 2);
    int by = 8 * (c.block / 8) + 4 * (c.block % 4 / 2);
    for (int k = 0; k < 16; k++) pred[(by + k / 4) * 16 + bx + k % 4] = static_cast<uint8_t>(100 - c.value);
    uint8_t cbp = 0;
    h264_transform_encode_luma_inter(f.ctx.get(), &f.pic, &f.mb, 0, &cbp, pred);
    EXPECT_EQ(cbp, c.cbp);
    EXPECT_EQ(f.mb.total_coeff[c.block], c.total);
    for (int i = 0; i < 16; i++)
      if (i != c.block) {
        EXPECT_EQ(f.mb.total_coeff[i], 0);
      }
  }
}

TEST(H264EncResidual, ChromaPatternsAndIntraNeverDrops) {
  // Cb: a constant offset over one 4x4 block, a DC level only; Cr: matches.
  for (bool intra : {false, true}) {
    fixture f;
    f.set_qp(28);
    std::fill(f.u.data.begin(), f.u.data.end(), 100);
    std::fill(f.v.data.begin(), f.v.data.end(), 100);
    uint8_t pred[512];
    std::fill(pred, pred + 512, 100);
    for (int k = 0; k < 16; k++) pred[(k / 4) * 16 + k % 4] = 90;
    uint8_t cbp = 0;
    h264_transform_encode_chroma(f.ctx.get(), &f.pic, &f.mb, 0, intra, &cbp, pred);
    EXPECT_EQ(cbp, 1);  // DC only
    EXPECT_GT(f.mb.total_coeff[H264_BLOCK_CB_DC], 0);
    EXPECT_EQ(f.mb.total_coeff[H264_BLOCK_CR_DC], 0);
    EXPECT_EQ(f.info.blocks[H264_BLOCK_CR_DC], h264_zero_coeffs_block);
  }
  // An edge inside a block gives AC levels of 1 that inter coding drops
  // (cost below 7) and intra coding keeps.
  for (bool intra : {false, true}) {
    fixture f;
    f.set_qp(30);
    std::fill(f.u.data.begin(), f.u.data.end(), 100);
    std::fill(f.v.data.begin(), f.v.data.end(), 100);
    uint8_t pred[512];
    std::fill(pred, pred + 512, 100);
    for (int r = 0; r < 4; r++) pred[r * 16] = 84;  // one column 16 darker
    uint8_t cbp = 0;
    h264_transform_encode_chroma(f.ctx.get(), &f.pic, &f.mb, 0, intra, &cbp, pred);
    int ac = f.mb.total_coeff[H264_BLOCK_CB_AC];
    if (intra) {
      EXPECT_GT(ac, 0);
      EXPECT_EQ(cbp, 2);
    } else {
      EXPECT_EQ(ac, 0);
      EXPECT_EQ(f.info.blocks[H264_BLOCK_CB_AC], h264_zero_coeffs_block);
    }
  }
}

TEST(H264EncResidual, Intra16x16AcIsDroppedOnlyOutsideIdrPictures) {
  for (bool idr : {true, false}) {
    fixture f;
    f.ctx->is_idr = idr;
    f.set_qp(30);
    std::fill(f.y.data.begin(), f.y.data.end(), 100);
    uint8_t pred[256];
    std::fill(pred, pred + 256, 100);
    for (int r = 0; r < 4; r++) pred[r * 16] = 84;
    uint8_t cbp = 0;
    h264_transform_encode_i16x16(f.ctx.get(), &f.pic, &f.mb, 0, &cbp, pred);
    EXPECT_EQ(cbp, idr ? 1 : 0) << idr;
    EXPECT_EQ(f.mb.total_coeff[0] > 0, idr);
    EXPECT_EQ(f.info.blocks[H264_BLOCK_LUMA_DC], f.info.coeffs[H264_BLOCK_LUMA_DC]);
  }
}

// The skip trial against what it stands for: the macroblock's full inter
// coding, then the coefficient test, leaving no level. Residuals from
// faint to strong, dense and sparse, at every QP (chroma QPs apart), with
// and without dropping; both variants give the same answer.
TEST(H264EncResidual, SkipTrialAgreesWithFullCoding) {
  std::mt19937 rng(21);
  const bool avx2 = intel_cpu_features_available(CPU_FEATURE_AVX2);
  int vanished[2] = {}, cases[2] = {};
  for (int qp = 0; qp < 52; qp++)
    for (int n = 0; n < 32; n++) {
      fixture f;
      const bool drop = n % 2 == 0;
      f.ctx->config.coeff_threshold = drop;
      f.set_qp(qp);
      f.mb.qp_cb = static_cast<int8_t>(std::clamp(qp + static_cast<int>(rng() % 7) - 3, 0, 51));
      f.mb.qp_cr = static_cast<int8_t>(std::clamp(qp + static_cast<int>(rng() % 7) - 3, 0, 51));
      // Residuals of each plane: none, dense noise, a few strong samples,
      // a flat offset per 4x4 block, one noisy block, and blocks rebuilt
      // from a few small levels (costs about the dropping bounds).
      auto residual_of = [&](int size) {
        const int kind = static_cast<int>(rng() % 6), amplitude = 1 << rng() % 6;
        const int one_block = static_cast<int>(rng() % (size / 4 * size / 4));
        std::vector<int> r(static_cast<size_t>(size * size));
        for (int y = 0; y < size; y++)
          for (int x = 0; x < size; x++) {
            int &v = r[static_cast<size_t>(y * size + x)];
            if (kind == 5) continue;
            switch (kind) {
              case 0: v = 0; break;
              case 1: v = static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude; break;
              case 2: v = rng() % 23 == 0 ? static_cast<int>(rng() % 161) - 80 : 0; break;
              case 3: v = (x / 4 * 7 + y / 4 * 3 + amplitude) % (amplitude + 1) - amplitude / 2; break;
              default:
                v = x / 4 + size / 4 * (y / 4) == one_block ? static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude
                                                            : 0;
            }
          }
        for (int b = 0; kind == 5 && b < size / 4 * size / 4; b++) {
          if (rng() % 3 != 0) continue;
          int32_t levels[16] = {};
          for (int k = static_cast<int>(rng() % 3); k >= 0; k--)
            levels[rng() % 16] = (rng() % 2 ? 1 : -1) * (rng() % 8 == 0 ? 2 : 1);
          int block[16];
          rebuild_block(levels, qp, false, 0, block);
          const int x0 = 4 * (b % (size / 4)), y0 = 4 * (b / (size / 4));
          for (int k = 0; k < 16; k++) r[static_cast<size_t>((y0 + k / 4) * size + x0 + k % 4)] = block[k];
        }
        return r;
      };
      uint8_t pred[256], cpred[512] = {};
      const std::vector<int> luma = residual_of(16);
      for (int i = 0; i < 256; i++) {
        pred[i] = static_cast<uint8_t>(40 + rng() % 170);
        f.y.data[static_cast<size_t>((16 + i / 16) * 48 + 16 + i % 16)] = clip(pred[i] + luma[static_cast<size_t>(i)]);
      }
      for (int c = 0; c < 2; c++) {
        const std::vector<int> chroma = residual_of(8);
        for (int i = 0; i < 64; i++) {
          uint8_t &p = cpred[256 * c + (i / 8) * 16 + i % 8];
          p = static_cast<uint8_t>(40 + rng() % 170);
          (c ? f.v : f.u).data[static_cast<size_t>((8 + i / 8) * 32 + 8 + i % 8)] = clip(p + chroma[static_cast<size_t>(i)]);
        }
      }
      h264_skip_trial_t trial{f.y.data.data() + 16 * 48 + 16, 48,
                              {f.u.data.data() + 8 * 32 + 8, f.v.data.data() + 8 * 32 + 8},
                              {32, 32}, pred, 16, {cpred, cpred + 256}, {16, 16}, qp, {f.mb.qp_cb, f.mb.qp_cr}, drop};
      uint8_t cbp = 0, cbp_c = 0;
      h264_transform_encode_luma_inter(f.ctx.get(), &f.pic, &f.mb, 3, &cbp, pred);
      h264_transform_encode_chroma(f.ctx.get(), &f.pic, &f.mb, 3, false, &cbp_c, cpred);
      const bool expected = (cbp == 0 && cbp_c == 0) || (drop && h264_try_coeff_threshold(&f.mb));
      SCOPED_TRACE(testing::Message() << "qp " << qp << " case " << n);
      EXPECT_EQ(h264_skip_trial_vanishes_generic(&trial), expected);
      if (avx2) {
        EXPECT_EQ(h264_skip_trial_vanishes_avx2(&trial), expected);
      }
      vanished[drop] += expected;
      cases[drop]++;
    }
  // Both answers are common, with and without dropping.
  for (int drop = 0; drop < 2; drop++) {
    EXPECT_GT(vanished[drop], cases[drop] / 5) << drop;
    EXPECT_LT(vanished[drop], cases[drop] * 4 / 5) << drop;
  }
}

}  // namespace
