// Decoded pictures against ffmpeg's, frame by frame, for streams that
// x264 codes. Each row is one stream.

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/h264/h264_compare_rows.h"
#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(H264ReconstructPeer, StreamsEqualFfmpegFrameByFrame) {
  temp_dir dir("qz_h264r_");
  for (const h264_compare_row &row : kH264CompareRows) {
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

// Long-term references (marked at the IDR and by operations 4, 6 and 1,
// chosen by list modification) and temporal layers, from libopenh264.
TEST(H264ReconstructPeer, LongTermAndTemporalLayerStreamsEqualFfmpeg) {
  temp_dir dir("qz_h264r_");
  setenv("QZ_BIN_DIR", QZ_BIN_DIR, 0);
  ASSERT_TRUE(h264_make_streams(dir.path, {"ltr", "temporal"}));
  for (const char *name : {"ltr", "temporal"}) {
    SCOPED_TRACE(name);
    const std::string stream = dir.path + "/" + name + ".264";
    std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
    h264_decode_context_init(ctx.get(), false);
    h264_frames ours = h264_decode_with_lumps(h264_read_file(stream), ctx.get());
    EXPECT_EQ(ctx->decode_errors, 0u);
    h264_decode_context_deinit(ctx.get());
    h264_frames theirs = h264_ffmpeg_frames(stream, dir.path + "/" + name + ".yuv", 352, 288);
    ASSERT_EQ(theirs.frames.size(), 12u);
    std::string where;
    const int frame = h264_first_difference(ours, theirs, &where);
    EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
  }
}

}  // namespace
