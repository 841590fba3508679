// The "h264" and "qzv" encoders through the codec registry: their streams
// decoded by ffmpeg, by libopenh264 (through its tool) and by the own
// decoder equal the reconstructed pictures the encoder reports, frame by
// frame.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/encoder/h264_encoder.h"
#include "tests/support/h264/h264_encode_check.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/temp_dir.h"

namespace {

using params = std::vector<std::pair<std::string, std::string>>;

TEST(H264EncoderPeer, FixedQpStreamsDecodeToTheReconstruction) {
  temp_dir dir("qz_h264enc_");
  const int w = 176, h = 144, n = 5;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=24:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  // Below 12 the quantiser's level clamp matters; from 12 on every QP.
  std::vector<int> qps = {0, 6, 11};
  for (int qp = 12; qp <= 51; qp++) qps.push_back(qp);
  for (int qp : qps) {
    SCOPED_TRACE(qp);
    h264_encode_session s(VIDEO_CODEC_H264, {{"qp", std::to_string(qp)}});
    ASSERT_TRUE(s.open_ok);
    for (const auto &f : frames) ASSERT_EQ(s.encode(f, w, h), ERROR_SUCCESS);
    // SPS and PPS, then one IDR slice: the first lump of the frame is key.
    ASSERT_GE(s.units.size(), 3u);
    EXPECT_EQ(s.units[0].flags & (LUMP_FLAG_FIRST | LUMP_FLAG_KEY), LUMP_FLAG_FIRST | LUMP_FLAG_KEY);
    EXPECT_EQ(s.frame_ends.size(), size_t(n));
    h264_expect_same(s.pictures(), h264_decode_both(dir.path, "qp" + std::to_string(qp), s.annexb, w, h), n);
  }
}

// Codes the frames under rate control, which may drop some; every kept
// frame decodes to the reconstruction.
void expect_rate_controlled_stream(const std::string &dir, const std::vector<std::vector<uint8_t>> &frames, int w,
                                   int h, const params &p, const std::string &name) {
  h264_encode_session s(VIDEO_CODEC_H264, p);
  ASSERT_TRUE(s.open_ok);
  for (const auto &f : frames) {
    error_code rc = s.encode(f, w, h);
    ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_NOT_ALLOWED) << rc;
  }
  const size_t coded = s.frame_ends.size();
  EXPECT_GT(coded, 0u);
  h264_expect_same(s.pictures(), h264_decode_both(dir, name, s.annexb, w, h), coded);
}

}  // namespace

// Rate control at three rates with both methods, on noisy content that
// makes it skip and re-encode; every kept frame still decodes to the
// reconstruction.
TEST(H264EncoderPeer, RateControlledStreamsDecodeToTheReconstruction) {
  temp_dir dir("qz_h264enc_");
  const int w = 352, h = 288, n = 24;
  auto frames = h264_source_frames(dir.path, "mandelbrot", w, h, n, "noise=alls=40:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  for (const char *rate : {"300", "1000", "4000"})
    for (const char *method : {"0", "2"}) {
      SCOPED_TRACE(std::string(rate) + " kbit/s, method " + method);
      expect_rate_controlled_stream(dir.path, frames, w, h,
                                    {{"rate_kbps", rate}, {"rate_control", method}, {"level", "40"}},
                                    std::string("rate") + rate + "_" + method);
    }
}

// Decision parameters other than the defaults, under rate control with
// both methods: pure-SAD motion search without intra 4x4 analysis, alone
// and with disposable P frames (which rate control codes 4 QP coarser).
TEST(H264EncoderPeer, DecisionParametersUnderRateControlDecodeToTheReconstruction) {
  temp_dir dir("qz_h264enc_");
  const int w = 352, h = 288, n = 12;
  auto frames = h264_source_frames(dir.path, "mandelbrot", w, h, n, "noise=alls=10:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  const std::pair<const char *, params> rows[] = {
      {"sad_no_i4", {{"lagrange_me", "0"}, {"intra_4x4", "0"}}},
      {"sad_no_i4_disposable", {{"lagrange_me", "0"}, {"intra_4x4", "0"}, {"disposable_p_frames", "1"}}},
  };
  for (const auto &[name, row_params] : rows)
    for (const char *method : {"0", "2"}) {
      SCOPED_TRACE(std::string(name) + ", method " + method);
      params p = row_params;
      p.insert(p.end(), {{"rate_kbps", "600"}, {"rate_control", method}, {"level", "40"}});
      expect_rate_controlled_stream(dir.path, frames, w, h, p, std::string(name) + "_" + method);
    }
}

// Single NAL unit mode keeps every unit within 1280 bytes; a small stream
// makes the slice group switch to forced macroblocks at two thirds of a
// lump. Both still decode to the reconstruction.
TEST(H264EncoderPeer, SizeLimitedSlicesDecodeToTheReconstruction) {
  temp_dir dir("qz_h264enc_");
  const int w = 176, h = 144, n = 3;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=30:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  struct row {
    const char *name;
    params p;
    uint32_t max_lump;
    uint32_t limit;
  } rows[] = {
      {"single_nal", {{"qp", "6"}, {"non_interleaved_packets", "0"}}, 1 << 20, 1280},
      {"small_stream", {{"qp", "0"}, {"non_interleaved_packets", "0"}, {"lump_size", "6000"}}, 6000, 6000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    h264_encode_session s(VIDEO_CODEC_H264, r.p, r.max_lump);
    ASSERT_TRUE(s.open_ok);
    for (const auto &f : frames) ASSERT_EQ(s.encode(f, w, h), ERROR_SUCCESS);
    ASSERT_GE(s.units.size(), size_t(n) + 2);
    for (const h264_encoded_lump &u : s.units) EXPECT_LE(u.bytes, r.limit);
    h264_expect_same(s.pictures(), h264_decode_both(dir.path, r.name, s.annexb, w, h), size_t(n));
  }
}

// Input the encoder must convert, crop, scale or letterbox first.
TEST(H264EncoderPeer, ConvertedAndScaledInputDecodesToTheReconstruction) {
  temp_dir dir("qz_h264enc_");
  struct row {
    const char *name;
    int w, h;
    const char *pix_fmt;
    params p;
    int coded_w, coded_h;
  } rows[] = {
      {"rgb_1283x722", 1283, 722, "rgb24", {{"qp", "30"}}, 1280, 720},
      // 300 kbit/s prefers 512x288.
      {"scaled_1024x576", 1024, 576, "yuv420p", {{"qp", "30"}, {"rate_kbps", "300"}, {"fixed_quality", "1"}}, 512,
       288},
      {"letterboxed_704x576", 704, 576, "yuv420p", {{"qp", "30"}, {"rate_kbps", "300"}, {"fixed_quality", "1"}},
       512, 288},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // testsrc2 makes even sizes only: odd ones are scaled to.
    auto frames = h264_source_frames(dir.path, "testsrc2", r.w, r.h, 2,
                                     "scale=" + std::to_string(r.w) + ":" + std::to_string(r.h), r.pix_fmt);
    ASSERT_EQ(frames.size(), 2u);
    h264_encode_session s(VIDEO_CODEC_H264, r.p);
    ASSERT_TRUE(s.open_ok);
    const uint32_t format = std::string(r.pix_fmt) == "rgb24" ? IMAGE_FORMAT_RGB : IMAGE_FORMAT_I420;
    for (const auto &f : frames) ASSERT_EQ(s.encode(f, r.w, r.h, format), ERROR_SUCCESS);
    h264_decoded d = h264_decode_both(dir.path, r.name, s.annexb, r.coded_w, r.coded_h);
    EXPECT_EQ(s.pictures().width, r.coded_w);
    EXPECT_EQ(s.pictures().height, r.coded_h);
    h264_expect_same(s.pictures(), d, 2);
  }
}

// Every second P frame is a non-reference frame; frame_num counts reference
// frames only, so ffmpeg infers no lost frame, and the headers carry the
// values the writer is given.
TEST(H264EncoderPeer, DisposablePFramesNumberAsTheStandardWants) {
  temp_dir dir("qz_h264enc_");
  const int w = 176, h = 144, n = 6;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n);
  ASSERT_EQ(frames.size(), size_t(n));
  h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "30"}, {"disposable_p_frames", "1"}});
  ASSERT_TRUE(s.open_ok);
  for (const auto &f : frames) ASSERT_EQ(s.encode(f, w, h), ERROR_SUCCESS);
  h264_decoded d = h264_decode_both(dir.path, "disposable", s.annexb, w, h);
  h264_expect_same(s.pictures(), d, size_t(n));
  std::string out;
  const std::string path = dir.path + "/disposable.264";
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-c", "copy", "-bsf:v", "trace_headers",
                        "-f", "null", "-"},
                       &out));
  std::ofstream(path + ".trace") << out;
  std::vector<h264_trace_unit> units = h264_read_trace(path + ".trace");
  struct expected {
    int nal_ref_idc, frame_num;
  } want[] = {{3, 0}, {3, 1}, {0, 2}, {3, 2}, {0, 3}, {3, 3}};
  size_t picture = 0;
  for (const h264_trace_unit &u : units) {
    const int64_t type = u.get("nal_unit_type");
    if ((type != 1 && type != 5) || u.get("first_mb_in_slice") != 0) continue;
    ASSERT_LT(picture, std::size(want));
    EXPECT_EQ(u.get("nal_ref_idc"), want[picture].nal_ref_idc) << picture;
    EXPECT_EQ(u.get("frame_num"), want[picture].frame_num) << picture;
    // Rate control codes a disposable frame 4 QP coarser.
    EXPECT_EQ(u.get("slice_qp_delta"), 30 + (want[picture].nal_ref_idc ? 0 : 4) - 20) << picture;
    if (type == 5) {
      EXPECT_EQ(u.get("idr_pic_id"), 1);
    }
    picture++;
  }
  EXPECT_EQ(picture, std::size(want));
}

// Codec 4 with the sender's commands given by the test: a long-term IDR,
// MMCO 3, prediction from the long-term frame (idc 2) and from a
// short-term one two back (idc 0), then an IDR by command; 14-bit
// frame_num, frame-check SEI after each frame, parameter sets before
// every IDR. Cut after its last slice, the stream decodes without a word
// from ffmpeg.
TEST(H264EncoderPeer, QzvCommandsReachTheStream) {
  temp_dir dir("qz_h264enc_");
  const int w = 176, h = 144;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, 6);
  ASSERT_EQ(frames.size(), 6u);
  h264_encode_session s(VIDEO_CODEC_QZV, {{"qp", "28"}});
  ASSERT_TRUE(s.open_ok);
  h264_encoder_ctx_t *ctx = h264_encoder_context(&s.codec);
  ASSERT_NE(ctx, nullptr);
  const qzv_control_t commands[] = {{QZV_CONTROL_NONE, 0},       {QZV_CONTROL_NONE, 0},
                                    {QZV_CONTROL_SEND_LTRF, 0},  {QZV_CONTROL_REFER_LTRF, 0},
                                    {QZV_CONTROL_REFER_STRF, 2}, {QZV_CONTROL_SEND_IDR, 0}};
  for (size_t f = 0; f < frames.size(); f++) {
    image_t *im = s.picture(frames[f], w, h);
    ASSERT_NE(im, nullptr);
    s.clock += qz_dur_from_us(40000 + (f == 5 ? 1000000 : 0));
    ASSERT_EQ(video_encoder_attach_frame(&s.codec, im, s.clock), ERROR_SUCCESS);
    image_pool_dec_ref(im);
    if (f > 0) {
      ctx->qzv_control = commands[f];
      ctx->keep_qzv_control = true;
    }
    ASSERT_EQ(s.next(), ERROR_SUCCESS) << f;
  }
  // The stream up to the end of its last slice.
  size_t cut = 0, at = 0;
  for (const h264_encoded_lump &u : s.units) {
    const int type = s.annexb[at + 4] & 31;
    at += 4 + u.bytes;
    if (type == 1 || type == 5) cut = at;
  }
  std::vector<uint8_t> stream(s.annexb.begin(), s.annexb.begin() + static_cast<long>(cut));
  h264_decoded d = h264_decode_both(dir.path, "qzv", stream, w, h, true);
  EXPECT_EQ(d.own_errors, 0u);
  h264_expect_same(s.pictures(), d, frames.size());

  const std::string path = dir.path + "/qzv.264";
  std::string out;
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-c", "copy", "-bsf:v", "trace_headers",
                        "-f", "null", "-"},
                       &out));
  std::ofstream(path + ".trace") << out;
  std::vector<h264_trace_unit> units = h264_read_trace(path + ".trace");
  int picture = -1, idrs = 0, seis = 0;
  int64_t previous_types[2] = {-1, -1};
  for (const h264_trace_unit &u : units) {
    const int64_t type = u.get("nal_unit_type");
    if (type == 6) seis++;
    if (type == 7) {
      EXPECT_EQ(u.get("log2_max_frame_num_minus4"), 10);
    }
    if ((type == 1 || type == 5) && u.get("first_mb_in_slice") == 0) {
      picture++;
      SCOPED_TRACE(picture);
      if (type == 5) {
        idrs++;
        EXPECT_EQ(previous_types[0], 7);
        EXPECT_EQ(previous_types[1], 8);
        EXPECT_EQ(u.get("long_term_reference_flag"), 1);
      }
      if (picture == 2) {
        EXPECT_EQ(u.get("memory_management_control_operation"), 3);
      }
      if (picture == 3) {
        EXPECT_EQ(u.get("modification_of_pic_nums_idc"), 2);
      }
      if (picture == 4) {
        EXPECT_EQ(u.get("modification_of_pic_nums_idc"), 0);
        EXPECT_EQ(u.get("abs_diff_pic_num_minus1"), 1);
      }
    }
    previous_types[0] = previous_types[1];
    previous_types[1] = type;
  }
  EXPECT_EQ(picture, 5);
  EXPECT_EQ(idrs, 2);
  EXPECT_GE(seis, 4);
}
