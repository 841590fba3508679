// The frame check against ffmpeg: a Python tool sums a line of each picture
// ffmpeg decodes and puts the records into the stream as frame-check SEI
// units; our decoder checks them against its own pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/decoder/h264_sei.h"
#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

const std::string tool = std::string(QZ_SOURCE_DIR) + "/tests/support/h264/frame_check_sei.py";

struct outcome {
  int intra_needed_results = 0;  // units answered with 16
  std::vector<std::vector<uint8_t>> rtcp;
};

void keep_rtcp(const uint8_t *packet, size_t length, void *user) {
  static_cast<outcome *>(user)->rtcp.emplace_back(packet, packet + length);
}

// Every unit's result and the feedback the decoder sent.
outcome decode_units(h264_decode_context_t *ctx, const std::vector<uint8_t> &stream) {
  outcome out;
  ctx->user_data = &out;
  h264_feed_units(stream, ctx, [&](error_code rc) { out.intra_needed_results += rc == ERROR_INTRA_NEEDED; });
  return out;
}

struct context_deleter {
  void operator()(h264_decode_context_t *c) const {
    h264_decode_context_deinit(c);
    delete c;
  }
};
using context_ptr = std::unique_ptr<h264_decode_context_t, context_deleter>;

context_ptr make_context(int mode, bool feedback) {
  context_ptr ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  ctx->frame_check_sei = mode;
  if (feedback) {
    ctx->rtcp_packet_loss_indication_capability = 1;
    ctx->rtcp_callback = keep_rtcp;
  }
  return ctx;
}

bool is_pli(const std::vector<uint8_t> &p) { return p.size() == 12 && p[0] == 0x81 && p[1] == 206; }

class H264FrameCheckPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new temp_dir("qz_h264fc_");
    const h264_compare_row row{"fc", "ref=3:qp=26", 176, 144, 12};
    source = dir->path + "/source.264";
    ASSERT_TRUE(h264_encode_row(row, source));
    const h264_compare_row idr_row{"fc_idr", "keyint=5:min-keyint=5:scenecut=0:ref=3:qp=26", 176, 144, 12};
    idr_source = dir->path + "/idr.264";
    ASSERT_TRUE(h264_encode_row(idr_row, idr_source));
  }
  static void TearDownTestSuite() { delete dir; }

  // The stream with records from ffmpeg's pictures; nullopt-like empty on failure.
  static std::vector<uint8_t> with_records(bool trailing, int alter_from,
                                           const std::string &from = source) {
    const std::string out = from + "_" + std::to_string(trailing) + "_" + std::to_string(alter_from) + ".264";
    std::vector<std::string> args = {"/usr/bin/python3", tool, from, out, "176", "144"};
    if (trailing) args.push_back("--trailing");
    if (alter_from >= 0) args.insert(args.end(), {"--alter-from", std::to_string(alter_from)});
    std::string printed;
    if (!test_run(args, &printed) || printed != "12\n") return {};
    return h264_read_file(out);
  }

  static inline temp_dir *dir;
  static inline std::string source;
  static inline std::string idr_source;  // an IDR picture every five
};

TEST_F(H264FrameCheckPeer, RecordsOfFfmpegPicturesPass) {
  for (bool trailing : {false, true}) {
    SCOPED_TRACE(trailing ? "with trailing bits" : "as the encoder writes them");
    std::vector<uint8_t> stream = with_records(trailing, -1);
    ASSERT_FALSE(stream.empty());
    context_ptr ctx = make_context(H264_FRAME_CHECK_REQUEST_INTRA, true);
    outcome out = decode_units(ctx.get(), stream);
    EXPECT_GT(ctx->frame_check.pass, 8);
    EXPECT_EQ(ctx->frame_check.fail, 0);
    EXPECT_FALSE(ctx->intra_needed);
    EXPECT_EQ(out.intra_needed_results, 0);
    EXPECT_TRUE(out.rtcp.empty());
    EXPECT_EQ(ctx->decode_errors, 0u);
  }
}

// Altered sums from the fifth picture on, under each setting.
TEST_F(H264FrameCheckPeer, AlteredRecordsFailAsTheSettingSays) {
  struct row {
    const char *name;
    int mode;
    bool feedback;
    bool may_abort;
    bool intra_needed;
    bool pli;
    bool answers_16;
    int warnings;  // the "only counts" warning
  };
  const row rows[] = {
      {"request intra, picture loss indication", H264_FRAME_CHECK_REQUEST_INTRA, true, true, true, true,
       false, 0},
      {"request intra, no feedback path", H264_FRAME_CHECK_REQUEST_INTRA, false, true, true, false, true, 0},
      {"count only", H264_FRAME_CHECK_COUNT, true, true, false, false, false, 0},
      {"abort outside the test tree counts", H264_FRAME_CHECK_ABORT, true, false, false, false, false, 1},
      {"invalid setting outside the test tree counts", 7, false, false, false, false, false, 1},
  };
  std::vector<uint8_t> stream = with_records(true, 4);
  ASSERT_FALSE(stream.empty());
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    context_ptr ctx = make_context(r.mode, r.feedback);
    ctx->frame_check_may_abort = r.may_abort;
    log_capture logs(DEBUG_LEVEL_WARNING);
    outcome out = decode_units(ctx.get(), stream);
    EXPECT_GT(ctx->frame_check.pass, 0);
    EXPECT_GT(ctx->frame_check.fail, 1);
    EXPECT_EQ(ctx->intra_needed, r.intra_needed);
    const int plis = static_cast<int>(std::count_if(out.rtcp.begin(), out.rtcp.end(), is_pli));
    EXPECT_EQ(plis, r.pli ? 1 : 0);  // one within two seconds
    EXPECT_EQ(out.intra_needed_results > 0, r.answers_16);
    EXPECT_EQ(logs.count("only counts failed frame checks"), r.warnings);
    // Logged once however many checks fail.
    EXPECT_EQ(logs.count("Forcing I-frame request due to frame-check failure"), r.intra_needed ? 1 : 0);
  }
}

// The request is logged once until a clean IDR picture ends it; the next
// failure logs it again.
TEST_F(H264FrameCheckPeer, IntraRequestIsLoggedAgainAfterEachCleanIdr) {
  std::vector<uint8_t> stream = with_records(true, 1, idr_source);
  ASSERT_FALSE(stream.empty());
  context_ptr ctx = make_context(H264_FRAME_CHECK_REQUEST_INTRA, false);
  log_capture logs(DEBUG_LEVEL_WARNING);
  decode_units(ctx.get(), stream);
  EXPECT_GT(ctx->frame_check.fail, 5);
  // Before the IDR of picture 5, before that of picture 10, and after it.
  EXPECT_EQ(logs.count("Forcing I-frame request due to frame-check failure"), 3);
}

TEST_F(H264FrameCheckPeer, AbortSettingAbortsInTheTestTree) {
  std::vector<uint8_t> stream = with_records(false, 4);
  ASSERT_FALSE(stream.empty());
  EXPECT_DEATH(
      {
        context_ptr ctx = make_context(H264_FRAME_CHECK_ABORT, false);
        decode_units(ctx.get(), stream);
      },
      "Frame check failed");
}

}  // namespace
