#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "codecs/video/h263/h263_test_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

namespace {

std::vector<uint8_t> read_all(const std::string &path) {
  return file_bytes(path);
}

struct lump_buffer {
  std::vector<uint8_t> data = std::vector<uint8_t>(VIDEO_LUMP_INPUT_WINDOW + 16);
  lump_t lump{};
  lump_buffer() { lump.data = data.data(); }
};

TEST(H263Io, ReadsFfmpegFilesPictureByPictureAndWritesThemBack) {
  temp_dir dir;
  const std::string file = dir.path + "/in.h263", copy = dir.path + "/out.h263";
  ASSERT_TRUE(h263_ffmpeg_encode(file, 176, 144, 25, "h263", {"-g", "10"}));
  const std::vector<uint8_t> bytes = read_all(file);
  const auto expected = h263_pictures_of(bytes);
  ASSERT_EQ(expected.size(), 25u);

  io_t in{}, out{};
  ASSERT_EQ(io_create(&in, IO_TYPE_LUMP_IN, "h263"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&in, "filename", file.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&in), ERROR_SUCCESS);
  ASSERT_EQ(io_create(&out, IO_TYPE_LUMP_OUT, "h263"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&out, "filename", copy.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&out), ERROR_SUCCESS);
  lump_buffer b;
  size_t n = 0;
  error_code rc;
  while ((rc = input_lump(&in, &b.lump)) == ERROR_SUCCESS) {
    ASSERT_LT(n, expected.size());
    EXPECT_EQ(b.lump.flags, 3u);
    EXPECT_EQ(b.lump.start_bit, 0u);
    EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.begin() + b.lump.end_bit / 8), expected[n]) << n;
    EXPECT_EQ(output_lump(&out, &b.lump), ERROR_SUCCESS);
    n++;
  }
  EXPECT_EQ(rc, ERROR_END_OF_FILE);
  EXPECT_EQ(n, expected.size());
  b.lump.end_bit = 0;
  EXPECT_EQ(output_lump(&out, &b.lump), ERROR_UNKNOWN);
  io_new_close(&out);
  io_new_close(&in);
  io_destroy(&out);
  io_destroy(&in);
  EXPECT_EQ(read_all(copy), bytes);
  EXPECT_EQ(h263_ffmpeg_decode(copy, dir.path + "/copy.yuv", 176, 144).size(), 25u);
}

TEST(H263Io, RefusesWhatItDoesNotServe) {
  temp_dir dir;
  io_t io{};
  // No picture slots: image kinds cannot even be made.
  EXPECT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "h263"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(io_create(&io, IO_TYPE_IMAGE_OUT, "h263"), ERROR_NOT_SUPPORTED);

  ASSERT_EQ(io_create(&io, IO_TYPE_LUMP_IN, "h263"), ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameter(&io, "filename", (dir.path + "/missing.h263").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(io_new_open(&io), ERROR_NOT_FOUND);
  lump_buffer b;
  EXPECT_NE(input_lump(&io, &b.lump), ERROR_SUCCESS);
  io_destroy(&io);

  // A long name is cut to 255 characters: the file made is the cut one.
  const std::string name = dir.path + "/" + std::string(300 - dir.path.size() - 1, 'n');
  ASSERT_EQ(io_create(&io, IO_TYPE_LUMP_OUT, "h263"), ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameter(&io, "filename", name.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(io_new_open(&io), ERROR_SUCCESS);
  EXPECT_TRUE(std::ifstream(name.substr(0, 255)).good());
  EXPECT_EQ(io_set_parameter(&io, "other", "1"), ERROR_INVALID_ARGUMENT);
  io_destroy(&io);
}

}  // namespace
