// Decoding photos made by the JPEG tools: sizes, formats and colour spaces,
// EXIF orientations against Pillow's upright picture, the reduced rows
// against djpeg's own DCT scaling, and files that would make the decoder
// hold or work far more than a photo needs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator has mapped.
extern "C" size_t __sanitizer_get_heap_size();
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "phone/preview/image_helpers.h"
#include "phone/preview/jpeg_decode.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/temp_dir.h"

namespace {

struct owned_picture {
  image_t im{};
  ~owned_picture() { image_reset(&im); }
};

// The colour of a packed full-range YUV pixel, as RGB.
void yuv_to_rgb(const uint8_t *p, int rgb[3]) {
  const double y = p[0], cb = p[1] - 128.0, cr = p[2] - 128.0;
  rgb[0] = std::clamp(static_cast<int>(y + 1.402 * cr), 0, 255);
  rgb[1] = std::clamp(static_cast<int>(y - 0.344136 * cb - 0.714136 * cr), 0, 255);
  rgb[2] = std::clamp(static_cast<int>(y + 1.772 * cb), 0, 255);
}

// A PGM or PPM file's pixels.
std::vector<uint8_t> read_pnm(const std::string &path, int *width, int *height) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  f >> magic >> *width >> *height >> maxval;
  f.get();
  std::vector<uint8_t> pixels(size_t(*width) * *height * (magic == "P6" ? 3 : 1));
  f.read(reinterpret_cast<char *>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return f ? pixels : std::vector<uint8_t>{};
}

TEST(JpegDecode, SizesFormatsAndColourSpaces) {
  temp_dir dir("qz_jpeg_");
  const std::string colour = jpeg_photo_make(dir.path, "colour", 4000, 3000);
  const std::string grey = jpeg_photo_make(dir.path, "grey", 640, 480, {.grey = true});
  const std::string progressive = jpeg_photo_make(dir.path, "prog", 640, 480, {.progressive = true});
  const std::string baseline = jpeg_photo_make(dir.path, "base", 640, 480);
  ASSERT_FALSE(colour.empty() || grey.empty() || progressive.empty() || baseline.empty()) << "cjpeg or jpegtran";
  // Pillow writes the CMYK photo: the JPEG tools take no CMYK input.
  const std::string cmyk = dir.path + "/cmyk.jpg";
  ASSERT_TRUE(test_run({jpeg_photo_python(), "-c",
                        "import sys; from PIL import Image; Image.new('CMYK', (64, 48), (10, 20, 30, 40)).save(sys.argv[1])",
                        cmyk}));
  struct row {
    const char *name;
    std::string path;
    uint32_t mode, size, crop_type;
    error_code result;
    int width, height;
    uint32_t format;
  } rows[] = {
      {"preview of 4000x3000", colour, 1, 128, 2, ERROR_SUCCESS, 125, 93, IMAGE_FORMAT_YUV_PACKED_FULL_RANGE},
      {"mid-res of 4000x3000", colour, 1, 512, 2, ERROR_SUCCESS, 500, 375, IMAGE_FORMAT_YUV_PACKED_FULL_RANGE},
      {"grey", grey, 1, 128, 2, ERROR_SUCCESS, 80, 60, IMAGE_FORMAT_PIXMAP},
      {"progressive", progressive, 0, 0, 0, ERROR_SUCCESS, 640, 480, IMAGE_FORMAT_YUV_PACKED_FULL_RANGE},
      {"cmyk", cmyk, 1, 128, 2, ERROR_NOT_IMPLEMENTED, 0, 0, 0},
      {"missing", dir.path + "/none.jpg", 1, 128, 2, ERROR_FILE_NOT_FOUND, 0, 0, 0},
  };
  std::ofstream(dir.path + "/text.jpg") << "this is no photo";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    owned_picture p;
    jpeg_info info{};
    const jpeg_crop crop{r.crop_type, 0, 0, 0, 0};
    ASSERT_EQ(image_from_jpeg(r.path.c_str(), r.mode, r.size, &info, &p.im, &crop), r.result);
    if (r.result != ERROR_SUCCESS) {
      EXPECT_EQ(p.im.raw, nullptr);
      continue;
    }
    EXPECT_EQ(p.im.width, r.width);
    EXPECT_EQ(p.im.height, r.height);
    EXPECT_EQ(p.im.format, r.format);
    EXPECT_EQ(info.exif_orientation, 0u) << "no EXIF data";
  }
  owned_picture damaged;
  jpeg_info info{};
  const jpeg_crop whole{0, 0, 0, 0, 0};
  EXPECT_EQ(image_from_jpeg((dir.path + "/text.jpg").c_str(), 0, 0, &info, &damaged.im, &whole), ERROR_UNKNOWN);
  EXPECT_EQ(damaged.im.raw, nullptr);

  // Progressive and baseline files of the same coefficients decode alike.
  owned_picture a, b;
  ASSERT_EQ(image_from_jpeg(progressive.c_str(), 1, 100, &info, &a.im, &whole), ERROR_SUCCESS);
  ASSERT_EQ(image_from_jpeg(baseline.c_str(), 1, 100, &info, &b.im, &whole), ERROR_SUCCESS);
  ASSERT_EQ(a.im.width, b.im.width);
  int most = 0;
  for (int i = 0; i < a.im.width * a.im.height * 3; i++) most = std::max(most, std::abs(a.im.raw[i] - b.im.raw[i]));
  EXPECT_LE(most, 3);

  // Grey converts with chroma 128.
  owned_picture g, yuv;
  ASSERT_EQ(image_from_jpeg(grey.c_str(), 1, 128, &info, &g.im, &whole), ERROR_SUCCESS);
  ASSERT_EQ(image_convert_to_yuv(&yuv.im, &g.im), ERROR_SUCCESS);
  EXPECT_EQ(yuv.im.format, IMAGE_FORMAT_YUV_PACKED_FULL_RANGE);
  EXPECT_EQ(yuv.im.raw[0], g.im.raw[0]);
  EXPECT_EQ(yuv.im.raw[1], 128);
  EXPECT_EQ(yuv.im.raw[2], 128);
}

// Every orientation turns upright as Pillow turns it: the size and the
// colour of each quarter.
TEST(JpegDecode, OrientationsMatchPillowsUprightPicture) {
  temp_dir dir("qz_jpeg_");
  for (int o = 1; o <= 8; o++) {
    SCOPED_TRACE(o);
    const std::string path = jpeg_photo_make(dir.path, "o" + std::to_string(o), 320, 160, {.orientation = o});
    ASSERT_FALSE(path.empty()) << "cjpeg or exiftool";
    EXPECT_EQ(jpeg_read_exif_orientation(path.c_str()), uint32_t(o));
    const jpeg_photo_readback peer = jpeg_photo_read(path);
    ASSERT_TRUE(peer.ok) << "Pillow";
    owned_picture p;
    jpeg_info info{};
    const jpeg_crop whole{0, 0, 0, 0, 0};
    ASSERT_EQ(image_from_jpeg(path.c_str(), 0, 0, &info, &p.im, &whole), ERROR_SUCCESS);
    EXPECT_EQ(info.exif_orientation, uint32_t(o));
    ASSERT_EQ(image_rotate_by_exif_orientation_inplace(&p.im, info.exif_orientation), ERROR_SUCCESS);
    ASSERT_EQ(p.im.width, peer.upright_width);
    ASSERT_EQ(p.im.height, peer.upright_height);
    const int w = p.im.width, h = p.im.height;
    const int at[4][2] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    for (int q = 0; q < 4; q++) {
      int rgb[3];
      yuv_to_rgb(p.im.plane[0] + at[q][1] * p.im.pitch[0] + at[q][0] * 3, rgb);
      for (int c = 0; c < 3; c++) EXPECT_NEAR(rgb[c], peer.quarters[q][c], 24) << "quarter " << q << " channel " << c;
    }
  }
  const std::string plain = jpeg_photo_make(dir.path, "plain", 64, 64);
  EXPECT_EQ(jpeg_read_exif_orientation(plain.c_str()), 0u);
  EXPECT_EQ(jpeg_read_exif_orientation((dir.path + "/none.jpg").c_str()), 0u);
}

// The luma of the reduced picture is djpeg's at the same scale: exactly on
// the fast path, and the average of its blocks where the decode averages.
TEST(JpegDecode, ReducedRowsAreDjpegsScaledRows) {
  temp_dir dir("qz_jpeg_");
  const std::string path = jpeg_photo_make(dir.path, "photo", 1600, 1200, {.noise = 64});
  ASSERT_FALSE(path.empty());
  const std::string pgm = dir.path + "/scaled.pgm";
  ASSERT_TRUE(test_run({"djpeg", "-scale", "1/8", "-grayscale", "-outfile", pgm, path}));
  int dw = 0, dh = 0;
  const std::vector<uint8_t> ref = read_pnm(pgm, &dw, &dh);
  ASSERT_EQ(dw, 200);
  ASSERT_EQ(dh, 150);
  const jpeg_crop whole{0, 0, 0, 0, 0};
  for (int post : {1, 2}) {
    SCOPED_TRACE(post);
    owned_picture p;
    jpeg_info info{};
    ASSERT_EQ(image_from_jpeg(path.c_str(), 1, 200 / post, &info, &p.im, &whole), ERROR_SUCCESS);
    ASSERT_EQ(p.im.width, 200 / post);
    ASSERT_EQ(p.im.height, 150 / post);
    int wrong = 0;
    for (int y = 0; y < p.im.height; y++) {
      for (int x = 0; x < p.im.width; x++) {
        int sum = 0;
        for (int dy = 0; dy < post; dy++)
          for (int dx = 0; dx < post; dx++) sum += ref[size_t(y * post + dy) * dw + x * post + dx];
        wrong += p.im.plane[0][y * p.im.pitch[0] + x * 3] != sum / (post * post);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  // A crop filling 39 rows decodes at 1/8 too: the same part of djpeg's.
  owned_picture c;
  jpeg_info info{};
  const jpeg_crop rect{3, 800, 400, 640, 320};
  ASSERT_EQ(image_from_jpeg(path.c_str(), 2, 39, &info, &c.im, &rect), ERROR_SUCCESS);
  ASSERT_EQ(c.im.width, 80);
  ASSERT_EQ(c.im.height, 40);
  int wrong = 0;
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 80; x++) wrong += c.im.plane[0][y * c.im.pitch[0] + x * 3] != ref[size_t(50 + y) * dw + 100 + x];
  EXPECT_EQ(wrong, 0);
}

// A JPEG header of width by height, progressive or baseline, with `scans`
// tiny scans of the first component and no picture data worth the name.
std::vector<uint8_t> crafted_jpeg(int width, int height, bool progressive, int scans, int components) {
  std::vector<uint8_t> j{0xFF, 0xD8};
  // One quantisation table of ones.
  j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  j.insert(j.end(), 64, 1);
  j.insert(j.end(), {0xFF, static_cast<uint8_t>(progressive ? 0xC2 : 0xC0), 0x00,
                     static_cast<uint8_t>(8 + 3 * components), 8, static_cast<uint8_t>(height >> 8),
                     static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                     static_cast<uint8_t>(components)});
  for (int c = 0; c < components; c++) j.insert(j.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
  // A DC table with one code of length 1 for category 0.
  j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1});
  j.insert(j.end(), 15, 0);
  j.push_back(0);
  for (int s = 0; s < scans; s++) {
    // DC-first scans of component 1, each coding a few zero differences.
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 0, 0});
    j.insert(j.end(), {0x00, 0x00});
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

std::string write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Files that declare far more than any photo: refused at the header, by the
// memory limit or by the scan count, without the decoder taking the memory.
TEST(JpegDecode, BombsAreRefusedCheaply) {
  temp_dir dir("qz_jpeg_");
  struct row {
    const char *name;
    std::vector<uint8_t> bytes;
    error_code result;
  } rows[] = {
      {"65500 squared progressive", crafted_jpeg(65500, 65500, true, 1, 1), ERROR_INSUFFICIENT_RESOURCES},
      {"121 megapixels", crafted_jpeg(11000, 11000, false, 1, 1), ERROR_INSUFFICIENT_RESOURCES},
      {"10000 squared 4:4:4 progressive", crafted_jpeg(10000, 10000, true, 1, 3), ERROR_UNKNOWN},
      {"2000 scans", crafted_jpeg(64, 64, true, 2000, 1), ERROR_INSUFFICIENT_RESOURCES},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = write_bytes(dir.path + "/bomb.jpg", r.bytes);
    owned_picture p;
    jpeg_info info{};
    const jpeg_crop crop{2, 0, 0, 0, 0};
    EXPECT_EQ(image_from_jpeg(path.c_str(), 1, 128, &info, &p.im, &crop), r.result);
    EXPECT_EQ(p.im.raw, nullptr);
  }
}

// The child of the limit test: exits 0 when the decode refused the file
// and the heap stayed small.
void bomb_child(const std::string &path) {
#if !defined(__SANITIZE_ADDRESS__)
  const rlimit limit{1ul << 30, 1ul << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
  image_t p{};
  jpeg_info info{};
  const jpeg_crop crop{2, 0, 0, 0, 0};
  const error_code err = image_from_jpeg(path.c_str(), 1, 128, &info, &p, &crop);
  bool small_heap = true;
#if defined(__SANITIZE_ADDRESS__)
  small_heap = __sanitizer_get_heap_size() < (size_t{1} << 30);
#endif
  _exit((err == ERROR_INSUFFICIENT_RESOURCES || err == ERROR_UNKNOWN) && small_heap ? 0 : 1);
}

// The same files in a child whose address space is 1 GiB: the refusals come
// before any large allocation. The address sanitizer's shadow needs
// terabytes of address space, so under it the child checks instead that its
// heap stayed under 1 GiB.
TEST(JpegDecode, BombsFailCleanlyUnderAnAddressSpaceLimit) {
  temp_dir dir("qz_jpeg_");
  const std::string huge = write_bytes(dir.path + "/huge.jpg", crafted_jpeg(65500, 65500, true, 1, 1));
  const std::string wide = write_bytes(dir.path + "/wide.jpg", crafted_jpeg(10000, 10000, true, 1, 3));
  for (const std::string &path : {huge, wide}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(bomb_child(path), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
