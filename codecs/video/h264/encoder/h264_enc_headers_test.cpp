// Parameter sets and slice headers the encoder writes, read back by the
// decoder's parser and by ffmpeg (trace_headers and a full decode).

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "tests/support/h264/h264_bit_sink.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

using bytes = std::vector<uint8_t>;

struct frame {
  bool idr = false;
  int frame_num = 0;
  int idr_pic_id = 0;
  int nal_ref_idc = 3;
  int qp = 30;
  bool long_term = false;
  h264_ref_list_modification_t reorder{};
  std::vector<h264_mmco_t> mmco;
};

// A stream of the encoder's syntax: intra frames of Intra 16x16 DC
// macroblocks without residual, P frames of skipped macroblocks, a
// frame-check SEI between frames.
struct stream_writer {
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  std::vector<bytes> units;  // before emulation prevention

  stream_writer(bool qzv, int num_ref_frames, int width = 64, int height = 48) {
    ctx->config.level = qzv ? 11 : 40;
    ctx->config.num_ref_frames = num_ref_frames;
    ctx->config.quorvane_video = qzv;
    h264_enc_select_geometry(ctx.get(), qzv ? 3 : 0, width, height);
  }

  void add(const frame &f) {
    // The check of the frame before; the stream then ends with a slice.
    if (!units.empty()) {
      h264_bit_sink sei;
      h264_write_nal_unit_header(&sei.bs, 0, 6);
      frame_check_record_t record{static_cast<uint16_t>(ctx->frame_num), 0, 0};
      h264_write_frame_check_sei(&sei.bs, &record);
      units.push_back(sei.bytes());
    }
    ctx->is_idr = f.idr;
    ctx->nal_unit_type = f.idr ? 5 : 1;
    ctx->nal_ref_idc = f.nal_ref_idc;
    ctx->frame_num = f.frame_num;
    ctx->idr_pic_id = f.idr_pic_id;
    ctx->qp = f.qp;
    ctx->marking = h264_ref_marking_t{};
    ctx->marking.long_term_reference_flag = f.long_term;
    ctx->marking.adaptive_ref_pic_marking_mode_flag = !f.mmco.empty();
    for (const h264_mmco_t &m : f.mmco) ctx->marking.mmco[ctx->marking.mmco_count++] = m;
    ctx->ref_list_modification = f.reorder;
    if (f.idr) {
      h264_bit_sink sps, pps;
      h264_write_sequence_parameter_set(&sps.bs, ctx.get());
      h264_write_picture_parameter_set(&pps.bs, ctx.get());
      units.push_back(sps.bytes());
      units.push_back(pps.bytes());
    }
    h264_slice_header_t slice{};
    slice.slice_type = f.idr ? 2 : 0;
    h264_bit_sink s;
    h264_write_nal_unit_header(&s.bs, f.nal_ref_idc, ctx->nal_unit_type);
    h264_write_slice_header(&s.bs, ctx.get(), &slice);
    int mbs = ctx->pic.pic_info.size_in_mbs;
    if (f.idr) {
      for (int i = 0; i < mbs; i++) {
        h264_write_ue(&s.bs, 3);  // I_16x16_2_0_0: DC prediction, no coded blocks
        h264_write_ue(&s.bs, 0);  // intra_chroma_pred_mode DC
        h264_write_se(&s.bs, 0);  // mb_qp_delta
        bitstream_write1(&s.bs, 1);  // empty luma DC block at nC 0
      }
    } else {
      h264_write_mb_skip_run(&s.bs, static_cast<uint32_t>(mbs));
    }
    h264_write_rbsp_trailing_bits(&s.bs);
    units.push_back(s.bytes());
  }

  bytes annexb() const {
    bytes out;
    for (const bytes &u : units) {
      bytes escaped(u.size() * 2);
      uint32_t length = static_cast<uint32_t>(u.size());
      EXPECT_EQ(h264_encode_emulation_prevention(u.data(), &length, escaped.data(),
                                                 static_cast<uint32_t>(escaped.size())),
                ERROR_SUCCESS);
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), escaped.begin(), escaped.begin() + length);
    }
    return out;
  }
};

std::string write_file(const temp_dir &dir, const std::string &name, const bytes &data) {
  std::string path = dir.path + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  return path;
}

// Without -nostats ffmpeg writes its progress line into the same output
// every half second, which on a slow run broke into a traced header.
std::vector<h264_trace_unit> ffmpeg_trace(const std::string &file) {
  std::string out;
  EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", file, "-c", "copy", "-bsf:v",
                        "trace_headers", "-f", "null", "-"},
                       &out))
      << out;
  std::string trace = file + ".trace";
  std::ofstream(trace) << out;
  return h264_read_trace(trace);
}

// Units of one kind in the trace, in stream order.
std::vector<h264_trace_unit> of_type(const std::vector<h264_trace_unit> &units, int type) {
  std::vector<h264_trace_unit> out;
  for (auto &u : units)
    if (u.get("nal_unit_type") == type) out.push_back(u);
  return out;
}

frame p_frame(int frame_num) {
  frame f;
  f.frame_num = frame_num;
  return f;
}

TEST(H264EncHeaders, PlainStreamReadsBackThroughTheParserAndFfmpeg) {
  stream_writer w(false, 2);
  frame idr;
  idr.idr = true;
  idr.idr_pic_id = 15;
  idr.qp = 51;
  w.add(idr);
  w.add(p_frame(1));
  frame reorder = p_frame(2);
  reorder.qp = 0;
  reorder.reorder = {1, 0, 1};  // list 0 starts with frame 0
  w.add(reorder);
  frame mmco = p_frame(3);
  mmco.mmco = {{1, 0, 0}};  // frame 2 is no longer a reference
  w.add(mmco);
  frame disposable = p_frame(4);
  disposable.nal_ref_idc = 0;
  w.add(disposable);
  for (int n = 4; n <= 5; n++) w.add(p_frame(n));

  // The decoder's parser takes every unit as it stands.
  h264_test_decoder d;
  for (const bytes &u : w.units) EXPECT_EQ(d.feed(u), ERROR_SUCCESS);
  EXPECT_EQ(d->syntax_errors, 0u);
  const h264_sps_t &sps = d->sps[0];
  EXPECT_EQ(sps.profile_idc, 66);
  EXPECT_EQ(sps.constraint_set_flags, 8);
  EXPECT_EQ(sps.level_idc, 40);
  EXPECT_EQ(sps.log2_max_frame_num_minus4, 4);
  EXPECT_EQ(sps.num_ref_frames, 2);
  EXPECT_EQ(d->pic_info.width, 64);
  EXPECT_EQ(d->pic_info.height, 48);
  EXPECT_EQ(d->pps[0].pic_init_qp_minus26, -6);
  EXPECT_EQ(d->pps[0].num_ref_idx_l0_default_active_minus1, 1);

  temp_dir dir("qz_h264enc_");
  std::string file = write_file(dir, "plain.264", w.annexb());
  auto units = ffmpeg_trace(file);
  auto sps_units = of_type(units, 7);
  ASSERT_EQ(sps_units.size(), 1u);
  EXPECT_EQ(sps_units[0].get("profile_idc"), 66);
  EXPECT_EQ(sps_units[0].get("constraint_set0_flag"), 1);
  EXPECT_EQ(sps_units[0].get("constraint_set1_flag"), 0);
  EXPECT_EQ(sps_units[0].get("level_idc"), 40);
  EXPECT_EQ(sps_units[0].get("log2_max_frame_num_minus4"), 4);
  EXPECT_EQ(sps_units[0].get("pic_order_cnt_type"), 2);
  EXPECT_EQ(sps_units[0].get("max_num_ref_frames"), 2);
  EXPECT_EQ(sps_units[0].get("pic_width_in_mbs_minus1"), 3);
  EXPECT_EQ(sps_units[0].get("pic_height_in_map_units_minus1"), 2);
  EXPECT_EQ(sps_units[0].get("vui_parameters_present_flag"), 0);
  auto pps_units = of_type(units, 8);
  ASSERT_EQ(pps_units.size(), 1u);
  EXPECT_EQ(pps_units[0].get("pic_init_qp_minus26"), -6);
  EXPECT_EQ(pps_units[0].get("num_ref_idx_l0_default_active_minus1"), 1);
  EXPECT_EQ(pps_units[0].get("deblocking_filter_control_present_flag"), 0);

  auto idr_units = of_type(units, 5);
  ASSERT_EQ(idr_units.size(), 1u);
  EXPECT_EQ(idr_units[0].get("slice_type"), 2);
  EXPECT_EQ(idr_units[0].get("idr_pic_id"), 15);
  EXPECT_EQ(idr_units[0].get("long_term_reference_flag"), 0);
  EXPECT_EQ(idr_units[0].get("slice_qp_delta"), 31);
  auto p = of_type(units, 1);
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[1].get("slice_qp_delta"), -20);
  EXPECT_EQ(p[1].get("ref_pic_list_modification_flag_l0"), 1);
  EXPECT_EQ(p[1].get("modification_of_pic_nums_idc", -1, 0), 0);
  EXPECT_EQ(p[1].get("abs_diff_pic_num_minus1"), 1);
  EXPECT_EQ(p[1].get("modification_of_pic_nums_idc", -1, 1), 3);
  EXPECT_EQ(p[2].get("adaptive_ref_pic_marking_mode_flag"), 1);
  EXPECT_EQ(p[2].get("memory_management_control_operation", -1, 0), 1);
  EXPECT_EQ(p[2].get("difference_of_pic_nums_minus1"), 0);
  EXPECT_EQ(p[2].get("memory_management_control_operation", -1, 1), 0);
  EXPECT_FALSE(p[3].has("adaptive_ref_pic_marking_mode_flag"));  // nal_ref_idc 0
  EXPECT_EQ(p[3].get("nal_ref_idc"), 0);
  EXPECT_EQ(p[3].get("frame_num"), 4);
  EXPECT_EQ(p[4].get("frame_num"), 4);
  EXPECT_EQ(p[5].get("frame_num"), 5);
  EXPECT_EQ(p[5].get("slice_qp_delta"), 10);

  // A whole decode reports nothing, the frame-check SEIs included.
  std::string out;
  EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", file,
                        "-f", "framemd5", "-"},
                       &out));
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
  EXPECT_NE(out.find("0,          6,"), std::string::npos) << out;  // every frame
}

// After operation 5 the picture counts as frame_num 0, so the next
// reference picture, frame_num 1, follows it without a gap.
TEST(H264EncHeaders, FrameNumRestartsAfterOperationFive) {
  stream_writer w(false, 2);
  frame idr;
  idr.idr = true;
  w.add(idr);
  w.add(p_frame(1));
  frame reset = p_frame(2);
  reset.mmco = {{5, 0, 0}};
  w.add(reset);
  w.add(p_frame(1));
  w.add(p_frame(2));
  h264_test_decoder d;
  for (size_t i = 0; i < w.units.size(); i++) EXPECT_EQ(d.feed(w.units[i]), ERROR_SUCCESS) << "unit " << i;
  EXPECT_EQ(d->syntax_errors, 0u);
  EXPECT_EQ(d->decode_errors, 0u);
}

TEST(H264EncHeaders, QzvIdrAndReferenceControl) {
  stream_writer w(true, 7);
  frame idr;
  idr.idr = true;
  idr.idr_pic_id = 1;
  idr.long_term = true;
  w.add(idr);
  w.add(p_frame(1));
  frame to_long = p_frame(2);
  to_long.mmco = {{4, 2, 0}, {3, 0, 1}};  // room for index 1, then frame 1 takes it
  w.add(to_long);
  frame from_long = p_frame(3);
  from_long.reorder = {1, 2, 1};  // list 0 starts with long-term picture 1
  w.add(from_long);
  w.add(p_frame(16383));  // frame_num in 14 bits

  h264_test_decoder d;
  d->num_ref_images = 8;
  // The jump to frame_num 16383 is a loss to the decoder: it asks for an
  // intra frame (16) and still reads the header.
  for (size_t i = 0; i < w.units.size(); i++)
    EXPECT_EQ(d.feed(w.units[i]), i + 1 == w.units.size() ? ERROR_INTRA_NEEDED : ERROR_SUCCESS) << "unit " << i;
  EXPECT_EQ(d->syntax_errors, 0u);
  EXPECT_EQ(d->sps[3].log2_max_frame_num_minus4, 10);
  EXPECT_EQ(d->sps[3].level_idc, 11);

  temp_dir dir("qz_h264enc_");
  auto units = ffmpeg_trace(write_file(dir, "qzv.264", w.annexb()));
  auto idr_units = of_type(units, 5);
  ASSERT_EQ(idr_units.size(), 1u);
  EXPECT_EQ(idr_units[0].get("seq_parameter_set_id", -1), -1);  // slices name the PPS
  EXPECT_EQ(idr_units[0].get("pic_parameter_set_id"), 3);
  EXPECT_EQ(idr_units[0].get("frame_num"), 0);
  EXPECT_EQ(idr_units[0].get("idr_pic_id"), 1);
  EXPECT_EQ(idr_units[0].get("long_term_reference_flag"), 1);
  auto p = of_type(units, 1);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[1].get("memory_management_control_operation", -1, 0), 4);
  EXPECT_EQ(p[1].get("max_long_term_frame_idx_plus1"), 2);
  EXPECT_EQ(p[1].get("memory_management_control_operation", -1, 1), 3);
  EXPECT_EQ(p[1].get("difference_of_pic_nums_minus1"), 0);
  EXPECT_EQ(p[1].get("long_term_frame_idx"), 1);
  EXPECT_EQ(p[2].get("modification_of_pic_nums_idc", -1, 0), 2);
  EXPECT_EQ(p[2].get("long_term_pic_num"), 1);
  EXPECT_EQ(p[3].get("frame_num"), 16383);
}

}  // namespace
