// The small preview, its expansion, the mid-resolution JPEG and the avatar
// JPEGs of photos made by the JPEG tools, read back by Pillow; the
// preview's coded units decoded by ffmpeg to the same picture as our
// decoder; and previews whose header or units do not hold together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "phone/preview/image_helpers.h"
#include "phone/preview/jpeg_decode.h"
#include "phone/preview/preview.h"
#include "tests/support/h264/h264_codec_decode.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs generate_preview once, copies the result into bytes and frees the original. r.preview is
// therefore dangling afterwards, and tests read bytes instead.
struct made_preview {
  preview_result r{};
  error_code err = ERROR_UNKNOWN;
  std::vector<uint8_t> bytes;
  explicit made_preview(const std::string &path) {
    err = generate_preview(path.c_str(), &r);
    if (r.preview) bytes.assign(r.preview, r.preview + r.length);
    free(r.preview);
  }
};

// The units of a preview, each behind a start code.
std::vector<uint8_t> annexb_of(const std::vector<uint8_t> &preview) {
  std::vector<uint8_t> out;
  // Walks the units without bounds checks, so it suits only previews that generate_preview has
  // just made. A length prefix becomes the four-byte start code that an H.264 byte stream uses
  // between units.
  for (size_t at = 4; at < preview.size();) {
    size_t n = preview[at++];
    if (n >= 128) n = (n - 0x80) << 8 | preview[at++];
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), preview.begin() + static_cast<long>(at), preview.begin() + static_cast<long>(at + n));
    at += n;
  }
  return out;
}

TEST(Preview, PhotoToPreviewToExpandedJpeg) {
  temp_dir dir("qz_preview_");
  const std::string photo = jpeg_photo_make(dir.path, "photo", 4000, 3000);
  ASSERT_FALSE(photo.empty()) << "cjpeg";
  made_preview p(photo);
  ASSERT_EQ(p.err, ERROR_SUCCESS);
  // Four bytes of header and at least one byte of units, which also makes the indexing below
  // valid.
  ASSERT_GE(p.bytes.size(), 5u);
  EXPECT_LT(p.bytes.size(), 1024u);
  EXPECT_EQ(p.bytes[0], 0);
  // The photo is reduced by 32: 4000 / 32 is 125, and 3000 / 32 is 93.75, cut to 93.
  EXPECT_EQ(p.bytes[1], 1);
  EXPECT_EQ(p.bytes[2], 125);
  EXPECT_EQ(p.bytes[3], 93);
  EXPECT_EQ(p.r.display_width, 4000);
  EXPECT_EQ(p.r.display_height, 3000);
  EXPECT_EQ(p.r.crop_width, 4000);
  EXPECT_EQ(p.r.crop_height, 3000);
  EXPECT_EQ(p.r.preview_width, 125);
  EXPECT_EQ(p.r.preview_height, 93);
  EXPECT_EQ(p.r.exif_orientation, 0u);

  const std::string expanded = dir.path + "/expanded.jpg";
  ASSERT_EQ(expand_preview(expanded.c_str(), p.bytes.data(), p.bytes.size()), ERROR_SUCCESS);
  jpeg_photo_readback e = jpeg_photo_read(expanded);
  ASSERT_TRUE(e.ok) << "Pillow";
  // Four times the header's 125 by 93, not four times the coded 128 by 96.
  EXPECT_EQ(e.width, 500);
  EXPECT_EQ(e.height, 372);
  // Blurred and small, the quarters keep their colours.
  for (int q = 0; q < 4; q++)
    for (int c = 0; c < 3; c++) EXPECT_NEAR(e.quarters[q][c], jpeg_photo_quarters[q][c], 48) << q << " " << c;

  const std::string mid = dir.path + "/mid.jpg";
  ASSERT_EQ(shrink_jpeg(photo.c_str(), mid.c_str()), ERROR_SUCCESS);
  jpeg_photo_readback m = jpeg_photo_read(mid);
  ASSERT_TRUE(m.ok);
  // Reduced by 8, the result is within 512 without further scaling.
  EXPECT_EQ(m.width, 500);
  EXPECT_EQ(m.height, 375);
  EXPECT_EQ(m.mode, "RGB");
}

// ffmpeg decodes the preview's units, given start codes, to the picture
// our decoder makes of them.
TEST(Preview, FfmpegDecodesTheUnitsToOurPicture) {
  temp_dir dir("qz_preview_");
  const std::string photo = jpeg_photo_make(dir.path, "photo", 1600, 1200);
  ASSERT_FALSE(photo.empty());
  made_preview p(photo);
  ASSERT_EQ(p.err, ERROR_SUCCESS);
  const std::vector<uint8_t> annexb = annexb_of(p.bytes);
  const std::string stream = dir.path + "/preview.h264";
  std::ofstream(stream, std::ios::binary)
      .write(reinterpret_cast<const char *>(annexb.data()), static_cast<std::streamsize>(annexb.size()));
  // The units describe the picture the encoder saw, so the header's 100 by 75 has to be rounded to
  // 112 by 80 before the frames can be compared.
  const int w16 = round_up_16(p.bytes[2]), h16 = round_up_16(p.bytes[3]);
  const h264_frames peer = h264_ffmpeg_frames(stream, dir.path + "/preview.yuv", w16, h16);
  const h264_codec_decode_result ours = h264_decode_with_codec(annexb, VIDEO_CODEC_H264);
  // Both counts are asserted so that frames[0] exists in each result when the pictures are
  // compared.
  ASSERT_EQ(peer.frames.size(), 1u) << "ffmpeg";
  ASSERT_EQ(ours.frames.frames.size(), 1u);
  EXPECT_EQ(ours.frames.width, w16);
  EXPECT_EQ(ours.frames.height, h16);
  EXPECT_TRUE(peer.frames[0] == ours.frames.frames[0]);
}

TEST(Preview, OrientationSizeAndDetail) {
  temp_dir dir("qz_preview_");
  // Stored as a portrait, shown as a landscape.
  const std::string turned = jpeg_photo_make(dir.path, "turned", 1200, 2000, {.orientation = 6});
  const std::string tiny = jpeg_photo_make(dir.path, "tiny", 16, 16);
  // Blurred and coded at 128 by 128, this one needs the coarsest quantiser.
  const std::string detailed = jpeg_photo_make(dir.path, "detailed", 1024, 1024, {.noise = 56, .quality = 100});
  ASSERT_FALSE(turned.empty() || tiny.empty() || detailed.empty());
  made_preview t(turned);
  ASSERT_EQ(t.err, ERROR_SUCCESS);
  // The header describes the upright picture: 2000 by 1200 reduced by 16 is 125 by 75.
  EXPECT_EQ(t.bytes[2], 125);
  EXPECT_EQ(t.bytes[3], 75);
  EXPECT_EQ(t.r.display_width, 2000);
  EXPECT_EQ(t.r.display_height, 1200);
  EXPECT_EQ(t.r.crop_width, 1200);
  EXPECT_EQ(t.r.crop_height, 2000);
  EXPECT_EQ(t.r.exif_orientation, 6u);
  // A photo this small gets an error of its own and not an enlarged preview.
  EXPECT_EQ(made_preview(tiny).err, ERROR_NOT_SUPPORTED);
  made_preview d(detailed);
  ASSERT_EQ(d.err, ERROR_SUCCESS);
  // The lower bound shows that the picture really comes close to the limit, so the upper bound
  // below is not met trivially.
  EXPECT_GT(d.bytes.size(), 900u);
  EXPECT_LT(d.bytes.size(), 1024u);
  EXPECT_EQ(d.bytes[2], 128);
  EXPECT_EQ(d.bytes[3], 128);
  // The decoder's error reaches the caller unchanged.
  EXPECT_EQ(made_preview(dir.path + "/none.jpg").err, ERROR_FILE_NOT_FOUND);
}

TEST(Preview, ExpandRefusesWhatDoesNotHoldTogether) {
  temp_dir dir("qz_preview_");
  const std::string photo = jpeg_photo_make(dir.path, "photo", 1600, 1200);
  ASSERT_FALSE(photo.empty());
  made_preview p(photo);
  ASSERT_EQ(p.err, ERROR_SUCCESS);
  // 100 by 75, coded as 112 by 80.
  ASSERT_EQ(p.bytes[2], 100);
  ASSERT_EQ(p.bytes[3], 75);
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> b = p.bytes;
    b[at] = value;
    return b;
  };
  std::vector<uint8_t> past_end = p.bytes;
  // After the cut to 40 bytes only 35 follow the prefix, so the claimed 127 run past the end.
  past_end[4] = 0x7F;  // the first unit claims 127 bytes
  past_end.resize(40);
  std::vector<uint8_t> cut_prefix = p.bytes;
  cut_prefix.resize(5);
  // 0x81 announces a second length byte, but the data ends at five bytes.
  cut_prefix[4] = 0x81;
  // The framing is valid here: a prefix of 6 and exactly six bytes. The unit starts as an H.264
  // slice but no parameter sets come before it, so the failure shows only when no picture is
  // decoded.
  std::vector<uint8_t> garbage{0, 1, 16, 16, 6, 0x65, 1, 2, 3, 4, 5};
  struct row {
    const char *name;
    std::vector<uint8_t> bytes;
    error_code result;
  } rows[] = {
      {"empty", {}, ERROR_END_OF_FILE},
      {"one byte", {0}, ERROR_END_OF_FILE},
      {"old form", with(1, 0), ERROR_VERSION_MISMATCH},
      {"version 2", with(1, 2), ERROR_VERSION_MISMATCH},
      {"three bytes", {0, 1, 5}, ERROR_END_OF_FILE},
      {"header only", {0, 1, 125, 93}, ERROR_UNKNOWN},
      {"as wide as decoded", with(2, 112), ERROR_SUCCESS},
      {"wider than decoded", with(2, 113), ERROR_UNKNOWN},
      {"taller than decoded", with(3, 81), ERROR_UNKNOWN},
      {"zero width", with(2, 0), ERROR_UNKNOWN},
      {"over 128", with(3, 200), ERROR_UNKNOWN},
      {"unit past the end", past_end, ERROR_UNKNOWN},
      {"prefix cut off", cut_prefix, ERROR_UNKNOWN},
      {"no picture", garbage, ERROR_UNKNOWN},
      {"as made", p.bytes, ERROR_SUCCESS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string target = dir.path + "/out.jpg";
    // Removed before each row, so a file written by an earlier row cannot pass for this one's.
    remove(target.c_str());
    EXPECT_EQ(expand_preview(target.c_str(), r.bytes.data(), r.bytes.size()), r.result);
    if (r.result != ERROR_SUCCESS) continue;
    jpeg_photo_readback e = jpeg_photo_read(target);
    ASSERT_TRUE(e.ok);
    // The size follows the header even where it was altered: the row with a width of 112 gives 448
    // pixels.
    EXPECT_EQ(e.width, 4 * r.bytes[2]);
    EXPECT_EQ(e.height, 4 * r.bytes[3]);
  }
}

TEST(Preview, AvatarsOfACrop) {
  temp_dir dir("qz_preview_");
  const std::string photo = jpeg_photo_make(dir.path, "photo", 4000, 3000);
  ASSERT_FALSE(photo.empty());
  // side is the expected width and height of the JPEG and is not looked at in rows that fail. In
  // the last row x + w is 1 + 0xFFFFFFFF, which is 0 in 32 bits, so a plain sum would seem to lie
  // inside the photo.
  struct row {
    const char *name;
    bool high;
    uint32_t x, y, w, h;
    error_code result;
    int side;
  } rows[] = {
      {"low of 3000", false, 500, 0, 3000, 3000, ERROR_SUCCESS, 300},
      {"high of 3000", true, 500, 0, 3000, 3000, ERROR_SUCCESS, 2048},
      {"high of 1000", true, 0, 0, 1000, 1000, ERROR_SUCCESS, 1000},
      {"low of 101", false, 7, 9, 101, 101, ERROR_SUCCESS, 300},
      {"high of 101", true, 7, 9, 101, 101, ERROR_SUCCESS, 101},
      {"past the picture", false, 3500, 0, 1000, 1000, ERROR_INVALID_ARGUMENT, 0},
      {"wrapping", true, 1, 0, 0xFFFFFFFFu, 100, ERROR_INVALID_ARGUMENT, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string target = dir.path + "/avatar.jpg";
    remove(target.c_str());
    const error_code err = r.high ? generate_avatar_high_res(photo.c_str(), r.x, r.y, r.w, r.h, target.c_str())
                                  : generate_avatar_low_res(photo.c_str(), r.x, r.y, r.w, r.h, target.c_str());
    // This has to stop the test on a mismatch, since the readback below relies on the file having
    // been written.
    ASSERT_EQ(err, r.result);
    if (err != ERROR_SUCCESS) continue;
    jpeg_photo_readback a = jpeg_photo_read(target);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.width, r.side);
    EXPECT_EQ(a.height, r.side);
  }
}

TEST(Preview, HelpersRefuseWhatTheyCannotDo) {
  image_t rgb{}, narrow{}, out{};
  ASSERT_EQ(image_make_packed(&rgb, IMAGE_FORMAT_RGB, 64, 64), ERROR_SUCCESS);
  // The directory does not exist, yet the error is not ERROR_IO: the format is refused before the
  // file is opened.
  EXPECT_EQ(write_image_t_to_disk(&rgb, "/nonexistent/x.jpg"), ERROR_UNKNOWN);
  image_reset(&rgb);
  ASSERT_EQ(image_make_yuv(&narrow, 20, 50), ERROR_SUCCESS);
  // With the right format the same path gets as far as fopen, which fails.
  EXPECT_EQ(write_image_t_to_disk(&narrow, "/nonexistent/x.jpg"), ERROR_IO);
  EXPECT_EQ(image_yuv_pad(&out, &narrow, 4), ERROR_NOT_SUPPORTED);
  // A refused padding must not leave memory behind in out, which is used again below without a
  // reset.
  EXPECT_EQ(out.raw, nullptr);
  image_reset(&narrow);
  ASSERT_EQ(image_make_yuv(&narrow, 1, 5), ERROR_SUCCESS);
  // One column is too few, because the conversion works on pairs.
  EXPECT_EQ(image_yuv_to_i420_inplace(&narrow), ERROR_INVALID_ARGUMENT);
  image_reset(&narrow);
  image_t i420{};
  ASSERT_EQ(image_make_i420(&i420, 8, 8), ERROR_SUCCESS);
  // The border may not be as wide as the picture itself.
  EXPECT_EQ(image_i420_pad(&out, &i420, 8), ERROR_NOT_SUPPORTED);
  image_reset(&i420);
}

// Mirrored borders: pixel -1 is pixel 0, pixel -2 pixel 1, and likewise
// past the far edges, the rounding to 16 included.
TEST(Preview, PaddingMirrorsTheEdges) {
  image_t yuv{}, padded{};
  ASSERT_EQ(image_make_packed(&yuv, IMAGE_FORMAT_PIXMAP, 30, 25), ERROR_SUCCESS);
  // The largest value is 24 * 8 + 29 = 221, so no pixel wraps in its byte and the expected values
  // can be computed directly.
  for (int y = 0; y < 25; y++)
    for (int x = 0; x < 30; x++) yuv.plane[0][y * yuv.pitch[0] + x] = static_cast<uint8_t>(y * 8 + x);
  ASSERT_EQ(image_yuv_pad(&padded, &yuv, 4), ERROR_SUCCESS);
  // 30 and 25 are both rounded up to 32, and the border adds 4 on each side.
  ASSERT_EQ(padded.width, 32 + 8);
  ASSERT_EQ(padded.height, 32 + 8);
  // Takes coordinates of the original picture, so the border begins at -4 and the last column is
  // 35.
  auto at = [&](int x, int y) { return padded.plane[0][(y + 4) * padded.pitch[0] + x + 4]; };
  auto source = [&](int x, int y) { return static_cast<uint8_t>(y * 8 + x); };
  EXPECT_EQ(at(-1, 0), source(0, 0));
  EXPECT_EQ(at(-4, 3), source(3, 3));
  EXPECT_EQ(at(30, 5), source(29, 5));
  // Past the right edge column x mirrors to 59 - x, here 24, and past the bottom row y mirrors to
  // 49 - y.
  EXPECT_EQ(at(35, 5), source(24, 5));
  EXPECT_EQ(at(2, -2), source(2, 1));
  EXPECT_EQ(at(-3, 27), source(2, 22));
  // Mirrored both ways at once: 59 - 33 = 26 and 49 - 31 = 18.
  EXPECT_EQ(at(33, 31), source(26, 18));
  image_reset(&padded);
  image_reset(&yuv);
}

}  // namespace
