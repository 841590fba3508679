// Raw YUV, BMP, YUV4MPEG2, JPEG-stream and MD5 files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/hash/md5.h"
#include "codecs/io/io.h"
#include "codecs/io/io_yuv4mpeg.h"
#include "tests/support/log_capture.h"
#include "tests/support/opened_io.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_picture.h"

namespace {

// The buffer must hold four bytes from `at`; nothing is checked here. The last byte is cast before
// its shift because a value of 128 or more, promoted to int and moved up 24 bits, would reach the
// sign bit.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Stores the low byte first, so 0x40000001 becomes 01 00 00 40 and a height of -2, passed as
// 0xFFFFFFFE, becomes FE FF FF FF. A store that would cross the end of the buffer is dropped
// silently.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  // Checked: GCC 12 at -O2 cannot see that the copies it is handed are
  // longer than the header, and refuses the store otherwise.
  if (at + 4 > b.size()) return;
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(FilePatterns, AtMostOneIntegerConversion) {
  const struct {
    const char *pattern;
    error_code result;
  } cases[] = {
      {"out.yuv", ERROR_SUCCESS},   {"f%d.yuv", ERROR_SUCCESS},     {"f%04d.bmp", ERROR_SUCCESS},
      {"f%-5i_%%.bmp", ERROR_SUCCESS}, {"f%u.bmp", ERROR_SUCCESS},  {"100%%.bmp", ERROR_SUCCESS},
      {"f%s.bmp", ERROR_INVALID_ARGUMENT}, {"f%d%d.bmp", ERROR_INVALID_ARGUMENT},
      {"f%n.bmp", ERROR_INVALID_ARGUMENT}, {"f%ld.bmp", ERROR_INVALID_ARGUMENT},
      {"f%.3d.bmp", ERROR_INVALID_ARGUMENT}, {"f%*d.bmp", ERROR_INVALID_ARGUMENT},
      {"f%", ERROR_INVALID_ARGUMENT}, {"%x", ERROR_INVALID_ARGUMENT},
  };
  // Both back ends must give the same verdict, and they give it when the name is set, before a
  // frame exists. A new io for each pattern keeps one result from depending on the name before it.
  for (const char *backend : {"yuv", "bitmap"})
    for (const auto &c : cases) {
      opened_io io(IO_TYPE_IMAGE_OUT, backend);
      EXPECT_EQ(io_set_parameter(&io.io, "filename", c.pattern), c.result) << backend << " " << c.pattern;
    }
}

// A plain name collects the frames in one file, while a name with a conversion gives each frame
// its own file, numbered from 1. The last block covers errors that can only show once a frame is
// written.
TEST(YuvIo, AppendsOrNumbersFramesAndReportsFailedWrites) {
  temp_dir dir;
  test_picture p(IMAGE_FORMAT_I420, 8, 4, 3);
  p.randomise(1);
  const std::vector<uint8_t> frame = p.samples();
  test_picture nv12(IMAGE_FORMAT_NV12, 8, 4);
  {
    opened_io one(IO_TYPE_IMAGE_OUT, "yuv");
    ASSERT_EQ(io_open(&one.io, (dir.path + "/out.yuv").c_str()), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&one.io, &p.image), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&one.io, &p.image), ERROR_SUCCESS);
  }
  // The file must hold the two 48-byte frames back to back with nothing between them, as raw YUV
  // has no header or separator.
  std::vector<uint8_t> twice = frame;
  twice.insert(twice.end(), frame.begin(), frame.end());
  EXPECT_EQ(file_bytes(dir.path + "/out.yuv"), twice);
  {
    opened_io numbered(IO_TYPE_IMAGE_OUT, "yuv");
    // The pattern goes in through "dir" here, not "filename", and frames follow without an open
    // call in this block.
    ASSERT_EQ(io_set_parameter(&numbered.io, "dir", (dir.path + "/f%d.yuv").c_str()), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&numbered.io, &p.image), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&numbered.io, &nv12.image), ERROR_INVALID_ARGUMENT);  // number 2 used up
    EXPECT_EQ(output_image(&numbered.io, &p.image), ERROR_SUCCESS);
  }
  EXPECT_EQ(file_bytes(dir.path + "/f1.yuv"), frame);
  // The refused NV12 picture took number 2 but left no file behind, so the next good frame lands
  // in f3.yuv. A gap in the numbers therefore marks a refused frame.
  EXPECT_FALSE(std::ifstream(dir.path + "/f2.yuv").good());
  EXPECT_EQ(file_bytes(dir.path + "/f3.yuv"), frame);
  {
    opened_io full(IO_TYPE_IMAGE_OUT, "yuv");
    // On Linux /dev/full opens normally and fails writes for lack of space. A frame this small
    // could wait in a stdio buffer, so the error reaches output_image only if the data is pushed
    // out within that call.
    ASSERT_EQ(io_open(&full.io, "/dev/full"), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&full.io, &p.image), ERROR_IO);
    opened_io cut(IO_TYPE_IMAGE_OUT, "yuv");
    // A 0 flag and a width are allowed, so the pattern itself is accepted. Frame 1 then expands to
    // a name of 300 digits, over the 255 characters that common Linux file systems allow, and the
    // refusal comes with the frame.
    ASSERT_EQ(io_open(&cut.io, (dir.path + "/%0300d").c_str()), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&cut.io, &p.image), ERROR_INVALID_ARGUMENT);
    opened_io nowhere(IO_TYPE_IMAGE_OUT, "yuv");
    // Opening succeeds although the directory does not exist, because this back end creates its
    // file at the first frame. The error and the warning are expected from output_image.
    ASSERT_EQ(io_open(&nowhere.io, (dir.path + "/no/dir.yuv").c_str()), ERROR_SUCCESS);
    log_capture log(DEBUG_LEVEL_WARNING);
    EXPECT_EQ(output_image(&nowhere.io, &p.image), ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("Failed to open " + dir.path + "/no/dir.yuv for writing."));
  }
}

// A 24-bit or 32-bit BMP built by hand.
std::vector<uint8_t> make_bmp(int width, int height, int bits, uint32_t offset = 54) {
  // BMP rows are padded to a multiple of four bytes. A 24-bit row of 3 pixels takes 9 bytes and is
  // stored as (9 + 3) & ~3 = 12; one of 2 pixels takes 6 and is stored as 8. Rows of 32-bit pixels
  // are already aligned.
  const int row = bits == 32 ? 4 * width : (3 * width + 3) & ~3;
  // A negative height marks a top-down picture. Its sign is kept for the header field, but the
  // buffer is sized from the absolute row count.
  const int rows = height < 0 ? -height : height;
  std::vector<uint8_t> b(offset + static_cast<size_t>(row) * rows, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<uint32_t>(b.size()));
  put32(b, 10, offset);
  // The file header takes 14 bytes and the information header fills the rest up to the pixels: an
  // offset of 54 gives 40, and 138 gives 124.
  put32(b, 14, offset - 14);
  put32(b, 18, static_cast<uint32_t>(width));
  put32(b, 22, static_cast<uint32_t>(height));
  b[26] = 1;
  b[28] = static_cast<uint8_t>(bits);
  // Each pixel byte depends on its position, so a shifted or swapped read shows up. The byte at 54
  // is 378 mod 256 = 122, and as 7 is odd, values repeat only after 256 bytes.
  for (size_t i = offset; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

TEST(BitmapIo, WritesRowLengthsAndSizes) {
  temp_dir dir;
  // Expected sizes are 54 header bytes plus padded rows. RGB at 3x2 has two rows of 12, giving 78;
  // at 2x2 two rows of 8, giving 70; at 4x2 the rows are 12 bytes with no padding. RGBA is written
  // with 32 bits, and I420 is converted to 24.
  const struct {
    uint32_t format;
    int width, height;
    uint32_t file_size, bits;
  } cases[] = {
      {IMAGE_FORMAT_RGB, 3, 2, 78, 24},        {IMAGE_FORMAT_RGB_PLANAR, 3, 2, 78, 24},
      {IMAGE_FORMAT_RGB, 2, 2, 54 + 16, 24},   {IMAGE_FORMAT_RGB, 4, 2, 54 + 24, 24},
      {IMAGE_FORMAT_RGBA, 3, 2, 54 + 24, 32},  {IMAGE_FORMAT_I420, 8, 8, 54 + 24 * 8, 24},
  };
  for (const auto &c : cases) {
    test_picture p(c.format, c.width, c.height);
    p.randomise(3);
    opened_io out(IO_TYPE_IMAGE_OUT, "bitmap");
    // All cases share one path, so the exact size check also proves that a new io starts the file
    // over instead of adding to the previous case's picture.
    const std::string path = dir.path + "/w.bmp";
    ASSERT_EQ(io_open(&out.io, path.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(output_image(&out.io, &p.image), ERROR_SUCCESS);
    const std::vector<uint8_t> b = file_bytes(path);
    ASSERT_EQ(b.size(), c.file_size) << c.format;
    EXPECT_EQ(le32(b, 2), c.file_size);
    EXPECT_EQ(le32(b, 10), 54u);
    // This field counts the pixel data alone, padding included, without the 54 header bytes.
    EXPECT_EQ(le32(b, 34), c.file_size - 54);
    EXPECT_EQ(b[28], c.bits);
    // I420 is left out of the sample checks, since its pixels go through a colour conversion and
    // have no source byte to compare with.
    if (c.format == IMAGE_FORMAT_RGB || c.format == IMAGE_FORMAT_RGBA) {
      // The bottom row comes first, blue first.
      const uint8_t *bottom = p.row(0, c.height - 1);
      EXPECT_EQ(b[54], bottom[2]);
      EXPECT_EQ(b[55], bottom[1]);
      EXPECT_EQ(b[56], bottom[0]);
    }
    if (c.format == IMAGE_FORMAT_RGB_PLANAR) {
      // Planes 0 and 2 hold red and blue, so the file's first byte comes from plane 2 and its
      // third from plane 0, both taken from the bottom row, row 1.
      EXPECT_EQ(b[54], p.row(2, 1)[0]);
      EXPECT_EQ(b[56], p.row(0, 1)[0]);
    }
  }
}

TEST(BitmapIo, ReadsIntoBlankBgrAndRgbPictures) {
  temp_dir dir;
  const std::string path = dir.path + "/r.bmp";
  const std::vector<uint8_t> file = make_bmp(3, 2, 24);
  write_file_bytes(path, file);
  std::vector<uint8_t> buffer(64, 0);
  // A BLANK picture takes the reader's choice, RGB, which needs red and blue swapped; a BGR
  // picture matches the file order and is filled as it is. Other formats are refused and must keep
  // their format value.
  const struct {
    uint32_t format;
    error_code result;
    uint32_t after;
    bool swapped;
  } cases[] = {
      {IMAGE_FORMAT_BLANK, ERROR_SUCCESS, IMAGE_FORMAT_RGB, true},
      {IMAGE_FORMAT_BGR, ERROR_SUCCESS, IMAGE_FORMAT_BGR, false},
      {IMAGE_FORMAT_RGBA, ERROR_INVALID_ARGUMENT, IMAGE_FORMAT_RGBA, false},
      {IMAGE_FORMAT_I420, ERROR_INVALID_ARGUMENT, IMAGE_FORMAT_I420, false},
  };
  for (const auto &c : cases) {
    opened_io in(IO_TYPE_IMAGE_IN, "bitmap");
    ASSERT_EQ(io_open(&in.io, path.c_str()), ERROR_SUCCESS);
    image_t im{};
    im.format = c.format;
    im.raw = buffer.data();
    im.raw_size = static_cast<int>(buffer.size());
    log_capture log(DEBUG_LEVEL_WARNING);
    EXPECT_EQ(input_image(&in.io, &im, nullptr), c.result) << c.format;
    EXPECT_EQ(im.format, c.after);
    if (c.format == IMAGE_FORMAT_RGBA) {
      EXPECT_TRUE(log.has("Image format mismatch: image 9"));
    }
    if (c.result != ERROR_SUCCESS) continue;
    EXPECT_EQ(im.width, 3);
    EXPECT_EQ(im.height, 2);
    // Three pixels take 9 bytes and the pitch is rounded up to 12, as in the file, so two rows
    // make 24 bytes.
    EXPECT_EQ(im.pitch[0], 12);
    EXPECT_EQ(im.size_bytes, 24);
    // The file's first row is the picture's bottom row.
    const uint8_t *bottom = im.plane[0] + 12;
    // For the swapped case the first picture byte is the file's byte 56 and the third is byte 54;
    // for BGR the two stay in place.
    EXPECT_EQ(bottom[0], file[54 + (c.swapped ? 2 : 0)]);
    EXPECT_EQ(bottom[2], file[54 + (c.swapped ? 0 : 2)]);
    // Green sits in the middle in both orders, so one check serves both. The file's second row, 12
    // bytes on, is the top row of the picture.
    EXPECT_EQ(im.plane[0][1], file[54 + 12 + 1]);
  }
}

TEST(BitmapIo, RefusesBadHeadersWithoutWritingPastThePicture) {
  temp_dir dir;
  const std::string path = dir.path + "/h.bmp";
  // The vector is taken by value, so `good` stays intact for the other cases and calls can be
  // nested to change two fields of one copy.
  auto with = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    put32(b, at, v);
    return b;
  };
  const std::vector<uint8_t> good = make_bmp(4, 2, 24);
  std::vector<uint8_t> sixteen = good;
  sixteen[28] = 16;
  // Ten extra bytes are added and the size field is raised to 88 to match. The picture still
  // reads, and the surplus only brings a warning.
  std::vector<uint8_t> longer = good;
  longer.resize(good.size() + 10);
  put32(longer, 2, static_cast<uint32_t>(longer.size()));
  // The good file has two rows of 12 bytes, 78 in all, so a size field of 77 is one byte short and
  // refused although the file itself is complete. In the wrapping width case, 0x55555556 pixels of
  // 3 bytes make 0x100000002, which would wrap to 2 in 32 bits and look small enough to fit.
  const struct {
    const char *what;
    std::vector<uint8_t> file;
    error_code result;
  } cases[] = {
      {"good", good, ERROR_SUCCESS},
      {"16 bits", sixteen, ERROR_INVALID_ARGUMENT},
      {"size field short", with(good, 2, 54 + 23), ERROR_END_OF_FILE},
      {"size field long", longer, ERROR_SUCCESS},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 30), ERROR_END_OF_FILE},
      {"top-down", make_bmp(4, -2, 24), ERROR_INVALID_ARGUMENT},
      {"zero width", with(good, 18, 0), ERROR_INVALID_ARGUMENT},
      // 0x40000001 rows of 12 bytes wrap a 32-bit product to 12.
      {"wrapping height", with(with(good, 22, 0x40000001), 2, 54 + 12), ERROR_END_OF_FILE},
      {"wrapping width", with(with(good, 18, 0x55555556), 2, 0xFFFFFFFF), ERROR_END_OF_FILE},
      {"largest width and height", with(with(good, 18, 0x7FFFFFFF), 22, 0x7FFFFFFF), ERROR_END_OF_FILE},
      {"offset inside header", with(good, 10, 20), ERROR_INVALID_ARGUMENT},
      {"offset past the file", with(good, 10, 5000), ERROR_INVALID_ARGUMENT},
      {"rows missing", std::vector<uint8_t>(good.begin(), good.end() - 5), ERROR_END_OF_FILE},
  };
  for (const auto &c : cases) {
    write_file_bytes(path, c.file);
    opened_io in(IO_TYPE_IMAGE_IN, "bitmap");
    ASSERT_EQ(io_open(&in.io, path.c_str()), ERROR_SUCCESS);
    // Exactly the size a 4x2 picture needs, so the sanitizer sees overruns.
    std::vector<uint8_t> buffer(24);
    image_t im{};
    im.raw = buffer.data();
    im.raw_size = 24;
    log_capture log(DEBUG_LEVEL_WARNING);
    EXPECT_EQ(input_image(&in.io, &im, nullptr), c.result) << c.what;
    // Only the lengthened file is 88 bytes long; the others are 78, 73 or 30, so the size is
    // enough to pick the case that must warn.
    if (c.file.size() == longer.size()) {
      EXPECT_TRUE(log.has("Long file: 10 trailing bytes ignored."));
    }
  }
}

TEST(BitmapIo, TakesRowsFromTheDataOffset) {
  temp_dir dir;
  const std::string path = dir.path + "/v5.bmp";
  // The pixels start at 14 + 124 = 138. Bytes 54 to 137 are zero while the pixel pattern starts at
  // 198, so a reader that assumed an offset of 54 would return a different row.
  const std::vector<uint8_t> file = make_bmp(2, 2, 32, 138);  // a 124-byte information header
  write_file_bytes(path, file);
  opened_io in(IO_TYPE_IMAGE_IN, "bitmap");
  ASSERT_EQ(io_open(&in.io, path.c_str()), ERROR_SUCCESS);
  test_picture p(IMAGE_FORMAT_BGRA, 2, 2);
  ASSERT_EQ(input_image(&in.io, &p.image, nullptr), ERROR_SUCCESS);
  // A 32-bit row of two pixels is 8 bytes without padding, and BGRA is the file's own order, so
  // the first 8 pixel bytes must appear unchanged in the bottom row.
  EXPECT_EQ(std::vector<uint8_t>(p.row(0, 1), p.row(0, 1) + 8),
            std::vector<uint8_t>(file.begin() + 138, file.begin() + 146));
}

TEST(BitmapIo, FrameTimesFollowThePeriod) {
  temp_dir dir;
  for (int i = 1; i <= 3; i++) write_file_bytes(dir.path + "/f" + std::to_string(i) + ".bmp", make_bmp(2, 2, 24));
  for (const char *period : {"", "40"}) {
    opened_io in(IO_TYPE_IMAGE_IN, "bitmap");
    ASSERT_EQ(io_set_parameter(&in.io, "filename", (dir.path + "/f%d.bmp").c_str()), ERROR_SUCCESS);
    if (*period) {
      ASSERT_EQ(io_set_parameter(&in.io, "frame_period", period), ERROR_SUCCESS);
    }
    ASSERT_EQ(io_new_open(&in.io), ERROR_SUCCESS);
    // Times start at zero and grow by one period per frame: 0, 33 and 66 ms by default, or 0, 40
    // and 80 ms once frame_period is set to 40.
    const int64_t step = *period ? 40 : 33;
    std::vector<uint8_t> buffer(64);
    for (int i = 0; i < 3; i++) {
      image_t im{};
      im.raw = buffer.data();
      im.raw_size = 64;
      qz_time t = -1;
      ASSERT_EQ(input_image(&in.io, &im, &t), ERROR_SUCCESS);
      EXPECT_EQ(t, qz_dur_from_ms(i * step));
    }
    image_t im{};
    EXPECT_EQ(input_image(&in.io, &im, nullptr), ERROR_NOT_FOUND);  // f4.bmp
    // The reset takes no value. It returns both the file number and the clock to their start, so
    // the next read finds f1.bmp again at time 0 even after the failed search for f4.bmp.
    EXPECT_EQ(io_set_parameter(&in.io, "counter_reset", nullptr), ERROR_SUCCESS);
    im.raw = buffer.data();
    im.raw_size = 64;
    qz_time t = -1;
    EXPECT_EQ(input_image(&in.io, &im, &t), ERROR_SUCCESS);
    EXPECT_EQ(t, 0);
  }
  // The back end has nothing to read without a name, so the open itself fails rather than the
  // first frame.
  opened_io unnamed(IO_TYPE_IMAGE_IN, "bitmap");
  EXPECT_EQ(io_new_open(&unnamed.io), ERROR_INVALID_ARGUMENT);
}

TEST(Yuv4mpegHeader, Tokens) {
  // A rate counts only when written as two numbers; F25 alone leaves 0 and 0, the same as no rate
  // at all. 4096x2160 is the largest size taken, and one more column or row is refused. A width
  // too long for an integer must be refused, not wrapped into range.
  const struct {
    const char *line;
    error_code result;
    int width, height, rate_num, rate_den;
  } cases[] = {
      {"YUV4MPEG2 W352 H288 F30000:1001 Ip C420jpeg\n", ERROR_SUCCESS, 352, 288, 30000, 1001},
      {"YUV4MPEG2 W320 H240 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n", ERROR_SUCCESS, 320, 240, 25, 1},
      {"YUV4MPEG2 W16 H16 F25 Cfancy", ERROR_SUCCESS, 16, 16, 0, 0},
      {"YUV4MPEG2 W16 H16 C420mpeg2\n", ERROR_NOT_SUPPORTED, 0, 0, 0, 0},
      {"YUV4MPEG2 W16 H16 It\n", ERROR_NOT_SUPPORTED, 0, 0, 0, 0},
      {"YUV4MPEG2 W16 H16 I?\n", ERROR_NOT_SUPPORTED, 0, 0, 0, 0},
      {"YUV4MPEG W16 H16\n", ERROR_SYNTAX, 0, 0, 0, 0},
      {"\n", ERROR_SYNTAX, 0, 0, 0, 0},
      {"YUV4MPEG2 H16\n", ERROR_INVALID_ARGUMENT, 0, 0, 0, 0},
      {"YUV4MPEG2 W-16 H16\n", ERROR_INVALID_ARGUMENT, 0, 0, 0, 0},
      {"YUV4MPEG2 W4097 H16\n", ERROR_INVALID_ARGUMENT, 0, 0, 0, 0},
      {"YUV4MPEG2 W4096 H2161\n", ERROR_INVALID_ARGUMENT, 0, 0, 0, 0},
      {"YUV4MPEG2 W99999999999999999999 H16\n", ERROR_INVALID_ARGUMENT, 0, 0, 0, 0},
      {"YUV4MPEG2 W4096 H2160\n", ERROR_SUCCESS, 4096, 2160, 0, 0},
  };
  for (const auto &c : cases) {
    // Left without initial values on purpose of the checks below: after a success the parser must
    // have set all four fields, including a zero rate. After an error the fields are not looked
    // at.
    y4m_header_t h;
    EXPECT_EQ(y4m_parse_header(c.line, &h), c.result) << c.line;
    if (c.result != ERROR_SUCCESS) continue;
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.rate_num, c.rate_num);
    EXPECT_EQ(h.rate_den, c.rate_den);
  }
}

std::string y4m_stream(const std::string &header, int width, int height, int frames) {
  std::string s = header;
  // One luma plane plus two chroma planes of half the width and height: 16x8 gives 128 + 2 * 32 =
  // 192 bytes. The divisions round down, so the sizes passed in should be even.
  const size_t frame = static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
  // Each frame is filled with a single letter, 'a' for the first and 'b' for the second, so any
  // sample tells which frame was read.
  for (int i = 0; i < frames; i++) s += "FRAME\n" + std::string(frame, static_cast<char>('a' + i));
  return s;
}

TEST(Yuv4mpegIo, ReadsFramesWithTimes) {
  temp_dir dir;
  const std::string path = dir.path + "/in.y4m";
  // At 30000:1001 a frame lasts 1001000000 / 30000 = 33366 whole microseconds. Without a rate the
  // reader falls back to 33333, which is 30 frames per second.
  const struct {
    std::string header;
    int64_t step_us;
  } cases[] = {
      {"YUV4MPEG2 W16 H8 F30000:1001 Ip C420jpeg\n", 33366},
      {"YUV4MPEG2 W16 H8\n", 33333},
      // A token longer than the reader keeps, and a header line longer than it reads.
      {"YUV4MPEG2 W16 H8 X" + std::string(600, 'x') + "\n", 33333},
  };
  for (const auto &c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(path, std::ios::binary) << y4m_stream(c.header, 16, 8, 3);
    opened_io in(IO_TYPE_IMAGE_IN, "yuv4mpeg");
    ASSERT_EQ(io_open(&in.io, path.c_str()), ERROR_SUCCESS) << c.header.substr(0, 40);
    // A BLANK picture laid out larger than the stream becomes I420 of its size.
    test_picture big(IMAGE_FORMAT_I420, 32, 16);
    big.image.format = IMAGE_FORMAT_BLANK;
    for (int i = 1; i <= 3; i++) {
      qz_time t = 0;
      ASSERT_EQ(input_image(&in.io, &big.image, &t), ERROR_SUCCESS) << i;
      EXPECT_EQ(big.image.format, static_cast<uint32_t>(IMAGE_FORMAT_I420));
      EXPECT_EQ(big.image.width, 16);
      // Unlike the bitmap reader, the first frame is stamped one period in, not zero. Times are
      // multiples of the truncated period, so frame 3 is at 3 * 33366 = 100098 us.
      EXPECT_EQ(t, qz_dur_from_us(i * c.step_us));
      // Row 3, column 7 of plane 2 is the last V sample of a 16x8 frame. Finding the right letter
      // there shows that the whole frame was read and the picture laid out at the new size.
      EXPECT_EQ(big.row(2, 3)[7], 'a' + i - 1);
    }
    EXPECT_EQ(input_image(&in.io, &big.image, nullptr), ERROR_END_OF_FILE);
  }
}

TEST(Yuv4mpegIo, RefusesPicturesItCannotFill) {
  temp_dir dir;
  const std::string path = dir.path + "/in.y4m";
  std::ofstream(path, std::ios::binary) << y4m_stream("YUV4MPEG2 W16 H8\n", 16, 8, 1);
  test_picture small(IMAGE_FORMAT_I420, 8, 8);
  test_picture nv12(IMAGE_FORMAT_NV12, 16, 8);
  test_picture right(IMAGE_FORMAT_I420, 16, 8);
  image_t no_planes{};
  no_planes.width = 64;
  no_planes.height = 64;
  test_picture narrow(IMAGE_FORMAT_I420, 16, 8);
  narrow.image.format = IMAGE_FORMAT_BLANK;
  // Chroma rows of a 16-pixel picture need 8 bytes, so a pitch of 4 would make the rows overlap.
  narrow.image.pitch[1] = 4;
  test_picture short_buffer(IMAGE_FORMAT_I420, 16, 8);
  short_buffer.image.format = IMAGE_FORMAT_BLANK;
  // The layout itself is right; the buffer is said to be one byte shorter than the last row needs.
  short_buffer.image.raw_size -= 1;
  test_picture blank_small(IMAGE_FORMAT_I420, 8, 8);
  blank_small.image.format = IMAGE_FORMAT_BLANK;
  test_picture owned(IMAGE_FORMAT_I420, 16, 8);  // planes over memory the reader cannot size
  owned.image.raw = nullptr;
  owned.image.raw_size = 0;
  test_picture owned_blank(IMAGE_FORMAT_I420, 16, 8);
  // This picture has valid planes but no buffer. A BLANK picture is refused then, while the I420
  // one above is taken at its stated layout.
  owned_blank.image.format = IMAGE_FORMAT_BLANK;
  owned_blank.image.raw = nullptr;
  const struct {
    const char *what;
    image_t *image;
    error_code result;
  } cases[] = {
      {"smaller I420", &small.image, ERROR_INVALID_ARGUMENT},
      {"NV12", &nv12.image, ERROR_INVALID_ARGUMENT},
      {"BLANK without planes", &no_planes, ERROR_INVALID_ARGUMENT},
      {"BLANK with a short pitch", &narrow.image, ERROR_INVALID_ARGUMENT},
      {"BLANK with rows past its buffer", &short_buffer.image, ERROR_INVALID_ARGUMENT},
      {"smaller BLANK", &blank_small.image, ERROR_INVALID_ARGUMENT},
      {"BLANK without a buffer", &owned_blank.image, ERROR_INVALID_ARGUMENT},
      {"I420 without a buffer", &owned.image, ERROR_SUCCESS},
      {"right", &right.image, ERROR_SUCCESS},
  };
  // The stream holds a single frame, so every case opens it again instead of sharing a reader that
  // could be at its end.
  for (const auto &c : cases) {
    opened_io in(IO_TYPE_IMAGE_IN, "yuv4mpeg");
    ASSERT_EQ(io_open(&in.io, path.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(input_image(&in.io, c.image, nullptr), c.result) << c.what;
  }
  const struct {
    std::string text;
    error_code result;
  } opens[] = {
      {"YUV4MPEG W16 H8\n", ERROR_SYNTAX},
      {"YUV4MPEG2 W16 H8 C420mpeg2\n", ERROR_NOT_SUPPORTED},
      {"YUV4MPEG2 W0 H8\n", ERROR_INVALID_ARGUMENT},
      {"", ERROR_END_OF_FILE},
  };
  // The stream header is parsed while opening, so its errors come from io_open and no picture is
  // needed to see them.
  for (const auto &o : opens) {
    std::ofstream(path, std::ios::binary) << o.text;
    opened_io bad(IO_TYPE_IMAGE_IN, "yuv4mpeg");
    EXPECT_EQ(io_open(&bad.io, path.c_str()), o.result) << o.text;
  }
  opened_io missing(IO_TYPE_IMAGE_IN, "yuv4mpeg");
  EXPECT_EQ(io_open(&missing.io, (dir.path + "/none.y4m").c_str()), ERROR_INVALID_ARGUMENT);
}

TEST(Yuv4mpegIo, WritesHeaderOnceAndKeepsTheSize) {
  temp_dir dir;
  const std::string path = dir.path + "/out.y4m";
  test_picture cif(IMAGE_FORMAT_I420, 352, 288, 5);
  cif.randomise(2);
  test_picture qcif(IMAGE_FORMAT_I420, 176, 144);
  test_picture nv12(IMAGE_FORMAT_NV12, 352, 288);
  nv12.randomise(4);
  test_picture planar(IMAGE_FORMAT_RGB_PLANAR, 352, 288);
  test_picture huge(IMAGE_FORMAT_RGB_PLANAR, 4096, 2160);
  {
    opened_io out(IO_TYPE_IMAGE_OUT, "yuv4mpeg");
    ASSERT_EQ(io_open(&out.io, path.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&out.io, &cif.image), ERROR_SUCCESS);
    // The first picture fixes the size of the stream. Later ones of another size are refused, and
    // the total length checked below proves that they leave no bytes behind.
    EXPECT_EQ(output_image(&out.io, &qcif.image), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(output_image(&out.io, &nv12.image), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&out.io, &planar.image), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&out.io, &huge.image), ERROR_INVALID_ARGUMENT);
  }
  const std::vector<uint8_t> b = file_bytes(path);
  const std::string header = "YUV4MPEG2 W352 H288 C420jpeg Ip\nFRAME\n";
  // A 352x288 frame is 101376 + 2 * 25344 = 152064 bytes. The header string already includes the
  // first FRAME line; the two later frames add 6 bytes each for theirs. RGB planar input therefore
  // ends up stored as I420 too.
  ASSERT_EQ(b.size(), header.size() + 152064 + 2 * (6 + 152064));
  EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(header.size())), header);
  const std::vector<uint8_t> samples = cif.samples();
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), b.begin() + static_cast<long>(header.size())));
  // NV12's chroma is split into U (even bytes) and V (odd bytes).
  const size_t nv12_at = header.size() + 152064 + 6;
  // U starts after the 352 * 288 luma bytes and V another 176 * 144 bytes later, which are the
  // first two bytes of the interleaved row.
  EXPECT_EQ(b[nv12_at + 352 * 288], nv12.row(1, 0)[0]);
  EXPECT_EQ(b[nv12_at + 352 * 288 + 176 * 144], nv12.row(1, 0)[1]);
  opened_io full(IO_TYPE_IMAGE_OUT, "yuv4mpeg");
  ASSERT_EQ(io_open(&full.io, "/dev/full"), ERROR_SUCCESS);
  EXPECT_EQ(output_image(&full.io, &cif.image), ERROR_IO);
}

TEST(MjpegIo, RoundTripKeepsTheBytesAndTheWriteTime) {
  internal_test_clock clock;
  // The fixed clock makes the write time a known one second, which must come back from the reader
  // at the end of the trip.
  clock.now = qz_dur_from_us(1000000);
  temp_dir dir;
  const std::string path = dir.path + "/s.mjpeg";
  std::vector<uint8_t> jpeg(300);
  for (size_t i = 0; i < jpeg.size(); i++) jpeg[i] = static_cast<uint8_t>(i);
  image_t out{};
  out.format = IMAGE_FORMAT_JPEG;
  out.width = 640;
  out.height = 360;
  out.plane[0] = jpeg.data();
  // For JPEG data the pitch carries the length of the whole compressed picture, not the distance
  // between rows. The bytes are just a counting pattern, so the back end must store them without
  // decoding.
  out.pitch[0] = static_cast<int>(jpeg.size());
  {
    opened_io w(IO_TYPE_IMAGE_OUT, "mjpeg");
    EXPECT_EQ(io_new_open(&w.io), ERROR_NOT_INITIALISED);
    ASSERT_EQ(io_open(&w.io, path.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(output_image(&w.io, &out), ERROR_SUCCESS);
    image_t not_jpeg = out;
    not_jpeg.format = IMAGE_FORMAT_I420;
    EXPECT_EQ(output_image(&w.io, &not_jpeg), ERROR_INVALID_ARGUMENT);
  }
  const std::vector<uint8_t> b = file_bytes(path);
  // Each picture is stored behind a 16-byte record header. The refused I420 picture added nothing,
  // or the file would be longer.
  ASSERT_EQ(b.size(), 16 + jpeg.size());
  // The write time is kept as ticks of 90 per millisecond, so one second reads 90000.
  EXPECT_EQ(le32(b, 8), 90000u);
  std::vector<uint8_t> buffer(jpeg.size());
  image_t in{};
  in.raw = buffer.data();
  in.raw_size = static_cast<int>(buffer.size());
  opened_io r(IO_TYPE_IMAGE_IN, "mjpeg");
  ASSERT_EQ(io_open(&r.io, path.c_str()), ERROR_SUCCESS);
  qz_time t = 0;
  ASSERT_EQ(input_image(&r.io, &in, &t), ERROR_SUCCESS);
  EXPECT_EQ(in.format, static_cast<uint32_t>(IMAGE_FORMAT_JPEG));
  EXPECT_EQ(in.width, 640);
  EXPECT_EQ(in.height, 360);
  EXPECT_EQ(in.pitch[0], 300);
  EXPECT_EQ(in.size_bytes, 300);
  EXPECT_EQ(buffer, jpeg);
  EXPECT_EQ(t, qz_dur_from_us(1000000));
  EXPECT_EQ(input_image(&r.io, &in, &t), ERROR_END_OF_FILE);
  // Data larger than the buffer is refused before reading.
  opened_io again(IO_TYPE_IMAGE_IN, "mjpeg");
  ASSERT_EQ(io_open(&again.io, path.c_str()), ERROR_SUCCESS);
  // One byte less than the 300 stored, the closest size that must fail.
  in.raw_size = 299;
  EXPECT_EQ(input_image(&again.io, &in, &t), ERROR_OUT_OF_MEMORY);
  opened_io full(IO_TYPE_IMAGE_OUT, "mjpeg");
  ASSERT_EQ(io_open(&full.io, "/dev/full"), ERROR_SUCCESS);
  EXPECT_EQ(output_image(&full.io, &out), ERROR_IO);
}

TEST(Md5Io, OneLinePerFrame) {
  temp_dir dir;
  const std::string path = dir.path + "/out.md5";
  test_picture p(IMAGE_FORMAT_I420, 4, 2, 2);
  p.randomise(9);
  test_picture nv12(IMAGE_FORMAT_NV12, 4, 2);
  nv12.randomise(9);
  // NV12 hashes as I420: U from even bytes, V from odd bytes.
  test_picture same(IMAGE_FORMAT_I420, 4, 2);
  memcpy(same.row(0, 0), nv12.row(0, 0), 4);
  memcpy(same.row(0, 1), nv12.row(0, 1), 4);
  // A 4x2 picture has one chroma row of two samples, so NV12 bytes 0 and 2 go to U, and 1 and 3 to
  // V.
  for (int x = 0; x < 2; x++) {
    same.row(1, 0)[x] = nv12.row(1, 0)[2 * x];
    same.row(2, 0)[x] = nv12.row(1, 0)[2 * x + 1];
  }
  test_picture rgb(IMAGE_FORMAT_RGB, 4, 2);
  {
    opened_io out(IO_TYPE_IMAGE_OUT, "md5");
    ASSERT_EQ(io_open(&out.io, path.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&out.io, &p.image), ERROR_SUCCESS);
    // A refused picture takes no number here: the next line is 0002. That differs from the
    // numbered YUV writer, where it uses one up.
    EXPECT_EQ(output_image(&out.io, &rgb.image), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(output_image(&out.io, &nv12.image), ERROR_SUCCESS);
    EXPECT_EQ(output_image(&out.io, &same.image), ERROR_SUCCESS);
  }
  auto hex = [](test_picture &t) {
    const std::vector<uint8_t> s = t.samples();
    uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(s.data(), s.size(), d);
    std::string h;
    char two[3];
    for (uint8_t c : d) {
      snprintf(two, sizeof two, "%02x", c);
      h += two;
    }
    return h;
  };
  // Each frame hashes 8 + 2 + 2 = 12 bytes. The second line comes from the NV12 picture and the
  // third from its I420 twin, so both must carry the same digest.
  const std::string want = "ref_frame_0001.yuv 12 " + hex(p) + "\nref_frame_0002.yuv 12 " + hex(same) +
                           "\nref_frame_0003.yuv 12 " + hex(same) + "\n";
  const std::vector<uint8_t> b = file_bytes(path);
  EXPECT_EQ(std::string(b.begin(), b.end()), want);
  opened_io nowhere(IO_TYPE_IMAGE_OUT, "md5");
  // The listing is created on open, so a missing directory already fails here and not at the first
  // frame.
  EXPECT_EQ(io_open(&nowhere.io, (dir.path + "/no/x.md5").c_str()), ERROR_INVALID_ARGUMENT);
}

}  // namespace
