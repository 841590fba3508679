// Parameter sets and slice headers of encoder-made streams against the
// headers ffmpeg's trace_headers reads from the same streams.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

struct slice_seen {
  int32_t first_mb, slice_type, frame_num, idr_pic_id, num_ref_idx_l0, qp_delta;
  int32_t dbf_idc, alpha, beta, long_term, adaptive, mmco_count;
  h264_mmco_t mmco[16];
  int32_t first_ref_short_term = -1, first_ref_number = -1;  // list 0's head, if any
};

error_code record_slice(h264_decode_context_t *ctx, int) {
  auto *seen = static_cast<std::vector<slice_seen> *>(ctx->user_data);
  const h264_picture_ctx_t *pic = ctx->cur_pic;
  const h264_slice_header_t *s = pic->cur_slice;
  slice_seen v{s->first_mb_in_slice, s->slice_type, ctx->frame_num, ctx->prev_idr_pic_id,
               s->num_ref_idx_l0_active_minus1, s->slice_qp_delta, s->disable_deblocking_filter_idc,
               s->slice_alpha_c0_offset_div2, s->slice_beta_offset_div2,
               pic->ref_marking.long_term_reference_flag,
               pic->ref_marking.adaptive_ref_pic_marking_mode_flag, pic->ref_marking.mmco_count, {}};
  memcpy(v.mmco, pic->ref_marking.mmco, sizeof v.mmco);
  if (s->slice_type == 0 && s->ref_pic_list0[0]) {
    v.first_ref_short_term = s->ref_pic_list0[0]->short_term;
    v.first_ref_number = v.first_ref_short_term ? s->ref_pic_list0[0]->pic_num
                                                : s->ref_pic_list0[0]->long_term_frame_idx;
  }
  seen->push_back(v);
  return ERROR_SUCCESS;
}

struct decoded_stream {
  std::vector<h264_trace_unit> trace;
  std::vector<error_code> results;
  std::vector<int> slice_index;  // per unit: index into slices, or -1
  std::vector<slice_seen> slices;
  std::unique_ptr<h264_decode_context_t> ctx{new h264_decode_context_t};
  bool started = false;
  ~decoded_stream() {
    if (started) h264_decode_context_deinit(ctx.get());
  }
};

class H264Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir("qz_h264_");
    std::vector<std::string> names = {"slices4", "slice_max_size", "partitions_all",
                                      "me_umh", "no_deblock", "deblock_m3",
                                      "constrained_intra", "cabac", "bframes",
                                      "interlaced", "dct8x8", "weightp",
                                      "ref5", "yuv422", "overscan",
                                      "openh264", "filter_units", "h264_metadata",
                                      "noise", "ltr", "temporal"};
    made_ = h264_make_streams(dir_->path, names);
  }
  static void TearDownTestSuite() { delete dir_; }

  static void decode(const std::string &name, decoded_stream *out) {
    ASSERT_TRUE(made_) << "stream generator failed";
    out->trace = h264_read_trace(dir_->path + "/" + name + ".trace");
    auto units = h264_split_annexb(h264_read_file(dir_->path + "/" + name + ".264"));
    ASSERT_EQ(units.size(), out->trace.size()) << name;
    ASSERT_GT(units.size(), 3u);
    h264_decode_context_t *ctx = out->ctx.get();
    h264_decode_context_init(ctx, false);
    out->started = true;
    debug_ratelimit_init(&ctx->parse_log_limit, 0);  // every refusal is logged here
    ctx->slice_data_hook = record_slice;
    ctx->user_data = &out->slices;
    for (auto &unit : units) {
      h264_bits_t reader;
      h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
      int new_picture = 0;
      size_t before = out->slices.size();
      out->results.push_back(h264_read_nal_unit(&reader, static_cast<uint32_t>(unit.size()), ctx,
                                                &new_picture, 0, 0));
      out->slice_index.push_back(out->slices.size() > before ? static_cast<int>(before) : -1);
    }
  }

  static temp_dir *dir_;
  static bool made_;
};
temp_dir *H264Streams::dir_;
bool H264Streams::made_;

void expect_sps(const h264_trace_unit &t, const h264_sps_t &s) {
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.profile_idc, t.get("profile_idc"));
  EXPECT_EQ(s.constraint_set_flags, t.get("constraint_set0_flag") * 8 + t.get("constraint_set1_flag") * 4 +
                                        t.get("constraint_set2_flag") * 2 + t.get("constraint_set3_flag"));
  EXPECT_EQ(s.level_idc, t.get("level_idc"));
  EXPECT_EQ(s.log2_max_frame_num_minus4, t.get("log2_max_frame_num_minus4"));
  EXPECT_EQ(s.pic_order_cnt_type, t.get("pic_order_cnt_type"));
  if (s.pic_order_cnt_type == 0) {
    EXPECT_EQ(s.log2_max_pic_order_cnt_lsb_minus4, t.get("log2_max_pic_order_cnt_lsb_minus4"));
  }
  EXPECT_EQ(s.num_ref_frames, t.get("max_num_ref_frames"));
  EXPECT_EQ(s.pic_width_in_mbs_minus1, t.get("pic_width_in_mbs_minus1"));
  EXPECT_EQ(s.pic_height_in_map_units_minus1, t.get("pic_height_in_map_units_minus1"));
  EXPECT_EQ(s.frame_mbs_only_flag, t.get("frame_mbs_only_flag"));
  EXPECT_EQ(s.direct_8x8_inference_flag, t.get("direct_8x8_inference_flag"));
  EXPECT_EQ(s.frame_cropping_flag, t.get("frame_cropping_flag"));
}

void expect_pps(const h264_trace_unit &t, const h264_pps_t &p) {
  EXPECT_EQ(p.valid, 1);
  EXPECT_EQ(p.seq_parameter_set_id, t.get("seq_parameter_set_id"));
  EXPECT_EQ(p.entropy_coding_mode_flag, t.get("entropy_coding_mode_flag"));
  EXPECT_EQ(p.bottom_field_pic_order_in_frame_present_flag,
            t.get("bottom_field_pic_order_in_frame_present_flag"));
  EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, t.get("num_ref_idx_l0_default_active_minus1"));
  EXPECT_EQ(p.num_ref_idx_l1_default_active_minus1, t.get("num_ref_idx_l1_default_active_minus1"));
  EXPECT_EQ(p.weighted_pred_flag, t.get("weighted_pred_flag"));
  EXPECT_EQ(p.weighted_bipred_idc, t.get("weighted_bipred_idc"));
  EXPECT_EQ(p.pic_init_qp_minus26, t.get("pic_init_qp_minus26"));
  EXPECT_EQ(p.pic_init_qs_minus26, t.get("pic_init_qs_minus26"));
  EXPECT_EQ(p.chroma_qp_index_offset, t.get("chroma_qp_index_offset"));
  EXPECT_EQ(p.deblocking_filter_control_present_flag, t.get("deblocking_filter_control_present_flag"));
  EXPECT_EQ(p.constrained_intra_pred_flag, t.get("constrained_intra_pred_flag"));
  EXPECT_EQ(p.redundant_pic_cnt_present_flag, t.get("redundant_pic_cnt_present_flag"));
  EXPECT_EQ(p.transform_8x8_mode_flag, t.get("transform_8x8_mode_flag", 0));
  EXPECT_EQ(p.second_chroma_qp_index_offset,
            t.get("second_chroma_qp_index_offset", p.chroma_qp_index_offset));
}

void expect_slice(const h264_trace_unit &t, const slice_seen &s, const h264_pps_t &pps) {
  EXPECT_EQ(s.first_mb, t.get("first_mb_in_slice"));
  EXPECT_EQ(s.slice_type, t.get("slice_type") % 5);
  EXPECT_EQ(s.frame_num, t.get("frame_num"));
  if (t.get("nal_unit_type") == 5) {
    EXPECT_EQ(s.idr_pic_id, t.get("idr_pic_id"));
    EXPECT_EQ(s.long_term, t.get("long_term_reference_flag"));
  }
  if (s.slice_type == 0) {
    EXPECT_EQ(s.num_ref_idx_l0,
              t.get("num_ref_idx_l0_active_minus1", pps.num_ref_idx_l0_default_active_minus1));
  }
  EXPECT_EQ(s.qp_delta, t.get("slice_qp_delta"));
  EXPECT_EQ(s.dbf_idc, t.get("disable_deblocking_filter_idc", 0));
  EXPECT_EQ(s.alpha, t.get("slice_alpha_c0_offset_div2", 0));
  EXPECT_EQ(s.beta, t.get("slice_beta_offset_div2", 0));
  if (t.get("adaptive_ref_pic_marking_mode_flag", 0) && s.first_mb == 0) {
    int n = t.count("memory_management_control_operation");
    ASSERT_EQ(s.mmco_count, n);
    for (int i = 0; i < n; i++) EXPECT_EQ(s.mmco[i].op, t.get("memory_management_control_operation", -1, i));
  }
  // The first modification decides list 0's head: a long-term picture by
  // its number, or the short-term picture abs_diff_pic_num_minus1 + 1 back.
  int64_t idc = t.get("modification_of_pic_nums_idc", 3);
  if (idc == 2) {
    EXPECT_EQ(s.first_ref_short_term, 0);
    EXPECT_EQ(s.first_ref_number, t.get("long_term_pic_num"));
  } else if (idc == 0) {
    EXPECT_EQ(s.first_ref_short_term, 1);
    EXPECT_EQ(s.first_ref_number, s.frame_num - 1 - t.get("abs_diff_pic_num_minus1"));
  }
}

TEST_F(H264Streams, AcceptedStreamsMatchTheTrace) {
  for (const char *name : {"slices4", "slice_max_size", "partitions_all", "me_umh", "no_deblock",
                           "deblock_m3", "constrained_intra", "openh264", "filter_units",
                           "h264_metadata", "ltr", "temporal"}) {
    SCOPED_TRACE(name);
    decoded_stream d;
    decode(name, &d);
    size_t slices = 0;
    for (size_t i = 0; i < d.trace.size(); i++) {
      const h264_trace_unit &t = d.trace[i];
      int type = static_cast<int>(t.get("nal_unit_type"));
      SCOPED_TRACE(testing::Message() << "unit " << i << " type " << type);
      EXPECT_EQ(d.results[i], ERROR_SUCCESS);
      if (type == 7) expect_sps(t, d.ctx->sps[t.get("seq_parameter_set_id")]);
      if (type == 8) expect_pps(t, d.ctx->pps[t.get("pic_parameter_set_id")]);
      if (type == 1 || type == 5) {
        ASSERT_GE(d.slice_index[i], 0);
        expect_slice(t, d.slices[static_cast<size_t>(d.slice_index[i])],
                     d.ctx->pps[t.get("pic_parameter_set_id")]);
        slices++;
      }
    }
    EXPECT_GT(slices, 11u);
    EXPECT_EQ(d.ctx->syntax_errors, 0u);
    EXPECT_EQ(d.ctx->decode_errors, 0u);
    // Slice data to the last macroblock of every picture, none concealed.
    EXPECT_EQ(d.ctx->pictures_finished, 12u);
    EXPECT_EQ(d.ctx->macroblocks_decoded + d.ctx->macroblocks_skipped, 12u * 396u);
    EXPECT_EQ(d.ctx->macroblocks_concealed, 0u);
  }
}

TEST_F(H264Streams, RefusedStreamsSayWhy) {
  struct {
    const char *name;
    const char *text;
    bool syntax_error;  // refused with 13 (counted) rather than 3
    int failing_type;
  } cases[] = {
      {"cabac", "H264 bitstream parsing failed: CABAC not supported.", false, 1},
      // The intra slices of that stream are refused at their data, silently.
      {"cabac", "", false, 5},
      {"dct8x8", "H264 bitstream parsing failed: transform_size_8x8_flag not supported.", false, 5},
      {"bframes", "H264 bitstream parsing failed: invalid slice type 1.", true, 1},
      {"interlaced", "H264 bitstream parsing failed: frame_mbs_only_flag not supported.", false, 7},
      {"weightp", "H264 bitstream parsing failed: weighted prediction not supported.", false, 1},
      {"ref5",
       "H264 bitstream parsing failed: too many reference frames specified (5), more than we have "
       "allocated memory for (3).",
       false, 7},
      {"yuv422", "H264 bitstream parsing failed: chroma format idc is not equal to 1 (got 2).", false,
       7},
      {"overscan", "H264 bitstream parsing failed: overscan_info_present_flag not supported.", false,
       7},
  };
  log_capture log(DEBUG_LEVEL_WARNING);  // outputs are few: one per test
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    decoded_stream d;
    decode(c.name, &d);
    EXPECT_TRUE(log.has(c.text));
    bool failed_type = false;
    for (size_t i = 0; i < d.trace.size(); i++) {
      int type = static_cast<int>(d.trace[i].get("nal_unit_type"));
      if (type == c.failing_type && d.results[i] == ERROR_INTRA_NEEDED) failed_type = true;
    }
    EXPECT_TRUE(failed_type);
    if (c.syntax_error) {
      EXPECT_GT(d.ctx->syntax_errors, 0u);
    } else {
      EXPECT_EQ(d.ctx->syntax_errors, 0u);
    }
    if (c.failing_type == 7) {
      // Slices of the refused set are refused for want of it.
      EXPECT_TRUE(log.has("H264 bitstream parsing failed: sequence parameter set id 0 not found."));
    }
  }
}

// A stream with random bytes changed: every unit is read or refused, within
// the unit (the sanitizers watch), and the damage is counted.
TEST_F(H264Streams, DamagedStreamIsReadSafely) {
  ASSERT_TRUE(made_);
  auto units = h264_split_annexb(h264_read_file(dir_->path + "/noise.264"));
  ASSERT_GT(units.size(), 12u);
  std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), false);
  size_t failed = 0;
  for (auto &unit : units) {
    h264_bits_t reader;
    h264_bits_init(&reader, unit.data(), static_cast<uint32_t>(unit.size()));
    int new_picture = 0;
    error_code rc = h264_read_nal_unit(&reader, static_cast<uint32_t>(unit.size()), ctx.get(),
                                       &new_picture, 0, 0);
    EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_INTRA_NEEDED);
    failed += rc != ERROR_SUCCESS;
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LE(ctx->syntax_errors, ctx->decode_errors);
  h264_decode_context_deinit(ctx.get());
}

TEST_F(H264Streams, Transform8x8ParameterSetIsValid) {
  decoded_stream d;
  decode("dct8x8", &d);
  for (size_t i = 0; i < d.trace.size(); i++) {
    if (d.trace[i].get("nal_unit_type") != 8) continue;
    expect_pps(d.trace[i], d.ctx->pps[d.trace[i].get("pic_parameter_set_id")]);
    EXPECT_EQ(d.ctx->pps[0].transform_8x8_mode_flag, 1);
  }
}

}  // namespace
