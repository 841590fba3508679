// The "h264" and "qzv" encoders through the codec registry: their streams
// decoded by ffmpeg and by the own decoder equal the reconstructed pictures
// the encoder reports, frame by frame.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/h264_encoder.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/temp_dir.h"

namespace {

using params = std::vector<std::pair<std::string, std::string>>;

// Two independent decodes of the same stream, plus what ffmpeg printed while checking it.
struct decoded {
  h264_frames ffmpeg, own;
  std::string ffmpeg_errors;
};

// Runs ffmpeg twice, first with a null output to collect its messages, then to get the frames, and
// after that decodes the same bytes with a fresh context of the own decoder. name forms the file
// names, so it should differ between streams in one directory.
decoded decode_both(const std::string &dir, const std::string &name, const std::vector<uint8_t> &stream, int width,
                    int height) {
  decoded d;
  const std::string path = dir + "/" + name + ".264";
  // The temporary closes the file at the end of the statement, before ffmpeg reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"},
           &d.ffmpeg_errors);
  d.ffmpeg = h264_ffmpeg_frames(path, dir + "/" + name + ".yuv", width, height);
  std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  d.own = h264_decode_with_lumps(stream, ctx.get());
  h264_decode_context_deinit(ctx.get());
  return d;
}

// Uses EXPECT throughout, so a mismatch in one decoder does not hide the result of the other; -1
// means no difference was found.
void expect_same(const h264_frames &recon, const decoded &d, size_t frames) {
  EXPECT_EQ(d.ffmpeg_errors, "");
  EXPECT_EQ(recon.frames.size(), frames);
  std::string where;
  int f = h264_first_difference(d.ffmpeg, recon, &where);
  EXPECT_EQ(f, -1) << "ffmpeg differs from the reconstruction at frame " << f << ", " << where;
  f = h264_first_difference(d.own, recon, &where);
  EXPECT_EQ(f, -1) << "our decoder differs from the reconstruction at frame " << f << ", " << where;
}

TEST(H264EncoderPeer, FixedQpStreamsDecodeToTheReconstruction) {
  temp_dir dir("qz_h264enc_");
  const int w = 176, h = 144, n = 5;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=24:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  // Covers both ends of the QP range, 0 and 51. Each QP gets a new session, so every stream starts
  // with its own IDR picture.
  for (int qp : {0, 6, 11, 12, 20, 28, 36, 44, 51}) {
    SCOPED_TRACE(qp);
    h264_encode_session s(VIDEO_CODEC_H264, {{"qp", std::to_string(qp)}});
    ASSERT_TRUE(s.open_ok);
    for (const auto &f : frames) ASSERT_EQ(s.encode(f, w, h), ERROR_SUCCESS);
    // SPS and PPS, then one IDR slice: the first lump of the frame is key.
    ASSERT_GE(s.units.size(), 3u);
    // Both flags are masked and compared together, so having only one of them fails.
    EXPECT_EQ(s.units[0].flags & (LUMP_FLAG_FIRST | LUMP_FLAG_KEY), LUMP_FLAG_FIRST | LUMP_FLAG_KEY);
    EXPECT_EQ(s.frame_ends.size(), size_t(n));
    expect_same(s.recon, decode_both(dir.path, "qp" + std::to_string(qp), s.annexb, w, h), n);
  }
}

}  // namespace

