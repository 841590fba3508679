// Conversion and scaling against ffmpeg and libyuv on ffmpeg's testsrc2
// frames made at run time.
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/image/image_convert.h"
#include "base/image/image_scale.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_process.h"

namespace {

// Checks the project's conversions and scaling against two independent implementations on the same
// input. ffmpeg runs as a separate process that exchanges raw files through a temporary directory,
// while libyuv is called in-process on the test pictures' rows. Each test loads a generated frame,
// runs the project's function and a peer's, then compares the samples either exactly or within a
// small tolerance. The tests are skipped when ffmpeg cannot be run.
std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Asking for the version is a cheap run that succeeds only if the program can be started.
bool have_ffmpeg() { return test_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-version"}); }

// One testsrc2 frame in ffmpeg's pixel format `fmt`.
std::vector<uint8_t> testsrc(const temp_dir &dir, int w, int h, const char *fmt) {
  // The name carries format and width but not height, so two sizes of equal width would share a
  // file within one directory.
  const std::string out = dir.path + "/" + fmt + std::to_string(w) + ".raw";
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (!test_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=" + size + ":rate=1", "-frames:v", "1", "-pix_fmt", fmt, "-f", "rawvideo", out}))
    return {};
  return read_all(out);
}

// ffmpeg's conversion of raw bytes from one pixel format to another.
std::vector<uint8_t> ffmpeg_convert(const temp_dir &dir, const std::vector<uint8_t> &in, int w, int h,
                                    const char *from, const char *to, const std::vector<std::string> &flags) {
  // These names are fixed, so each call overwrites the last one's files; calls sharing a directory
  // must not overlap.
  const std::string src = dir.path + "/in.raw", dst = dir.path + "/out.raw";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffmpeg opens it.
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", from,
                                   "-s", std::to_string(w) + "x" + std::to_string(h), "-i", src};
  // Placed after the input, so ffmpeg applies them to the output.
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-pix_fmt", to, "-f", "rawvideo", dst});
  if (!test_run(args)) return {};
  return read_all(dst);
}

// Spreads tightly packed bytes over rows that may be padded, plane after plane. The input must
// hold at least the sum of rows times row bytes over the planes.
void load(test_picture &p, const std::vector<uint8_t> &bytes) {
  size_t at = 0;
  for (int i = 0; i < p.planes; i++)
    for (int y = 0; y < p.rows[i]; y++, at += static_cast<size_t>(p.row_bytes[i]))
      memcpy(p.row(i, y), bytes.data() + at, static_cast<size_t>(p.row_bytes[i]));
}

int max_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // 256 is larger than two bytes can differ, so a missing or short peer result fails whatever the
  // tolerance.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); i++) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Widths and heights are even, so 4:2:0 chroma halves without a remainder and rounding of odd
// sizes plays no part.
const int kSizes[][2] = {{640, 360}, {1280, 720}, {1920, 1080}};

TEST(ImagePeers, YuyvToI420EqualsFfmpegAndLibyuv) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  temp_dir dir;
  for (const auto &s : kSizes) {
    const int w = s[0], h = s[1];
    test_picture yuyv(IMAGE_FORMAT_YUYV, w, h), ours(IMAGE_FORMAT_I420, w, h), theirs(IMAGE_FORMAT_I420, w, h);
    load(yuyv, testsrc(dir, w, h, "yuyv422"));
    ASSERT_EQ(image_yuyv_to_i420(&ours.image, &yuyv.image), ERROR_SUCCESS);
    // Exact equality is expected: the input is already YUV, so there is no colour matrix to round,
    // only the vertical averaging of chroma.
    EXPECT_EQ(ours.samples(), ffmpeg_convert(dir, yuyv.samples(), w, h, "yuyv422", "yuv420p", {})) << w;
    ASSERT_EQ(libyuv::YUY2ToI420(yuyv.row(0, 0), yuyv.image.pitch[0], theirs.row(0, 0), theirs.image.pitch[0],
                                 theirs.row(1, 0), theirs.image.pitch[1], theirs.row(2, 0), theirs.image.pitch[2], w, h),
              0);
    EXPECT_EQ(ours.samples(), theirs.samples()) << w;
  }
}

TEST(ImagePeers, RgbToI420AndBackAgainstPeers) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  temp_dir dir;
  for (const auto &s : kSizes) {
    const int w = s[0], h = s[1];
    test_picture rgb(IMAGE_FORMAT_RGB, w, h), ours(IMAGE_FORMAT_I420, w, h), theirs(IMAGE_FORMAT_I420, w, h);
    load(rgb, testsrc(dir, w, h, "rgb24"));
    ASSERT_EQ(image_rgb_to_i420(&ours.image, &rgb.image), ERROR_SUCCESS);
    // Area flags: the default ones move chroma by up to 17.
    EXPECT_LE(max_difference(ours.samples(),
                             ffmpeg_convert(dir, rgb.samples(), w, h, "rgb24", "yuvj420p", {"-sws_flags", "area"})),
              1)
        << w;
    // libyuv's RAW is R, G, B in memory.
    ASSERT_EQ(libyuv::RAWToJ420(rgb.row(0, 0), rgb.image.pitch[0], theirs.row(0, 0), theirs.image.pitch[0],
                                theirs.row(1, 0), theirs.image.pitch[1], theirs.row(2, 0), theirs.image.pitch[2], w, h),
              0);
    // J420 is full range like ffmpeg's yuvj420p, so both peers judge the same conversion; libyuv's
    // fixed-point arithmetic gets one more step of tolerance.
    EXPECT_LE(max_difference(ours.samples(), theirs.samples()), 2) << w;
    // Both return conversions start from our own I420 picture, so differences in the forward step
    // do not count against this one.
    test_picture back(IMAGE_FORMAT_RGB, w, h), peer(IMAGE_FORMAT_RGB, w, h);
    ASSERT_EQ(image_i420_to_rgb(&back.image, &ours.image), ERROR_SUCCESS);
    ASSERT_EQ(libyuv::J420ToRAW(ours.row(0, 0), ours.image.pitch[0], ours.row(1, 0), ours.image.pitch[1], ours.row(2, 0),
                                ours.image.pitch[2], peer.row(0, 0), peer.image.pitch[0], w, h),
              0);
    EXPECT_LE(max_difference(back.samples(), peer.samples()), 1) << w;
  }
}

TEST(ImagePeers, BoxReductionsAgainstLibyuv) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  temp_dir dir;
  // Both factors divide 1920x1080 evenly, giving 960x540 and 640x360, and the chroma planes shrink
  // by the same whole factor.
  for (int f : {2, 3}) {
    const int w = 1920, h = 1080, dw = w / f, dh = h / f;
    test_picture src(IMAGE_FORMAT_I420, w, h), ours(IMAGE_FORMAT_I420, dw, dh), theirs(IMAGE_FORMAT_I420, dw, dh);
    load(src, testsrc(dir, w, h, "yuv420p"));
    ASSERT_EQ(image_scale(&ours.image, &src.image), ERROR_SUCCESS);
    ASSERT_EQ(libyuv::I420Scale(src.row(0, 0), src.image.pitch[0], src.row(1, 0), src.image.pitch[1], src.row(2, 0),
                                src.image.pitch[2], w, h, theirs.row(0, 0), theirs.image.pitch[0], theirs.row(1, 0),
                                theirs.image.pitch[1], theirs.row(2, 0), theirs.image.pitch[2], dw, dh,
                                libyuv::kFilterBox),
              0);
    const auto a = ours.samples(), b = theirs.samples();
    EXPECT_LE(max_difference(a, b), 1) << f;
    // The 2x box truncates where libyuv rounds.
    if (f == 2) {
      // Together with the tolerance of 1 above, this pins each sample to libyuv's value or one
      // below it. A box summing to 7 shows why: 7 / 4 truncates to 1, while (7 + 2) / 4 rounds to
      // 2.
      for (size_t i = 0; i < a.size(); i++) ASSERT_LE(a[i], b[i]) << i;
    }
  }
}

}  // namespace
