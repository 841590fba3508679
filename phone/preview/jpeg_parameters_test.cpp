// Which rows, columns and scales a decode uses: the crop types and the two
// reductions, crops in every orientation, and crops whose 32-bit sums would
// wrap.
#include <gtest/gtest.h>

#include <climits>

#include "phone/preview/jpeg_decode.h"
#include "phone/preview/preview.h"

namespace {

// Checks the decode parameters against tables worked out by hand, without opening a picture. Each
// row of the main table holds one call's arguments, the result it must return and the numbers it
// must fill in, and a single loop runs them all. Smaller tests cover the orientations that swap
// sides, the exact log texts, and the in-place crop_dimensions, whose expected sizes follow the
// same shape limits as the type-2 crop.
struct parameter_row {
  const char *name;
  uint32_t width, height, orientation, mode, size;
  jpeg_crop crop;
  error_code result;
  // The order matters when adding a row: the skips and the decoded size are given rows first, the
  // output and display sizes width first. All but the display pair follow the file's axes.
  int denominator, post, skip_rows, skip_columns, scanlines, samples, out_w, out_h, display_w, display_h;
};

TEST(JpegParameters, CropsAndReductions) {
  // The rect rows use one upright rectangle in a file with unequal sides, so a swapped axis or a
  // wrong mirror shows up as a different offset. The panorama keeps 300 of 1000 columns and skips
  // (1000-300)/2 = 350. The small fill crop is already under 300, so it is neither reduced nor
  // enlarged. In the wrapping width row, 1 + 0xFFFFFFFF would be 0 in 32 bits and seem to fit.
  const parameter_row rows[] = {
      // The width limit of three heights does not bite; 4000/8 = 500, 500/128 rounded up.
      {"landscape preview", 4000, 3000, 1, 1, 128, {2, 0, 0, 0, 0}, ERROR_SUCCESS, 8, 4, 0, 0, 375, 500, 125, 93, 4000, 3000},
      // Upright 3000 by 4000: its 3000 square, 500 columns skipped in the file.
      {"turned preview", 4000, 3000, 6, 1, 128, {2, 0, 0, 0, 0}, ERROR_SUCCESS, 8, 3, 0, 62, 375, 375, 125, 125, 3000, 3000},
      {"panorama", 1000, 100, 1, 0, 0, {2, 0, 0, 0, 0}, ERROR_SUCCESS, 1, 1, 0, 350, 100, 300, 300, 100, 300, 100},
      {"portrait", 100, 300, 0, 0, 0, {2, 0, 0, 0, 0}, ERROR_SUCCESS, 1, 1, 100, 0, 100, 100, 100, 100, 100, 100},
      {"fill 300 of 2400", 2400, 2400, 1, 2, 300, {3, 0, 0, 2400, 2400}, ERROR_SUCCESS, 4, 2, 0, 0, 600, 600, 300, 300, 2400, 2400},
      {"fill of a small crop", 1000, 1000, 1, 2, 300, {3, 10, 20, 200, 200}, ERROR_SUCCESS, 1, 1, 20, 10, 200, 200, 200, 200, 200, 200},
      {"mid-res", 4000, 3000, 1, 1, 512, {2, 0, 0, 0, 0}, ERROR_SUCCESS, 8, 1, 0, 0, 375, 500, 500, 375, 4000, 3000},
      {"centred square", 400, 200, 0, 0, 0, {1, 0, 0, 0, 0}, ERROR_SUCCESS, 1, 1, 0, 100, 200, 200, 200, 200, 200, 200},
      {"whole", 640, 480, 0, 0, 0, {0, 0, 0, 0, 0}, ERROR_SUCCESS, 1, 1, 0, 0, 480, 640, 640, 480, 640, 480},
      // Type-3 rectangles mapped from the upright picture into the file.
      {"rect 2", 100, 80, 2, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 5, 60, 20, 30, 30, 20, 30, 20},
      {"rect 3", 100, 80, 3, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 55, 60, 20, 30, 30, 20, 30, 20},
      {"rect 4", 100, 80, 4, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 55, 10, 20, 30, 30, 20, 30, 20},
      {"rect 5", 100, 80, 5, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 10, 5, 30, 20, 20, 30, 30, 20},
      {"rect 6", 100, 80, 6, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 40, 5, 30, 20, 20, 30, 30, 20},
      {"rect 7", 100, 80, 7, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 40, 75, 30, 20, 20, 30, 30, 20},
      {"rect 8", 100, 80, 8, 0, 0, {3, 10, 5, 30, 20}, ERROR_SUCCESS, 1, 1, 10, 75, 30, 20, 20, 30, 30, 20},
      // Out of the picture, and sums that would wrap in 32 bits.
      {"past the right", 100, 80, 1, 0, 0, {3, 80, 0, 30, 20}, ERROR_INVALID_ARGUMENT},
      {"wrapping width", 100, 80, 1, 0, 0, {3, 1, 0, 0xFFFFFFFFu, 20}, ERROR_INVALID_ARGUMENT},
      {"wrapping height", 100, 80, 1, 0, 0, {3, 0, 1, 20, 0xFFFFFFFFu}, ERROR_INVALID_ARGUMENT},
      {"negative x", 100, 80, 1, 0, 0, {3, static_cast<uint32_t>(-1), 0, 20, 20}, ERROR_INVALID_ARGUMENT},
      {"empty width", 100, 80, 1, 0, 0, {3, 0, 0, 0, 20}, ERROR_INVALID_ARGUMENT},
      {"at the last column", 100, 80, 1, 0, 0, {3, 99, 0, 1, 1}, ERROR_INVALID_ARGUMENT},
      // Flipped: the upright picture is 80 wide.
      {"flipped past the right", 100, 80, 6, 0, 0, {3, 0, 0, 81, 20}, ERROR_INVALID_ARGUMENT},
      {"no size to fit", 100, 80, 1, 1, 0, {0, 0, 0, 0, 0}, ERROR_INVALID_ARGUMENT},
  };
  for (const parameter_row &r : rows) {
    SCOPED_TRACE(r.name);
    jpeg_parse_parameters p{};
    // An assertion, so the first row with a wrong result ends the test; the trace gives its name.
    ASSERT_EQ(jpeg_generate_parse_parameters(r.width, r.height, r.orientation, r.mode, r.size, &p, &r.crop), r.result);
    // Refused rows leave out the expected numbers, which are then zero and mean nothing.
    if (r.result != ERROR_SUCCESS) continue;
    EXPECT_EQ(p.scale_denominator, r.denominator);
    EXPECT_EQ(p.post_idct_scale, r.post);
    EXPECT_EQ(p.skip_scanlines, r.skip_rows);
    EXPECT_EQ(p.skip_samples_left, r.skip_columns);
    EXPECT_EQ(p.scanlines, r.scanlines);
    EXPECT_EQ(p.samples_per_scanline, r.samples);
    EXPECT_EQ(p.output_width, r.out_w);
    EXPECT_EQ(p.output_height, r.out_h);
    EXPECT_EQ(p.display_width, r.display_w);
    EXPECT_EQ(p.display_height, r.display_h);
  }
}

TEST(JpegParameters, OrientationsThatSwapSides) {
  // Runs one past each end of the valid 1 to 8, so that 0, for no orientation, and 9 must count as
  // unturned.
  for (uint32_t o = 0; o <= 9; o++) EXPECT_EQ(jpeg_exif_flips_dimensions(o), o >= 5 && o <= 8) << o;
}

TEST(JpegParameters, Summaries) {
  char text[400];
  // The nines must not appear in the text, since only a type-3 crop prints its rectangle.
  const jpeg_crop rect{3, 1, 2, 3, 4}, whole{2, 9, 9, 9, 9};
  jpeg_summarise_crop(text, sizeof text, &rect);
  EXPECT_STREQ(text, "jpeg_crop(type=3, x=1, y=2, w=3, h=4)");
  jpeg_summarise_crop(text, sizeof text, &whole);
  EXPECT_STREQ(text, "jpeg_crop(type=2)");
  // Filled by position, so this depends on the order of the struct's fields: the 3 is
  // post_idct_scale, declared after the scanlines and samples but printed before them. The printed
  // values all differ, so two swapped arguments would be noticed. The two zeros are the display
  // sizes, which the text leaves out.
  const jpeg_parse_parameters p{1, 2, 8, 4, 5, 3, 0, 0, 6, 7};
  jpeg_summarise_parse_parameters(text, sizeof text, &p);
  EXPECT_STREQ(text,
               "jpeg_parse_parameters(skip_scanlines=1, skip_samples_left=2, scale_denominator=8, post_idct_scale=3, "
               "scanlines=4, samples_per_scanline=5, output_width=6, output_height=7)");
}

TEST(JpegParameters, CropDimensions) {
  // Each row is the width and height passed in, then those expected back. A wide picture is cut to
  // three heights, a portrait to a square, and 200 by 100 is within the limit and stays. An empty
  // picture stays empty, and the largest 32-bit width with a height of 1 comes down to 3.
  const int64_t rows[][4] = {{1000, 100, 300, 100}, {100, 300, 100, 100}, {200, 100, 200, 100}, {0, 0, 0, 0},
                             {INT32_MAX, 1, 3, 1}};
  for (const auto &r : rows) {
    int64_t w = r[0], h = r[1];
    // Overwrites both variables, so the messages below print the sizes from the row.
    crop_dimensions(&w, &h);
    EXPECT_EQ(w, r[2]) << r[0] << "x" << r[1];
    EXPECT_EQ(h, r[3]) << r[0] << "x" << r[1];
  }
}

}  // namespace
