// ffmpeg's H.263 streams decoded here and by ffmpeg itself: every picture
// must come out, and each must be as close to ffmpeg's as two IDCTs that
// both meet IEEE 1180 can be.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "codecs/video/h263/h263_test_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

namespace {

struct stream_case {
  const char *name;
  int width, height, frames;
  const char *codec;
  std::vector<std::string> options;
};

void decode_and_compare(const stream_case &c, double min_psnr) {
  temp_dir dir;
  const std::string file = dir.path + "/" + c.name + ".h263";
  ASSERT_TRUE(h263_ffmpeg_encode(file, c.width, c.height, c.frames, c.codec, c.options));
  std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, dir.path + "/ref.yuv", c.width, c.height);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(c.frames)) << c.name;
  h263_session ours(std::max(c.width, 704), std::max(c.height, 576));
  ours.start();
  EXPECT_EQ(ours.feed_file(file), static_cast<size_t>(c.frames)) << c.name;
  for (error_code rc : ours.results) ASSERT_EQ(rc, ERROR_SUCCESS) << c.name;
  ASSERT_EQ(ours.pictures.size(), theirs.size()) << c.name;
  double worst = 99;
  for (size_t i = 0; i < theirs.size(); i++) {
    double p = h263_psnr(ours.pictures[i], theirs[i]);
    worst = std::min(worst, p);
    EXPECT_GE(p, min_psnr) << c.name << " picture " << i;
    // Chroma has no stated margin; a plane overwritten by luma rows would be far below this.
    EXPECT_GE(h263_psnr(ours.pictures[i], theirs[i], 1), 40) << c.name << " picture " << i;
    EXPECT_GE(h263_psnr(ours.pictures[i], theirs[i], 2), 40) << c.name << " picture " << i;
  }
  ::testing::Test::RecordProperty(std::string("worst_psnr_") + c.name, std::to_string(worst));
  printf("%s: worst PSNR-Y %.2f dB\n", c.name, worst);
}

TEST(H263DecodePeer, StandardSizesMatchFfmpeg) {
  const std::vector<stream_case> cases = {
      {"sqcif_intra", 128, 96, 12, "h263", {"-g", "1"}},
      {"qcif_gop", 176, 144, 30, "h263", {"-g", "300"}},
      {"cif_ps", 352, 288, 20, "h263", {"-g", "300", "-ps", "500"}},
      {"4cif_gop", 704, 576, 12, "h263", {"-g", "300"}},
      {"16cif_ps", 1408, 1152, 6, "h263", {"-g", "300", "-ps", "500"}},
  };
  for (const auto &c : cases) decode_and_compare(c, 50);
}

TEST(H263DecodePeer, CustomSizesOfTheExtendedHeaderMatchFfmpeg) {
  const std::vector<stream_case> cases = {
      {"p640x360", 640, 360, 20, "h263p", {"-threads", "1", "-g", "300"}},
      {"p100x52", 100, 52, 20, "h263p", {"-threads", "1", "-g", "300"}},
      {"p352x288", 352, 288, 10, "h263p", {"-threads", "1", "-g", "1"}},
  };
  for (const auto &c : cases) decode_and_compare(c, 50);
}

TEST(H263DecodePeer, LongStreamsWithOneIntraStayWithinTheIdctMargin) {
  decode_and_compare({"cif300", 352, 288, 300, "h263", {"-g", "300"}}, 50);
  decode_and_compare({"4cif300", 704, 576, 300, "h263", {"-g", "300"}}, 50);
}

}  // namespace

namespace {

TEST(H263DecodePeer, AnnexesFfmpegCanUseAreRefusedByName) {
  struct {
    const char *codec;
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {"h263p", {"-threads", "1", "-umv", "1"}, "OPPTYPE annex D (unrestricted motion vectors)."},
      {"h263p", {"-threads", "1", "-aiv", "1"}, "OPPTYPE annex S (alternative inter VLC)."},
      {"h263p", {"-threads", "1", "-flags", "+aic"}, "OPPTYPE annex I (advanced intra coding)."},
      {"h263p", {"-threads", "1", "-flags", "+loop"}, "OPPTYPE annex J (deblocking filter)."},
      {"h263p", {"-threads", "4"}, "OPPTYPE annex K (slice structure)."},
      {"h263", {"-obmc", "1"}, "PTYPE annex F (advanced prediction)."},
      {"h263p", {"-threads", "1", "-r", "25"}, "OPPTYPE custom picture clock frequency."},
      {"h263p", {"-threads", "1", "-r", "30"}, "OPPTYPE custom picture clock frequency."},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/refused.h263";
    ASSERT_TRUE(h263_ffmpeg_encode(file, 176, 144, 3, c.codec, c.options));
    h263_session s;
    s.start();
    log_capture log(DEBUG_LEVEL_ERROR);
    EXPECT_EQ(s.feed_file(file), 3u);
    EXPECT_TRUE(log.has(std::string("H.263 part unimplemented: ") + c.message)) << c.message;
    EXPECT_TRUE(s.pictures.empty()) << c.message;
    for (error_code rc : s.results) EXPECT_EQ(rc, ERROR_INTRA_NEEDED) << c.message;
  }
}

}  // namespace

namespace {

// The same pictures arriving as one lump per GOB, as RFC 2190 mode A makes them.
TEST(H263DecodePeer, GobLumpsDecodeLikeWholePictures) {
  temp_dir dir;
  const std::string file = dir.path + "/gobs.h263";
  ASSERT_TRUE(h263_ffmpeg_encode(file, 128, 96, 10, "h263", {"-ps", "200", "-q:v", "12"}));
  std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, dir.path + "/ref.yuv", 128, 96);
  std::vector<uint8_t> d = file_bytes(file);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && (d[i + 2] & 0x80)) starts.push_back(i);
  starts.push_back(d.size());
  h263_session s(128, 96);
  s.start();
  for (size_t k = 0; k + 1 < starts.size(); k++) {
    const bool first = (d[starts[k] + 2] & 0xFC) == 0x80;
    const bool last = starts[k + 1] == d.size() || (d[starts[k + 1] + 2] & 0xFC) == 0x80;
    EXPECT_EQ(s.feed(d.data() + starts[k], starts[k + 1] - starts[k], (first ? 1u : 0u) | (last ? 2u : 0u)),
              ERROR_SUCCESS)
        << k;
  }
  char stats[1024];
  ASSERT_EQ(video_decoder_get_parameter(&s.codec, "debug_stats", stats, sizeof stats), ERROR_SUCCESS);
  EXPECT_NE(std::string(stats).find("Errors:  syntax 0 decode 0 dropped frames 0"), std::string::npos) << stats;
  ASSERT_EQ(s.pictures.size(), theirs.size());
  for (size_t i = 0; i < theirs.size(); i++) EXPECT_GE(h263_psnr(s.pictures[i], theirs[i]), 50) << i;
}

}  // namespace
