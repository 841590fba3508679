/*
 * Checks the picture filters on small synthetic pictures with results worked out by hand or by a
 * plain rewrite of the rule. Destinations are mostly filled with a marker value first, so samples
 * a filter must leave alone can be told from those it writes. The temporal median and the gamma
 * filters keep state for the whole process: the median test resets its history before use, and the
 * gamma tests count on the default gamma value and put the luma-only option back.
 */
#include "codecs/video/generic/util/image_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/test_picture.h"

namespace {

// The weights sum to 64937, short of 65536, so flat input comes out slightly darker.
constexpr int kGauss[5] = {3538, 15858, 26145, 15858, 3538};

TEST(ImageFilter, GaussianKeepsBorderAndFollowsItsRule) {
  test_picture src(IMAGE_FORMAT_I420, 40, 30, 3), dst(IMAGE_FORMAT_I420, 40, 30, 3);
  src.fill(255);
  dst.fill(7);
  ASSERT_EQ(image_filter_gauss5x5(&dst.image, &src.image), ERROR_SUCCESS);
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < dst.rows[p]; y++)
      for (int x = 0; x < dst.row_bytes[p]; x++) {
        const bool inside = y >= 2 && y < dst.rows[p] - 2 && x >= 2 && x < dst.row_bytes[p] - 2;
        // 255 becomes 253 in the first pass and 251 in the second; 7 is the fill, which the border
        // keeps.
        ASSERT_EQ(dst.row(p, y)[x], inside ? 251 : 7) << p << " " << x << "," << y;
      }
  EXPECT_TRUE(dst.intact());
  // Random content against the two-pass rule written out.
  src.randomise(50);
  ASSERT_EQ(image_filter_gauss5x5(&dst.image, &src.image), ERROR_SUCCESS);
  for (int y = 2; y < 28; y++)
    for (int x = 2; x < 38; x++) {
      int h[5];
      for (int r = 0; r < 5; r++) {
        // Starting at 32768 rounds to nearest. Each horizontal result is rounded before the
        // vertical pass uses it, so a single 5x5 sum could differ.
        int sum = 32768;
        for (int t = 0; t < 5; t++) sum += kGauss[t] * src.row(0, y - 2 + r)[x - 2 + t];
        h[r] = sum >> 16;
      }
      int v = 32768;
      for (int t = 0; t < 5; t++) v += kGauss[t] * h[t];
      ASSERT_EQ(dst.row(0, y)[x], v >> 16) << x << "," << y;
    }
  // Planes under five rows are not filtered.
  test_picture small(IMAGE_FORMAT_I420, 16, 4), out(IMAGE_FORMAT_I420, 16, 4);
  out.fill(9);
  ASSERT_EQ(image_filter_gauss5x5(&out.image, &small.image), ERROR_SUCCESS);
  EXPECT_EQ(out.samples(), std::vector<uint8_t>(out.samples().size(), 9));
}

TEST(ImageFilter, BlankDestinationIsMadeI420) {
  test_picture src(IMAGE_FORMAT_I420, 24, 16);
  src.fill(100);
  std::vector<uint8_t> buffer(24 * 16 * 3 / 2 + 64);
  image_t dst{};
  // A zeroed image_t with only raw and raw_size set counts as blank.
  dst.raw = buffer.data();
  dst.raw_size = static_cast<int>(buffer.size());
  ASSERT_EQ(image_filter_mean3x3(&dst, &src.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.format, IMAGE_FORMAT_I420);
  EXPECT_EQ(dst.width, 24);
  EXPECT_EQ(dst.pitch[0], 24);
  EXPECT_EQ(dst.pitch[1], 12);
  // Too small a buffer, another size or format: refused.
  image_t tiny{};
  // A 24x16 I420 picture has 576 bytes of samples, so 100 are too few.
  tiny.raw = buffer.data();
  tiny.raw_size = 100;
  EXPECT_EQ(image_filter_gauss5x5(&tiny, &src.image), ERROR_INVALID_ARGUMENT);
  test_picture other(IMAGE_FORMAT_I420, 24, 14), nv12(IMAGE_FORMAT_NV12, 24, 16);
  EXPECT_EQ(image_filter_sobel(&other.image, &src.image), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(image_filter_median3x3(&src.image, &nv12.image), ERROR_INVALID_ARGUMENT);
}

TEST(ImageFilter, WindowFilters) {
  test_picture src(IMAGE_FORMAT_I420, 20, 12), dst(IMAGE_FORMAT_I420, 20, 12);
  src.fill(90);
  dst.fill(3);
  ASSERT_EQ(image_filter_mean3x3(&dst.image, &src.image), ERROR_SUCCESS);
  for (int y = 0; y < 12; y++) {
    const uint8_t *row = dst.row(0, y);
    // Output row r needs source rows r to r + 2, so the last two of 12 rows keep the fill.
    if (y >= 10) {
      EXPECT_EQ(row[5], 3) << "row " << y << " is not written";
      continue;
    }
    // The first two columns mix in the 127 padding.
    EXPECT_EQ(row[0], ((6 * 127 + 3 * 90) * 7282 + 32768) >> 16);
    EXPECT_EQ(row[1], ((3 * 127 + 6 * 90) * 7282 + 32768) >> 16);
    for (int x = 2; x < 20; x++) ASSERT_EQ(row[x], 90) << x << "," << y;
  }
  // Chroma has 6 rows, so rows 0 to 3 are written and row 4 is not.
  EXPECT_EQ(dst.row(1, 3)[4], 90);
  EXPECT_EQ(dst.row(1, 4)[4], 3);
  // A lone spike: the median and conservative smoothing remove it.
  src.row(0, 5)[7] = 250;
  for (auto fn : {image_filter_median3x3, image_filter_conservative_smooth}) {
    ASSERT_EQ(fn(&dst.image, &src.image), ERROR_SUCCESS);
    // Its window: rows 4..6, columns 6..8, centre (5, 7).
    EXPECT_EQ(dst.row(0, 4)[8], 90);
  }
  // A dip one column further on replaces the spike; it is seen first as a neighbour, then as the
  // centre.
  src.row(0, 5)[7] = 90;
  src.row(0, 5)[8] = 10;
  ASSERT_EQ(image_filter_conservative_smooth(&dst.image, &src.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 4)[8], 90);  // centre 90 within [10, 90]
  EXPECT_EQ(dst.row(0, 4)[9], 90);  // centre 10 raised to the others' minimum
}

TEST(ImageFilter, SobelEdgesAndBorders) {
  test_picture src(IMAGE_FORMAT_I420, 8, 6), dst(IMAGE_FORMAT_I420, 8, 6);
  src.fill(0);
  for (int y = 0; y < 6; y++)
    for (int x = 4; x < 8; x++) src.row(0, y)[x] = 50;
  dst.fill(1);
  ASSERT_EQ(image_filter_sobel(&dst.image, &src.image), ERROR_SUCCESS);
  // Only columns 3 and 4 have the step inside their window: 50 * (1 + 2 + 1) = 200.
  const uint8_t expected[] = {0, 0, 0, 200, 200, 0, 0, 0};
  for (int y = 1; y < 5; y++) EXPECT_EQ(0, memcmp(dst.row(0, y), expected, 8)) << y;
  EXPECT_EQ(dst.row(0, 0)[3], 0);
  EXPECT_EQ(dst.row(0, 5)[4], 0);
  EXPECT_EQ(dst.row(1, 2)[3], 128);
  EXPECT_EQ(dst.row(2, 0)[0], 128);
  // Above 255 only the low byte is kept.
  for (int y = 0; y < 6; y++)
    for (int x = 4; x < 8; x++) src.row(0, y)[x] = 100;
  ASSERT_EQ(image_filter_sobel(&dst.image, &src.image), ERROR_SUCCESS);
  // The sum is now 4 * 100 = 400, stored as 144.
  EXPECT_EQ(dst.row(0, 2)[3], 400 & 255);
}

TEST(ImageFilter, TemporalMedianDropsAFlash) {
  // The history belongs to the whole process, so pictures from an earlier use have to be dropped
  // first.
  image_filter_median_temporal_reset();
  test_picture frame(IMAGE_FORMAT_I420, 32, 16), dst(IMAGE_FORMAT_I420, 32, 16);
  frame.fill(60);
  dst.fill(5);
  // These two calls only fill the history; the destination keeps its 5.
  for (int call = 0; call < 2; call++) {
    ASSERT_EQ(image_filter_median_temporal(&dst.image, &frame.image), ERROR_SUCCESS);
    EXPECT_EQ(dst.samples(), std::vector<uint8_t>(dst.samples().size(), 5)) << call;
  }
  frame.row(0, 3)[3] = 255;  // bright in one frame only
  ASSERT_EQ(image_filter_median_temporal(&dst.image, &frame.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 3)[3], 60);
  EXPECT_EQ(dst.row(1, 0)[0], 5);  // chroma is not written
  frame.row(0, 3)[3] = 60;
  // The flash is now the newest stored picture, but 60, 255 and 60 still give 60.
  ASSERT_EQ(image_filter_median_temporal(&dst.image, &frame.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 3)[3], 60);
  // A step that lasts wins from the second frame on.
  frame.fill(200);
  // One 200 loses to two stored 60s; in the next call two of the three are 200.
  ASSERT_EQ(image_filter_median_temporal(&dst.image, &frame.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 0)[0], 60);
  ASSERT_EQ(image_filter_median_temporal(&dst.image, &frame.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 0)[0], 200);
}

TEST(ImageFilter, PicturesLargerThanTheStaticBlocksAreRefused) {
  // Each size breaks one limit only: 1922 columns, then 1090 rows.
  for (auto [w, h] : {std::pair{1922, 1080}, std::pair{1280, 1090}}) {
    test_picture src(IMAGE_FORMAT_I420, w, h), dst(IMAGE_FORMAT_I420, w, h);
    dst.fill(4);
    for (auto fn : {image_filter_gamma, image_filter_gamma_reverse, image_filter_gamma_both,
                    image_filter_median_temporal})
      EXPECT_EQ(fn(&dst.image, &src.image), ERROR_INVALID_ARGUMENT) << w;
    EXPECT_EQ(dst.row(0, h - 1)[w - 1], 4);
  }
  // Exactly the maximum size is still accepted.
  test_picture src(IMAGE_FORMAT_I420, 1920, 1088), dst(IMAGE_FORMAT_I420, 1920, 1088);
  EXPECT_EQ(image_filter_gamma_both(&dst.image, &src.image), ERROR_SUCCESS);
}

TEST(ImageFilter, GammaTables) {
  uint8_t f[256], b[256];
  image_filter_gamma_tables(1.0, f, b);
  // Gamma 1.0 must be the identity, which shows that rounding down does not lose a step.
  for (int i = 0; i < 256; i++) {
    ASSERT_EQ(f[i], i);
    ASSERT_EQ(b[i], i);
  }
  image_filter_gamma_tables(709.0, f, b);
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[4], 18);    // the linear part: 4.5 * 4
  EXPECT_EQ(f[128], 180); // 255 * (1.099 * (128/255)^0.45 - 0.099)
  EXPECT_EQ(f[255], 255);
  EXPECT_EQ(b[128], 55);  // 255 * (128/255)^2.2
  image_filter_gamma_tables(2.2, f, b);
  EXPECT_EQ(f[128], 186);  // 255 * (128/255)^(1/2.2)
  EXPECT_EQ(b[128], 55);
}

TEST(ImageFilter, GammaOnLumaOnlyAndThroughRgb) {
  test_picture src(IMAGE_FORMAT_I420, 16, 8), dst(IMAGE_FORMAT_I420, 16, 8);
  src.fill(128);
  src.row(0, 0)[0] = 0;
  // The option is read on each call, unlike the tables, which are built once. It is set back
  // below, as the rest of the test needs the RGB path.
  opt_gamma_luma_only = true;
  ASSERT_EQ(image_filter_gamma(&dst.image, &src.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 1)[1], 186);
  EXPECT_EQ(dst.row(0, 0)[0], 0);
  EXPECT_EQ(dst.row(1, 1)[1], 128);
  opt_gamma_luma_only = false;
  // Grey through RGB: every component 128 -> 186, back to luma 186, chroma 128.
  ASSERT_EQ(image_filter_gamma(&dst.image, &src.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.row(0, 1)[1], 186);
  EXPECT_EQ(dst.row(2, 1)[1], 128);
  ASSERT_EQ(image_filter_gamma_both(&dst.image, &src.image), ERROR_SUCCESS);
  // 128 -> 55 -> floor(255 * (55/255)^(1/2.2))
  EXPECT_EQ(dst.row(0, 1)[1], 126);
}

TEST(ImageFilter, SusanSmoothing) {
  test_picture src(IMAGE_FORMAT_I420, 16, 12), dst(IMAGE_FORMAT_I420, 16, 12);
  src.fill(80);
  // Equal samples weigh 100 each; with the centre's share removed, (64000 + 400) / 800 gives 80.
  ASSERT_EQ(image_filter_susan(&dst.image, &src.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.samples(), src.samples());
  // Noise close to its neighbours is pulled to them; a spike with no
  // similar neighbour becomes their median.
  src.row(0, 4)[4] = 84;
  src.row(0, 8)[8] = 250;
  ASSERT_EQ(image_filter_susan(&dst.image, &src.image), ERROR_SUCCESS);
  // A difference of 4 at threshold 20 weighs 96, so the eight neighbours give (61440 + 384) / 768
  // = 80.
  EXPECT_EQ(dst.row(0, 4)[4], 80);
  // A difference of 170 weighs 0 for all eight neighbours, which selects the median.
  EXPECT_EQ(dst.row(0, 8)[8], 80);
  EXPECT_EQ(dst.row(0, 8)[7], 80);
}

}  // namespace
