// Choosing an io by device, file or target name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/io/io_harness.h"
#include "tests/support/opened_io.h"
#include "tests/support/temp_dir.h"

namespace {

// Collects the parameters the fake camera receives. It sits at file scope because the callbacks
// are plain functions, and it must be cleared before each case.
std::vector<std::string> seen;

error_code cam_create(io_t *) { return ERROR_SUCCESS; }
error_code cam_nothing(io_t *) { return ERROR_SUCCESS; }
error_code cam_set(io_t *, const char *name, const char *value) {
  seen.push_back(std::string(name) + "=" + (value ? value : ""));
  return ERROR_SUCCESS;
}
error_code cam_input(io_t *, image_t *, qz_time *) { return ERROR_SUCCESS; }

TEST(IoHarness, InputsByDeviceNameOrFileEnding) {
  // The fake stands in for a real camera, so /dev/video names can be tested without a device and
  // the parameters passed can be seen.
  const io_ops_t camera = {.nice_name = "fake camera", .name = "camera", .io_create = cam_create,
                           .io_open = cam_nothing, .io_close = cam_nothing, .io_destroy = cam_nothing,
                           .io_set_parameter = cam_set, .input_image = cam_input};
  io_register(&camera);
  const struct {
    const char *source, *filename;
    error_code result;
    const char *backend;
    std::vector<std::string> params;
  } cases[] = {
      {"/dev/video0", nullptr, ERROR_SUCCESS, "camera", {}},
      {"/dev/video1", "cam.cfg", ERROR_SUCCESS, "camera", {"filename=cam.cfg"}},
      {"testcard", nullptr, ERROR_SUCCESS, "testcard", {}},
      {"clip.y4m", "ignored", ERROR_SUCCESS, "yuv4mpeg", {}},
      {"f%d.bmp", nullptr, ERROR_SUCCESS, "bitmap", {}},
      {"s.mjpeg", nullptr, ERROR_SUCCESS, "mjpeg", {}},
      {"v4l2", nullptr, ERROR_NOT_SUPPORTED, nullptr, {}},
      {"tcp://127.0.0.1:1", nullptr, ERROR_NOT_SUPPORTED, nullptr, {}},
  };
  // Only the fake camera records parameters, so the list stays empty for the other back ends even
  // when a filename is set on them. The v4l2 and tcp sources are recognised, but creating their io
  // fails.
  for (const auto &c : cases) {
    seen.clear();
    io_t io{};
    EXPECT_EQ(create_input(&io, c.source, c.filename), c.result) << c.source;
    EXPECT_EQ(seen, c.params) << c.source;
    if (c.result != ERROR_SUCCESS) continue;
    EXPECT_STREQ(io_list[io.backend].name, c.backend);
    EXPECT_EQ(io.type, static_cast<uint32_t>(IO_TYPE_IMAGE_IN));
    io_destroy(&io);
  }
}

// The call runs in a child process, so its exit ends that child and not the test run; both the
// status and the message on stderr are checked.
TEST(IoHarnessDeathTest, UnknownInputEndsTheProcess) {
  EXPECT_EXIT(
      {
        io_t io{};
        create_input(&io, "clip.avi", nullptr);
      },
      ::testing::ExitedWithCode(1), "Bad input file: 'clip.avi'");
}

TEST(IoHarness, OutputsByNameOrFileEnding) {
  temp_dir dir;
  const std::string hash = dir.path + "/frames.hash", y4m = dir.path + "/o.y4m";
  const struct {
    std::string target;
    error_code result;
    const char *backend;
  } cases[] = {
      {hash, ERROR_SUCCESS, "md5"},       {y4m, ERROR_SUCCESS, "yuv4mpeg"},
      {"ab", ERROR_INVALID_ARGUMENT, nullptr}, {"o.png", ERROR_INVALID_ARGUMENT, nullptr},
      {"xv", ERROR_NOT_SUPPORTED, nullptr},    {"fb", ERROR_NOT_SUPPORTED, nullptr},
  };
  for (const auto &c : cases) {
    io_t io{};
    // A marker that creation would overwrite. "ab" is under four characters and "o.png" has no
    // known ending, so both must fail with it untouched; "xv" and "fb" are known names and fail
    // only at creation.
    io.backend = 9999;
    EXPECT_EQ(start_output(c.target.c_str(), &io, 64, 48, "title"), c.result) << c.target;
    if (c.result == ERROR_INVALID_ARGUMENT) {
      EXPECT_EQ(io.backend, 9999u) << "created nothing";
    }
    if (c.result != ERROR_SUCCESS) continue;
    EXPECT_STREQ(io_list[io.backend].name, c.backend);
    io_close(&io);
  }
  // The whole target is the file name: the listing was created there.
  EXPECT_TRUE(std::ifstream(hash).good());
}

TEST(IoHarness, StartInputOpens) {
  temp_dir dir;
  const std::string y4m = dir.path + "/in.y4m";
  // The header line alone is enough, since opening reads no frame. The temporary stream closes the
  // file at the end of the statement.
  std::ofstream(y4m) << "YUV4MPEG2 W8 H8\n";
  io_t io{};
  ASSERT_EQ(start_input(&io, y4m.c_str(), nullptr), ERROR_SUCCESS);
  io_close(&io);
  EXPECT_EQ(start_input(&io, (dir.path + "/none.y4m").c_str(), nullptr), ERROR_INVALID_ARGUMENT);
  // The failed start had already created the io before its open failed, so it still has to be
  // closed.
  io_close(&io);
}

}  // namespace
