/*
 * Checks the image library through its public calls: name lookup, plane layout, sanity checks,
 * copying, filling, blending, cropped views and aspect correction. A picture is usually built by
 * owned_image, which asks the library how many bytes the layout needs, allocates them and then has
 * the library lay its planes over that memory. Tests then alter single fields or bytes and compare
 * return codes, plane pointers and pixels, and where the reason for a refusal matters, the logged
 * text held by log_capture. Each test sets up its own data, so none depends on another having run.
 */
#include "base/image/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// The planes of image point into buffer. Resizing buffer, or copying the struct, would leave image
// pointing at memory that the object does not own.
struct owned_image {
  std::vector<uint8_t> buffer;
  image_t image{};
  owned_image(uint32_t format, int width, int height, int p0, int p1 = 0) {
    const int pitches[2] = {p0, p1};
    // The 4 is the plane alignment, which can add up to 3 bytes of slack, and the 2 is the number
    // of pitches passed. Sizing must come first because the make call needs the final address and
    // length.
    buffer.resize(static_cast<size_t>(image_expected_size_helper(format, width, height, 4, 2, pitches)));
    image_make_helper(&image, format, width, height, buffer.data(), static_cast<int>(buffer.size()), 2,
                      pitches);
  }
  void randomise(uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a failing comparison can be repeated.
    std::mt19937 rng(seed);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
  }
};

// Parsing accepts more spellings than printing produces, such as yuv420sp for NV12, so the two
// directions are checked separately. BGRA has a value but no name either way: it parses as unknown
// and prints as Invalid.
TEST(ImageNames, TablesAndAliases) {
  struct {
    const char *text;
    uint32_t format;
  } parse[] = {
      {"yuv420sp", IMAGE_FORMAT_NV12}, {"RGB planar", IMAGE_FORMAT_RGB_PLANAR},
      {"BGRA", IMAGE_FORMAT_UNKNOWN}, {"i420", IMAGE_FORMAT_I420},
      {"YUV packed (full range)", IMAGE_FORMAT_YUV_PACKED_FULL_RANGE},
      {"yuv420a", IMAGE_FORMAT_I420A}, {"", IMAGE_FORMAT_UNKNOWN},
  };
  for (const auto &c : parse) EXPECT_EQ(image_format_from_string(c.text), c.format) << c.text;
  EXPECT_STREQ(image_format_to_string(IMAGE_FORMAT_BGRA), "Invalid");
  EXPECT_STREQ(image_format_to_string(23), "Invalid");
  EXPECT_STREQ(image_format_to_string(IMAGE_FORMAT_RGBA_PLANAR), "RGBAP");
  EXPECT_STREQ(image_format_to_enum_name(IMAGE_FORMAT_YV12), "IMAGE_FORMAT_YV12");
  EXPECT_STREQ(image_format_to_enum_name(24), "IMAGE_FORMAT_UNKNOWN");
  // Every display name parses back to its value, except the unnamed one.
  for (uint32_t f = 0; f <= IMAGE_FORMAT_YV12; f++) {
    if (f == IMAGE_FORMAT_BGRA) continue;
    EXPECT_EQ(image_format_from_string(image_format_to_string(f)), f);
  }
}

// Sizes are written as slack plus planes. I420 at 640x480 with pitches 640 and 320 is 3 + 640*480
// + 2*320*240 = 460803, while packed RGB is just 1920*480 = 921600 with no slack. For JPEG the
// first pitch is the byte length, so its zero width and height do not matter.
TEST(ImageMake, ExpectedSizesAndPlanes) {
  struct {
    uint32_t format;
    int w, h, p0, p1;
    int size;
    int planes;
  } cases[] = {
      {IMAGE_FORMAT_I420, 640, 480, 640, 320, 460803, 3},
      {IMAGE_FORMAT_RGB, 640, 480, 1920, 0, 921600, 1},
      {IMAGE_FORMAT_NV12, 16, 16, 16, 16, 3 + 256 + 128, 2},
      {IMAGE_FORMAT_YUV422, 16, 16, 16, 8, 3 + 256 + 128 + 128, 3},
      {IMAGE_FORMAT_I420A, 16, 16, 16, 8, 3 + 256 + 64 + 64 + 256, 4},
      {IMAGE_FORMAT_RGBA_PLANAR, 16, 16, 16, 0, 3 + 4 * 256, 4},
      {IMAGE_FORMAT_JPEG, 0, 0, 1234, 0, 1234, 1},
      {IMAGE_FORMAT_PIXMAP, 10, 10, 10, 0, 100, 1},
      {IMAGE_FORMAT_BLANK, 10, 10, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    const int pitches[2] = {c.p0, c.p1};
    EXPECT_EQ(image_expected_size_helper(c.format, c.w, c.h, 4, 2, pitches), c.size) << c.format;
    EXPECT_EQ(image_format_num_planes(c.format), c.planes) << c.format;
  }
}

TEST(ImageMake, AlignsPlanesAndKeepsOrDetachesBuffer) {
  alignas(16) static uint8_t buffer[2048];
  image_t image{};
  const int pitches[2] = {16, 8};
  // The buffer is 16-byte aligned, so buffer + 2 is off by two and plane 0 moves up to buffer + 4.
  // The size then counts the 2 bytes really skipped, not the worst case of 3.
  image_make_helper(&image, IMAGE_FORMAT_I420, 16, 16, buffer + 2, 2000, 2, pitches);
  EXPECT_EQ(image.plane[0], buffer + 4);
  EXPECT_EQ(image.plane[1], buffer + 4 + 256);
  EXPECT_EQ(image.plane[2], buffer + 4 + 256 + 64);
  EXPECT_EQ(image.size_bytes, 2 + 256 + 128);
  EXPECT_EQ(image_sane(&image, 0), 0);

  // Set to a nonzero value so that the next make call can be seen to reset it.
  image.aspect_width = 5;
  // A null buffer with size 0 means "lay out again in the memory already attached": raw and its
  // size survive from the first call.
  image_make_helper(&image, IMAGE_FORMAT_RGB, 8, 8, nullptr, 0, 1, pitches);
  EXPECT_EQ(image.raw, buffer + 2);
  EXPECT_EQ(image.raw_size, 2000);
  EXPECT_EQ(image.aspect_width, 0);

  // The same null buffer has the opposite effect for this external format, which lets go of the
  // attached memory.
  image_make_helper(&image, IMAGE_FORMAT_EXTERNAL_25, 8, 8, nullptr, 0, 0, nullptr);
  EXPECT_EQ(image.raw, nullptr);
  EXPECT_EQ(image.raw_size, 0);
}

TEST(ImageMake, MissingPitchesWarnAndReadAsZero) {
  log_capture logs(DEBUG_LEVEL_WARNING);
  uint8_t buffer[64];
  image_t image{};
  // I420 needs two pitches, luma and chroma, and only one is supplied. The second must not be read
  // from beyond this variable.
  const int one = 8;
  image_make_helper(&image, IMAGE_FORMAT_I420, 8, 8, buffer, 64, 1, &one);
  EXPECT_TRUE(logs.has("Not enough args provided (1 of 2 provided for format 3)."));
  EXPECT_EQ(image.pitch[1], 0);
  // Eight rows of pitch 8 need 64 bytes but only 10 are offered, so the layout runs past the end
  // and is reported.
  image_make_helper(&image, IMAGE_FORMAT_RGB, 8, 8, buffer, 10, 1, &one);
  EXPECT_TRUE(logs.has("Image overflow:"));
}

TEST(ImageSane, Rules) {
  // This is the largest size allowed, so one more pixel of width is enough to break the range
  // rule.
  owned_image good(IMAGE_FORMAT_I420, 4096, 2160, 4096, 2048);
  EXPECT_EQ(image_sane(&good.image, 0), 0);
  // Each entry spoils one thing in a valid picture and names part of the message expected for it.
  // The crop entry, for example, removes 2049 + 2049 = 4098 columns from a width of 4096.
  struct {
    const char *what;
    void (*spoil)(image_t *);
    const char *message;
  } cases[] = {
      {"wide", [](image_t *i) { i->width = 4097; }, "width 4097 not in range [8,4096]."},
      {"short", [](image_t *i) { i->height = 7; }, "height 7 not in range [8,2160]."},
      {"aspect", [](image_t *i) { i->aspect_width = 3; }, "aspect 3x0 has exactly one nonzero."},
      {"crop", [](image_t *i) { i->crop_left = i->crop_right = 2049; }, "horizontal crop"},
      {"format", [](image_t *i) { i->format = IMAGE_FORMAT_UYVY; }, "unknown format 2."},
      {"raw", [](image_t *i) { i->raw_size = i->size_bytes - 1; }, "less than size"},
      {"pitch", [](image_t *i) { i->pitch[1] = 16385; }, "pitch[1] 16385 not in range"},
      {"null", [](image_t *i) { i->plane[2] = nullptr; }, "plane[2] null."},
      {"extra", [](image_t *i) { i->pitch[3] = 4; }, "pitch[3] 4 out of range but nonzero."},
      {"overlap", [](image_t *i) { i->plane[1] = i->plane[0] + 100; }, "planes 0 and 1 overlap"},
  };
  for (const auto &c : cases) {
    // A new capture for each case keeps a message from an earlier case from satisfying this one.
    log_capture logs(DEBUG_LEVEL_WARNING);
    // Only the descriptor is copied; the planes still lie in good's buffer, which the spoilers
    // leave alone.
    image_t image = good.image;
    c.spoil(&image);
    EXPECT_EQ(image_sane(&image, 0), 1) << c.what;
    EXPECT_TRUE(logs.has(c.message)) << c.what;
  }
  // The second argument decides whether an empty picture is acceptable. A null pointer fails even
  // when it is.
  image_t blank{};
  EXPECT_EQ(image_sane(&blank, 1), 0);
  EXPECT_EQ(image_sane(&blank, 0), 1);
  EXPECT_EQ(image_sane(nullptr, 1), 1);

  // A JPEG's length is no pitch; a bottom-up picture with disjoint planes passes.
  owned_image jpeg(IMAGE_FORMAT_JPEG, 64, 64, 100000);
  EXPECT_EQ(image_sane(&jpeg.image, 0), 0);
  owned_image flipped(IMAGE_FORMAT_I420, 64, 64, 64, 32);
  for (int i = 0; i < 3; i++) {
    int rows = i == 0 ? 64 : 32;
    // The plane must move to its last row before the pitch changes sign, since the step uses the
    // positive pitch. For luma that is 63*64 = 4032 bytes forward, after which rows run upwards at
    // -64.
    flipped.image.plane[i] += (rows - 1) * flipped.image.pitch[i];
    flipped.image.pitch[i] = -flipped.image.pitch[i];
  }
  EXPECT_EQ(image_sane(&flipped.image, 0), 0);
}

TEST(ImageOps, CopyTable) {
  // Different pitches for the same picture size force a copy row by row; one block copy would
  // shift every row after the first.
  owned_image a(IMAGE_FORMAT_I420, 32, 16, 48, 24), b(IMAGE_FORMAT_I420, 32, 16, 32, 16);
  a.randomise(1);
  a.image.aspect_width = 64;
  a.image.aspect_height = 16;
  a.image.crop_bottom = 2;
  ASSERT_EQ(image_copy(&b.image, &a.image), ERROR_SUCCESS);
  // Only the 32 visible bytes of a row are compared, as the other 16 of the source's 48 are
  // padding.
  for (int y = 0; y < 16; y++)
    EXPECT_EQ(memcmp(b.image.plane[0] + y * 32, a.image.plane[0] + y * 48, 32), 0);
  for (int y = 0; y < 8; y++)
    EXPECT_EQ(memcmp(b.image.plane[2] + y * 16, a.image.plane[2] + y * 24, 16), 0);
  EXPECT_EQ(b.image.aspect_width, 64);
  EXPECT_EQ(b.image.crop_bottom, 2);

  // I420 has no alpha to give, so copying it into I420A replaces the colour planes and leaves the
  // alpha plane as it was.
  owned_image alpha(IMAGE_FORMAT_I420A, 32, 16, 32, 16);
  memset(alpha.image.plane[3], 77, 32 * 16);
  ASSERT_EQ(image_copy(&alpha.image, &a.image), ERROR_SUCCESS);
  EXPECT_EQ(alpha.image.plane[3][0], 77);
  EXPECT_EQ(alpha.image.plane[0][5], a.image.plane[0][5]);

  // Two identical UYVY layouts are still refused, so it is the format and not a mismatch that is
  // rejected.
  owned_image u1(IMAGE_FORMAT_UYVY, 16, 16, 32), u2(IMAGE_FORMAT_UYVY, 16, 16, 32);
  EXPECT_EQ(image_copy(&u1.image, &u2.image), ERROR_INVALID_ARGUMENT);
  owned_image small(IMAGE_FORMAT_I420, 16, 16, 16, 8);
  EXPECT_EQ(image_copy(&small.image, &a.image), ERROR_INVALID_ARGUMENT);

  // A JPEG destination longer than its source is refused, not over-read.
  owned_image j1(IMAGE_FORMAT_JPEG, 1, 1, 10), j2(IMAGE_FORMAT_JPEG, 1, 1, 20);
  EXPECT_EQ(image_copy(&j2.image, &j1.image), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(image_copy(&j1.image, &j2.image), ERROR_SUCCESS);
}

TEST(ImageOps, BlankFillAndDiff) {
  owned_image rgb(IMAGE_FORMAT_RGB, 8, 8, 24);
  // A known value everywhere lets the test see that a refused blank has written nothing.
  std::fill(rgb.buffer.begin(), rgb.buffer.end(), 9);
  EXPECT_EQ(image_blank(&rgb.image), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rgb.image.plane[0][0], 9);

  owned_image yuyv(IMAGE_FORMAT_YUYV, 8, 8, 16);
  ASSERT_EQ(image_blank(&yuyv.image), ERROR_SUCCESS);
  // The 128 bytes are 8 rows of pitch 16. Luma and chroma bytes alike become 128.
  for (int i = 0; i < 128; i++) ASSERT_EQ(yuyv.image.plane[0][i], 128);

  owned_image yuv(IMAGE_FORMAT_I420A, 8, 8, 8, 4);
  ASSERT_EQ(image_fill(&yuv.image, 1, 2, 3, 4), ERROR_SUCCESS);
  // Index 63 is the last byte of an 8x8 plane and 15 the last of a 4x4 chroma plane, so a fill
  // that stops early is caught.
  EXPECT_EQ(yuv.image.plane[0][63], 1);
  EXPECT_EQ(yuv.image.plane[1][15], 2);
  EXPECT_EQ(yuv.image.plane[2][0], 3);
  EXPECT_EQ(yuv.image.plane[3][63], 4);

  owned_image a(IMAGE_FORMAT_I420, 16, 16, 16, 8), b(IMAGE_FORMAT_I420, 16, 16, 16, 8),
      d(IMAGE_FORMAT_I420, 16, 16, 16, 8);
  a.randomise(3);
  ASSERT_EQ(image_copy(&b.image, &a.image), ERROR_SUCCESS);
  ASSERT_EQ(image_diff(&d.image, &a.image, &b.image), ERROR_SUCCESS);
  // Equal inputs give 127, the middle of the byte range, which leaves room for differences of
  // either sign.
  EXPECT_EQ(d.image.plane[0][0], 127);
  EXPECT_EQ(d.image.plane[2][63], 127);
  EXPECT_EQ(image_diff(&d.image, &a.image, &rgb.image), ERROR_INVALID_ARGUMENT);
}

TEST(ImageOps, AlphaBlend) {
  owned_image dst(IMAGE_FORMAT_I420, 8, 8, 8, 4), src(IMAGE_FORMAT_I420A, 8, 8, 8, 4);
  ASSERT_EQ(image_fill(&dst.image, 100, 100, 100), ERROR_SUCCESS);
  ASSERT_EQ(image_fill(&src.image, 200, 200, 50, 255), ERROR_SUCCESS);
  // Just the second luma pixel becomes transparent. The chroma sample covering it still takes the
  // source value in full, so it does not average the alphas of its block.
  src.image.plane[3][1] = 0;
  ASSERT_EQ(image_copy_alpha(&dst.image, &src.image), ERROR_SUCCESS);
  EXPECT_EQ(dst.image.plane[0][0], 200);  // opaque: k = 256
  EXPECT_EQ(dst.image.plane[0][1], 100);  // transparent
  EXPECT_EQ(dst.image.plane[1][0], 200);
  EXPECT_EQ(dst.image.plane[2][0], 50);
  EXPECT_EQ(image_copy_alpha(&src.image, &dst.image), ERROR_INVALID_ARGUMENT);
}

TEST(ImageOps, ViewsAndCrop) {
  owned_image src(IMAGE_FORMAT_I420, 64, 32, 64, 32);
  image_t view{};
  // The odd offset shows the rounding: luma starts at 5*64 + 3, while chroma halves both terms
  // downwards to row 2, column 1.
  ASSERT_EQ(image_offset(&view, &src.image, 3, 5, 16, 8), ERROR_SUCCESS);
  EXPECT_EQ(view.plane[0], src.image.plane[0] + 5 * 64 + 3);
  EXPECT_EQ(view.plane[1], src.image.plane[1] + 2 * 32 + 1);
  // A view does not own memory, so raw is null, yet raw_size still tells how many bytes remain
  // from its first luma byte to the end of the source buffer.
  EXPECT_EQ(view.raw, nullptr);
  EXPECT_EQ(view.raw_size, static_cast<int>(src.image.raw + src.image.raw_size - view.plane[0]));
  EXPECT_EQ(image_sane(&view, 0), 0);

  // A crop wider than the picture (a peer's stream) makes no view.
  image_t cropped{};
  // 60 + 10 = 70 columns are cropped from a width of 64, which would leave a negative width.
  src.image.crop_left = 60;
  src.image.crop_right = 10;
  EXPECT_EQ(image_normalise_frame_crop_offsets(&cropped, &src.image), ERROR_INVALID_ARGUMENT);
  src.image.crop_left = 8;
  src.image.crop_right = 8;
  src.image.crop_bottom = 2;
  src.image.aspect_width = 64;
  src.image.aspect_height = 32;
  ASSERT_EQ(image_normalise_frame_crop_offsets(&cropped, &src.image), ERROR_SUCCESS);
  // 64 - 8 - 8 = 48 columns and 32 - 2 = 30 rows remain. The aspect terms are carried over without
  // being scaled by the crop.
  EXPECT_EQ(cropped.width, 48);
  EXPECT_EQ(cropped.height, 30);
  EXPECT_EQ(cropped.aspect_width, 64);
  EXPECT_FALSE(image_has_normal_frame_crop_offsets(&src.image));
  EXPECT_TRUE(image_has_normal_frame_crop_offsets(&cropped));
  EXPECT_EQ(image_offset(&view, &src.image, -1, 0, 8, 8), ERROR_INVALID_ARGUMENT);
}

TEST(ImageAspect, NormalisationCases) {
  owned_image src(IMAGE_FORMAT_I420, 32, 16, 32, 16);
  src.randomise(5);
  std::vector<uint8_t> out(100000);
  image_t dst{};
  // The destination brings storage only; its width and height are filled in by the normalisation.
  dst.raw = out.data();
  dst.raw_size = static_cast<int>(out.size());

  // The picture is 32x16, or 2:1, but is to be shown at 64:16, or 4:1. Doubling the width to 64
  // corrects this with the height unchanged.
  src.image.aspect_width = 64;
  src.image.aspect_height = 16;
  EXPECT_FALSE(image_has_normal_sample_aspect_ratio(&src.image));
  ASSERT_EQ(image_normalise_sample_aspect_ratio(&dst, &src.image, 100000), 0);
  EXPECT_EQ(dst.width, 64);
  EXPECT_EQ(dst.height, 16);

  // Ratios that do not divide: the first candidate already too big.
  src.image.aspect_width = 32 * 3 + 1;
  src.image.aspect_height = 16 * 2 + 1;
  log_capture logs(DEBUG_LEVEL_WARNING);
  // The source alone has 32*16 = 512 pixels, so no enlarged size can fit a limit of 10. The same
  // ratio succeeds below once the limit is raised.
  EXPECT_EQ(image_normalise_sample_aspect_ratio(&dst, &src.image, 10), 1);
  EXPECT_TRUE(logs.has("Destination of sample aspect ratio normalisation too small(max pixels=10"));
  EXPECT_EQ(image_normalise_sample_aspect_ratio(&dst, &src.image, 100000), 0);
  EXPECT_GT(dst.width, 32);

  // A zero aspect term from a peer: shown as it is, no division.
  src.image.aspect_width = 64;
  src.image.aspect_height = 0;
  EXPECT_EQ(image_normalise_sample_aspect_ratio(&dst, &src.image, 100000), 1);
  // With width and height both zero there is no ratio to compute: the query answers "normal",
  // while the conversion itself is refused.
  image_t sizeless{};
  sizeless.aspect_width = 4;
  sizeless.aspect_height = 3;
  EXPECT_TRUE(image_has_normal_sample_aspect_ratio(&sizeless));
  EXPECT_EQ(image_normalise_sample_aspect_ratio(&dst, &sizeless, 100000), 1);
}

// One call is tried with a planar format it accepts, the other with packed RGB, which it turns
// down.
TEST(ImageOps, CacheCalls) {
  owned_image i420(IMAGE_FORMAT_I420, 8, 8, 8, 4), rgb(IMAGE_FORMAT_RGB, 8, 8, 24);
  EXPECT_EQ(image_cache_flush(&i420.image), ERROR_SUCCESS);
  EXPECT_EQ(image_cache_invalidate(&rgb.image), ERROR_INVALID_ARGUMENT);
}

}  // namespace
