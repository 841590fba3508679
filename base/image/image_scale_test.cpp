#include "base/image/image_scale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/image/image_kernels.h"
#include "tests/support/test_picture.h"

namespace {

// Truncating box mean of f x f source samples, the reduction's rule.
uint8_t box(test_picture &src, int plane, int x, int y, int f) {
  int sum = 0;
  for (int r = 0; r < f; r++)
    for (int c = 0; c < f; c++) sum += src.row(plane, f * y + r)[f * x + c];
  return static_cast<uint8_t>(sum / (f * f));
}

TEST(ImageScale, ExactBoxReductions) {
  for (int f : {2, 4}) {
    test_picture src(IMAGE_FORMAT_I420, 640, 480, 8), dst(IMAGE_FORMAT_I420, 640 / f, 480 / f, 4);
    src.randomise(20 + f);
    ASSERT_EQ(image_scale(&dst.image, &src.image), ERROR_SUCCESS);
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < dst.rows[p]; y++)
        for (int x = 0; x < dst.row_bytes[p]; x++)
          ASSERT_EQ(dst.row(p, y)[x], box(src, p, x, y, f)) << f << " plane " << p << " " << x << "," << y;
    EXPECT_TRUE(dst.intact());
  }
}

TEST(ImageScale, AreaAveragingOfConstantPictures) {
  struct {
    int sw, sh, dw, dh;
    bool exact;  // v everywhere; otherwise v - 1 everywhere or a mixture
    bool minus_one;
  } cases[] = {
      {1280, 720, 320, 180, false, false},
      {1920, 1080, 640, 360, false, true},
      {640, 480, 200, 150, false, false},
      {1280, 720, 400, 200, false, false},
  };
  for (const auto &c : cases) {
    test_picture src(IMAGE_FORMAT_I420, c.sw, c.sh), dst(IMAGE_FORMAT_I420, c.dw, c.dh, 3);
    src.fill(200);
    // The threaded form has no 4x box: every case here is area averaging.
    ASSERT_EQ(image_scale_threaded(&dst.image, &src.image, 0, 1), ERROR_SUCCESS);
    int low = 0, high = 0;
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < dst.rows[p]; y++)
        for (int x = 0; x < dst.row_bytes[p]; x++) {
          const int v = dst.row(p, y)[x];
          ASSERT_TRUE(v == 200 || v == 199) << c.sw << " " << x << "," << y << " " << v;
          (v == 200 ? high : low)++;
        }
    EXPECT_TRUE(dst.intact());
    if (c.minus_one) {
      EXPECT_EQ(high, 0) << c.sw;
    } else if (c.sw == 640) {
      EXPECT_GT(high, 0);
      EXPECT_GT(low, 0);
    } else if (c.sw == 1280 && c.dw == 320) {
      EXPECT_EQ(low, 0);
    }
  }
}

// The area rule as one sequential pass over each source row, pixel by
// pixel: what every kernel variant must give.
std::vector<uint8_t> area_reference(test_picture &src, int plane, int dw, int dh) {
  auto ctx = std::make_unique<downscale_context>();
  const int sw = src.row_bytes[plane], sh = src.rows[plane];
  downscale_init_context(ctx.get(), sw, sh, dw, dh);
  std::vector<uint32_t> acc(static_cast<size_t>(dw)), m(static_cast<size_t>(dw));
  std::vector<uint8_t> out;
  for (int j = 0; j < sh; j++) {
    const uint8_t *s = src.row(plane, j);
    uint32_t f = 0;
    for (int i = 0, k = 0; i < sw; i++) {
      f += uint32_t{ctx->weight_x[i]} * s[i];
      if (ctx->boundary_x[i]) {
        m[static_cast<size_t>(k++)] = (f + 16383) >> 15;
        f = static_cast<uint32_t>(ctx->full_x - ctx->weight_x[i]) * s[i];
      }
    }
    const uint32_t c = ctx->weight_y[j];
    for (size_t k = 0; k < m.size(); k++) {
      if (ctx->boundary_y[j]) {
        out.push_back(static_cast<uint8_t>((c * m[k] + acc[k]) >> 15));
        acc[k] = (ctx->full_y - c) * m[k];
      } else {
        acc[k] += c * m[k];
      }
    }
  }
  return out;
}

struct scale_case {
  int sw, sh, dw, dh;
};

using scale_rule = std::vector<uint8_t> (*)(test_picture &src, int plane, int dw, int dh);

// Under each kernel variant the processor has, scaling each case's random
// picture gives the rule on every plane, and writes nothing past the rows.
void expect_rule_in_every_variant(const std::vector<scale_case> &cases, error_code (*scale)(image_t *, const image_t *),
                                  scale_rule rule) {
  for (int v = IMAGE_KERNELS_PORTABLE; v <= IMAGE_KERNELS_AVX2; v++) {
    if (!image_kernels_force(v)) {
      printf("Skipping %s: not on this processor\n", image_kernels_variant_name(v));
      continue;
    }
    for (const auto &c : cases) {
      test_picture src(IMAGE_FORMAT_I420, c.sw, c.sh, 5), dst(IMAGE_FORMAT_I420, c.dw, c.dh, 3);
      src.randomise(static_cast<uint32_t>(c.sw * 7 + v));
      ASSERT_EQ(scale(&dst.image, &src.image), ERROR_SUCCESS);
      for (int p = 0; p < 3; p++) {
        const std::vector<uint8_t> want = rule(src, p, dst.row_bytes[p], dst.rows[p]);
        ASSERT_EQ(want.size(), static_cast<size_t>(dst.row_bytes[p]) * dst.rows[p]);
        for (int y = 0; y < dst.rows[p]; y++)
          ASSERT_EQ(0, memcmp(dst.row(p, y), want.data() + static_cast<size_t>(y) * dst.row_bytes[p],
                              static_cast<size_t>(dst.row_bytes[p])))
              << image_kernels_variant_name(v) << " " << c.sw << "x" << c.sh << " plane " << p << " row " << y;
      }
      EXPECT_TRUE(dst.intact());
    }
  }
  for (int v = IMAGE_KERNELS_AVX2; v >= 0; v--)
    if (image_kernels_force(v)) break;
}

TEST(ImageScale, AreaAveragingEqualsTheSequentialRuleInEveryVariant) {
  expect_rule_in_every_variant(
      {
          {1920, 1080, 640, 360},  // spans of 4 pixels: the vector row kernel
          {1280, 720, 512, 288},   // spans of 3 and 4
          {100, 60, 40, 24},       // the same on rows of a few groups
          {1282, 722, 400, 224},   // spans of 5: pixel by pixel
          {1920, 1080, 160, 90},
          {58, 40, 14, 10},
      },
      [](image_t *dst, const image_t *src) { return image_scale_threaded(dst, src, 0, 1); }, area_reference);
}

TEST(ImageScale, EnlargementAndCopies) {
  // A two-sample row enlarged to four samples, corner aligned.
  test_picture src(IMAGE_FORMAT_I420, 2, 2), dst(IMAGE_FORMAT_I420, 4, 4);
  src.fill(128);
  src.row(0, 0)[0] = src.row(0, 1)[0] = 0;
  src.row(0, 0)[1] = src.row(0, 1)[1] = 255;
  ASSERT_EQ(image_scale(&dst.image, &src.image), ERROR_SUCCESS);
  for (int y = 0; y < 4; y++) {
    const uint8_t expected[] = {0, 85, 170, 255};
    EXPECT_EQ(0, memcmp(dst.row(0, y), expected, 4)) << y;
  }
  EXPECT_EQ(dst.row(1, 1)[1], 128);
  // The same size copies every plane; RGB goes through the enlargement and
  // keeps its pixels.
  for (uint32_t f : {IMAGE_FORMAT_I420, IMAGE_FORMAT_I420A, IMAGE_FORMAT_RGB}) {
    test_picture a(f, 37, 23, 5), b(f, 37, 23, 2);
    a.randomise(30);
    ASSERT_EQ(image_scale(&b.image, &a.image), ERROR_SUCCESS) << f;
    EXPECT_EQ(a.samples(), b.samples()) << f;
  }
}

TEST(ImageScale, RgbReductionIsExactIntegerBilinear) {
  test_picture src(IMAGE_FORMAT_RGB, 5, 3), dst(IMAGE_FORMAT_RGB, 3, 2);
  src.randomise(31);
  ASSERT_EQ(image_scale(&dst.image, &src.image), ERROR_SUCCESS);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++)
      for (int c = 0; c < 3; c++) {
        const int y0 = y * 3 / 2, fy = y * 3 % 2, x0 = x * 5 / 3, fx = x * 5 % 3;
        const int y1 = y0 + 1 < 3 ? y0 + 1 : 2, x1 = x0 + 1 < 5 ? x0 + 1 : 4;
        const int h0 = (src.row(0, y0)[3 * x0 + c] * (3 - fx) + src.row(0, y0)[3 * x1 + c] * fx) / 3;
        const int h1 = (src.row(0, y1)[3 * x0 + c] * (3 - fx) + src.row(0, y1)[3 * x1 + c] * fx) / 3;
        EXPECT_EQ(dst.row(0, y)[3 * x + c], (h0 * (2 - fy) + h1 * fy) / 2) << x << "," << y << "," << c;
      }
}

TEST(ImageScale, BilinearResamplerIsTopLeftAligned) {
  // 640x480 to 400x300 is under a factor 2: the resampler.
  test_picture src(IMAGE_FORMAT_I420, 640, 480), dst(IMAGE_FORMAT_I420, 400, 300, 6);
  src.randomise(32);
  ASSERT_EQ(image_scale(&dst.image, &src.image), ERROR_SUCCESS);
  EXPECT_TRUE(dst.intact());
  // Output (0, 0) is source (0, 0); output (5, 5) lies on source (8, 8).
  EXPECT_EQ(dst.row(0, 0)[0], src.row(0, 0)[0]);
  EXPECT_EQ(dst.row(0, 5)[5], src.row(0, 8)[8]);
  // Equal widths step by whole samples: nothing is read past a row that
  // ends at the buffer's end, and the columns are the source's.
  test_picture narrow(IMAGE_FORMAT_I420, 64, 96), shorter(IMAGE_FORMAT_I420, 64, 64);
  narrow.randomise(33);
  ASSERT_EQ(image_scale(&shorter.image, &narrow.image), ERROR_SUCCESS);
  for (int x = 0; x < 64; x++) EXPECT_EQ(shorter.row(0, 0)[x], narrow.row(0, 0)[x]);
  // A constant picture stays constant, enlarging in one direction too.
  for (auto [sw, sh, dw, dh] : {std::tuple{100, 80, 160, 60}, std::tuple{30, 40, 20, 70}}) {
    test_picture a(IMAGE_FORMAT_I420, sw, sh), b(IMAGE_FORMAT_I420, dw, dh, 2);
    a.fill(77);
    ASSERT_EQ(image_scale(&b.image, &a.image), ERROR_SUCCESS);
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < b.rows[p]; y++)
        for (int x = 0; x < b.row_bytes[p]; x++) ASSERT_EQ(b.row(p, y)[x], 77) << sw << " " << x << "," << y;
    EXPECT_TRUE(b.intact());
  }
}

// The resampler's rule sample by sample: positions and 16-bit weights
// stepped by source / dest with the remainders carried, each output the
// blend of two horizontal blends (the right edge repeated when enlarging).
std::vector<uint8_t> bilinear_reference(test_picture &src, int plane, int dw, int dh) {
  const int sw = src.row_bytes[plane], sh = src.rows[plane];
  auto steps = [](int source, int dest) {
    std::vector<std::pair<int, uint32_t>> out;
    int pos = 0, rem = 0, wrem = 0;
    uint32_t weight = 0;
    const int q = source / dest, r = source % dest;
    const int wq = static_cast<int>(int64_t{r} * 65535 / dest), wr = static_cast<int>(int64_t{r} * 65535 % dest);
    for (int i = 0; i < dest; i++) {
      out.emplace_back(pos, weight);
      pos += q;
      rem += r;
      int carries = 0;
      if (rem >= dest) {
        rem -= dest;
        pos++;
        carries++;
      }
      wrem += wr;
      if (wrem >= dest) {
        wrem -= dest;
        carries++;
      }
      weight = (weight + static_cast<uint32_t>(wq + carries)) & 0xffff;
    }
    return out;
  };
  const auto xs = steps(sw, dw), ys = steps(sh, dh);
  const int computed = dw - (dw > sw ? dw / sw : 0);
  std::vector<uint8_t> out;
  for (int y = 0; y < dh; y++) {
    const int y0 = ys[static_cast<size_t>(y)].first, y1 = y0 + 1 < sh ? y0 + 1 : y0;
    const uint8_t *s0 = src.row(plane, y0), *s1 = src.row(plane, y1);
    int last = 0;
    for (int x = 0; x < dw; x++) {
      const int i = x < computed ? x : computed - 1;
      const int x0 = xs[static_cast<size_t>(i)].first, x1 = x0 + 1 < sw ? x0 + 1 : x0;
      const uint32_t fx = xs[static_cast<size_t>(i)].second;
      if (x < computed) {
        last = x1;
        out.push_back(static_cast<uint8_t>(image_lerp16(image_lerp16(s0[x0], s0[x1], fx),
                                                        image_lerp16(s1[x0], s1[x1], fx),
                                                        ys[static_cast<size_t>(y)].second)));
      } else {
        out.push_back(static_cast<uint8_t>(image_lerp16(s0[last], s1[last], ys[static_cast<size_t>(y)].second)));
      }
    }
  }
  return out;
}

TEST(ImageScale, BilinearResamplerEqualsItsRuleInEveryVariant) {
  expect_rule_in_every_variant(
      {
          {1920, 1080, 1280, 720},  // groups of eight within 16 bytes: the vector row kernel
          {640, 480, 400, 300},
          {1000, 600, 700, 400},
          {1922, 1080, 962, 720},  // groups wider than 16 bytes: sample by sample
          {100, 80, 160, 60},      // enlarging across: the right edge repeats
          {30, 40, 20, 70},
          {64, 96, 64, 64},
      },
      image_scale, bilinear_reference);
}

TEST(ImageScale, RefusesPlanesWithoutSamples) {
  struct {
    uint32_t sf;
    int sw, sh;
    uint32_t df;
    int dw, dh;
  } cases[] = {
      {IMAGE_FORMAT_I420, 1, 64, IMAGE_FORMAT_I420, 8, 8},    // source chroma has no columns
      {IMAGE_FORMAT_I420, 64, 64, IMAGE_FORMAT_I420, 1, 9},   // destination chroma has none
      {IMAGE_FORMAT_I420, 64, 64, IMAGE_FORMAT_I420, 10, 1},
      {IMAGE_FORMAT_I420, 64, 64, IMAGE_FORMAT_NV12, 32, 32},
      {IMAGE_FORMAT_NV12, 64, 64, IMAGE_FORMAT_NV12, 32, 32},
  };
  for (const auto &c : cases) {
    test_picture src(c.sf, c.sw, c.sh), dst(c.df, c.dw, c.dh);
    dst.fill(9);
    const auto before = dst.buffer;
    EXPECT_EQ(image_scale(&dst.image, &src.image), ERROR_INVALID_ARGUMENT) << c.sw << " " << c.dw;
    if (c.sf == c.df) {
      EXPECT_EQ(image_scale_threaded(&dst.image, &src.image, 0, 1), ERROR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(dst.buffer, before);
  }
}

TEST(ImageScale, WorkersTogetherEqualOneCall) {
  struct {
    int sw, sh, dw, dh, workers;
  } cases[] = {
      {640, 480, 320, 240, 4},   // 2x box: planes dealt out, the fourth worker idle
      {1280, 720, 400, 224, 3},  // area, split by destination rows
      {1920, 1080, 640, 360, 5},
      {640, 480, 400, 300, 4},  // resampler, rows interleaved
      {320, 240, 640, 480, 3},  // enlargement goes to the resampler here
  };
  for (const auto &c : cases) {
    test_picture src(IMAGE_FORMAT_I420, c.sw, c.sh), one(IMAGE_FORMAT_I420, c.dw, c.dh), many(IMAGE_FORMAT_I420, c.dw, c.dh);
    src.randomise(40);
    one.fill(1);
    many.fill(2);
    ASSERT_EQ(image_scale_threaded(&one.image, &src.image, 0, 1), ERROR_SUCCESS);
    for (int w = 0; w < c.workers; w++) ASSERT_EQ(image_scale_threaded(&many.image, &src.image, w, c.workers), ERROR_SUCCESS);
    EXPECT_EQ(one.samples(), many.samples()) << c.sw << " -> " << c.dw;
    if (c.dw * 2 == c.sw || 2 * c.dw < c.sw) {
      test_picture plain(IMAGE_FORMAT_I420, c.dw, c.dh);
      ASSERT_EQ(image_scale(&plain.image, &src.image), ERROR_SUCCESS);
      EXPECT_EQ(plain.samples(), one.samples()) << c.sw << " -> " << c.dw;
    }
  }
}

TEST(ImageScaleDeath, DownscaleContextRefusesEnlarging) {
  auto ctx = std::make_unique<downscale_context>();
  EXPECT_DEATH(downscale_init_context(ctx.get(), 100, 100, 200, 50),
               "event_error: Assert failed: source_width >= dest_width && source_height >= dest_height: Invalid image "
               "sizes: not downscaling! Attempted to scale 100x100 -> 200x50 with downscale.");
}

}  // namespace
