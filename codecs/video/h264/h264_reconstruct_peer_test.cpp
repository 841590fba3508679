// Decoded pictures against ffmpeg's, frame by frame, for streams that
// x264 codes. Each row is one stream.

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/temp_dir.h"

namespace {

// Intra pictures without deblocking, from the finest quantiser up.
const h264_compare_row kRows[] = {
    {"qp1", "keyint=1:no-deblock=1:qp=1"},
    {"qp10", "keyint=1:no-deblock=1:qp=10"},
    {"qp22", "keyint=1:no-deblock=1:qp=22"},
    {"qp36", "keyint=1:no-deblock=1:qp=36"},
    {"qp51", "keyint=1:no-deblock=1:qp=51"},
    {"chroma_offset", "keyint=1:no-deblock=1:qp=30:chroma-qp-offset=-7"},
    {"chroma_offset_up", "keyint=1:no-deblock=1:qp=40:chroma-qp-offset=12"},
    {"constrained_intra", "keyint=1:no-deblock=1:qp=26:constrained-intra=1"},
    {"slices_mid_row", "keyint=1:no-deblock=1:qp=26:slice-max-mbs=7"},
    {"slices4", "keyint=1:no-deblock=1:qp=20:slices=4"},
    {"i16x16_only", "keyint=1:no-deblock=1:qp=26:analyse=none", 176, 144, 3},
    {"rate_control", "keyint=1:no-deblock=1:bitrate=300", 352, 288, 6},
    {"cropped", "keyint=1:no-deblock=1:qp=24", 100, 58, 3},
    {"one_column", "keyint=1:no-deblock=1:qp=20", 16, 64, 3},
    {"mandelbrot", "keyint=1:no-deblock=1:qp=18", 160, 96, 3, "mandelbrot"},
};

TEST(H264ReconstructPeer, StreamsEqualFfmpegFrameByFrame) {
  temp_dir dir("qz_h264r_");
  for (const h264_compare_row &row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string stream = dir.path + "/" + row.name + ".264";
    ASSERT_TRUE(h264_encode_row(row, stream));
    std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
    h264_decode_context_init(ctx.get(), false);
    h264_frames ours = h264_decode_with_lumps(h264_read_file(stream), ctx.get());
    h264_decode_context_deinit(ctx.get());
    h264_frames theirs =
        h264_ffmpeg_frames(stream, dir.path + "/" + row.name + ".yuv", row.width, row.height);
    ASSERT_EQ(theirs.frames.size(), static_cast<size_t>(row.frames));
    EXPECT_EQ(ours.width, row.width);
    EXPECT_EQ(ours.height, row.height);
    std::string where;
    const int frame = h264_first_difference(ours, theirs, &where);
    EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
  }
}

}  // namespace
