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
    // Predicted pictures, then the deblocking filter.
    {"p_no_deblock", "ref=3:no-deblock=1:qp=26", 176, 144, 12},
    {"p_deblock", "ref=3:qp=26", 176, 144, 12},
    {"p_deblock_low_qp", "ref=3:qp=12", 176, 144, 8},
    {"p_deblock_high_qp", "ref=3:qp=45", 176, 144, 8},
    {"deblock_offsets", "ref=3:deblock=-3,-3:qp=30", 176, 144, 8},
    {"deblock_strong", "ref=3:deblock=6,6:qp=36", 176, 144, 8},
    {"partitions_all", "ref=3:partitions=all:qp=24", 176, 144, 12},
    {"me_umh", "ref=3:me=umh:merange=64:qp=24", 352, 288, 8},
    {"p_slices4", "ref=3:slices=4:qp=28", 176, 144, 8},
    {"p_constrained_intra", "ref=3:constrained-intra=1:qp=28", 176, 144, 8},
    {"p_cropped", "ref=3:qp=26", 100, 58, 8},
    {"p_mandelbrot", "ref=3:qp=22:bitrate=400", 352, 288, 12, "mandelbrot"},
    {"p_chroma_offset", "ref=3:qp=30:chroma-qp-offset=-5", 176, 144, 8},
};

// Each row is encoded to its own file, which is then decoded twice: by this decoder into ours and
// by ffmpeg into theirs. The scoped trace puts the row's name on any failure inside the loop body.
TEST(H264ReconstructPeer, StreamsEqualFfmpegFrameByFrame) {
  temp_dir dir("qz_h264r_");
  for (const h264_compare_row &row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string stream = dir.path + "/" + row.name + ".264";
    // An ASSERT leaves the whole test, so a row that cannot be encoded also stops the rows after
    // it. The EXPECT checks further down let the loop go on to the next row.
    ASSERT_TRUE(h264_encode_row(row, stream));
    // A new context for every row keeps one stream's decoder state from reaching the next stream.
    std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
    h264_decode_context_init(ctx.get(), false);
    h264_frames ours = h264_decode_with_lumps(h264_read_file(stream), ctx.get());
    h264_decode_context_deinit(ctx.get());
    // ffmpeg's raw output goes to a .yuv file, and the caller supplies the frame size. For the
    // cropped rows that is the visible 100x58, although whole macroblocks would cover 112x64.
    h264_frames theirs =
        h264_ffmpeg_frames(stream, dir.path + "/" + row.name + ".yuv", row.width, row.height);
    // Checked before the comparison, so a reference that came out short or empty cannot pass for
    // agreement.
    ASSERT_EQ(theirs.frames.size(), static_cast<size_t>(row.frames));
    EXPECT_EQ(ours.width, row.width);
    EXPECT_EQ(ours.height, row.height);
    std::string where;
    const int frame = h264_first_difference(ours, theirs, &where);
    // A result of -1 means that no frame differs. Otherwise the message gives the frame number and
    // the text left in where.
    EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
  }
}

// Long-term references (marked at the IDR and by operations 4, 6 and 1,
// chosen by list modification) and temporal layers, from libopenh264.
TEST(H264ReconstructPeer, LongTermAndTemporalLayerStreamsEqualFfmpeg) {
  temp_dir dir("qz_h264r_");
  // The last argument 0 keeps a value that is already in the environment; the path built in
  // through the macro serves only when there is none.
  setenv("QZ_BIN_DIR", QZ_BIN_DIR, 0);
  ASSERT_TRUE(h264_make_streams(dir.path, {"ltr", "temporal"}));
  for (const char *name : {"ltr", "temporal"}) {
    SCOPED_TRACE(name);
    const std::string stream = dir.path + "/" + name + ".264";
    std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
    h264_decode_context_init(ctx.get(), false);
    h264_frames ours = h264_decode_with_lumps(h264_read_file(stream), ctx.get());
    // Read before the deinit call below, while the context is still live. Matching pictures alone
    // would not show that the decoder had counted an error.
    EXPECT_EQ(ctx->decode_errors, 0u);
    h264_decode_context_deinit(ctx.get());
    h264_frames theirs = h264_ffmpeg_frames(stream, dir.path + "/" + name + ".yuv", 352, 288);
    // Both streams are expected to hold 12 frames of 352x288, the size passed to ffmpeg above.
    ASSERT_EQ(theirs.frames.size(), 12u);
    std::string where;
    const int frame = h264_first_difference(ours, theirs, &where);
    EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
  }
}

}  // namespace
