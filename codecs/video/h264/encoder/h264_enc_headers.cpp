#include "codecs/video/h264/encoder/h264_enc_headers.h"

#include "codecs/video/h264/encoder/h264_enc_bits.h"

namespace {

constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kSliceP = 0;
constexpr int kPicInitQp = 20;

bool is_p_slice(int slice_type) { return slice_type % 5 == kSliceP; }

}  // namespace

void h264_enc_select_geometry(h264_encoder_ctx_t *ctx, int geometry_id, int width, int height) {
  h264_sps_t &sps = ctx->pic.sps;
  sps = h264_sps_t{};
  sps.profile_idc = 66;
  sps.constraint_set_flags = 8;  // constraint_set0 only
  sps.level_idc = ctx->config.level;
  sps.seq_parameter_set_id = geometry_id;
  sps.chroma_format_idc = 1;
  sps.log2_max_frame_num_minus4 = ctx->config.quorvane_video ? 10 : 4;
  sps.pic_order_cnt_type = 2;
  sps.num_ref_frames = ctx->config.num_ref_frames;
  sps.pic_width_in_mbs_minus1 = width / 16 - 1;
  sps.pic_height_in_map_units_minus1 = height / 16 - 1;
  sps.frame_mbs_only_flag = 1;
  sps.direct_8x8_inference_flag = 1;
  sps.valid = 1;

  h264_pps_t &pps = ctx->pic.pps;
  pps = h264_pps_t{};
  pps.pic_parameter_set_id = geometry_id;
  pps.seq_parameter_set_id = geometry_id;
  pps.num_ref_idx_l0_default_active_minus1 = ctx->config.num_ref_frames - 1;
  pps.pic_init_qp_minus26 = kPicInitQp - 26;
  pps.valid = 1;

  h264_picture_info_t &info = ctx->pic.pic_info;
  info = h264_picture_info_t{};
  info.sps_id = geometry_id;
  info.width_in_mbs = width / 16;
  info.height_in_mbs = height / 16;
  info.width_in_mbs_reciprocal = (info.width_in_mbs - 1 + (1 << 23)) / info.width_in_mbs;
  info.size_in_mbs = info.width_in_mbs * info.height_in_mbs;
  info.width = 16 * info.width_in_mbs;
  info.height = 16 * info.height_in_mbs;
  info.chroma_width = info.width / 2;
  info.chroma_height = info.height / 2;
  info.mb_width_c = 8;
  info.mb_height_c = 8;
  info.chroma_shift_x = 1;
  info.chroma_shift_y = 1;
  info.chroma_array_type = 1;
  ctx->max_frame_num = 1 << (sps.log2_max_frame_num_minus4 + 4);
}

void h264_write_sequence_parameter_set(bitstream_t *bs, const h264_encoder_ctx_t *ctx) {
  const h264_sps_t &sps = ctx->pic.sps;
  h264_write_nal_unit_header(bs, 3, kNalSps);
  bitstream_write_bits(bs, static_cast<uint32_t>(sps.profile_idc), 8);
  bitstream_write_bits(bs, static_cast<uint32_t>(sps.constraint_set_flags), 4);
  bitstream_write_bits(bs, 0, 4);  // constraint_set4/5 and reserved_zero_2bits
  bitstream_write_bits(bs, static_cast<uint32_t>(sps.level_idc), 8);
  h264_write_ue(bs, static_cast<uint32_t>(sps.seq_parameter_set_id));
  h264_write_ue(bs, static_cast<uint32_t>(sps.log2_max_frame_num_minus4));
  h264_write_ue(bs, static_cast<uint32_t>(sps.pic_order_cnt_type));
  h264_write_ue(bs, static_cast<uint32_t>(sps.num_ref_frames));
  bitstream_write1(bs, 0);  // gaps_in_frame_num_value_allowed_flag
  h264_write_ue(bs, static_cast<uint32_t>(sps.pic_width_in_mbs_minus1));
  h264_write_ue(bs, static_cast<uint32_t>(sps.pic_height_in_map_units_minus1));
  bitstream_write1(bs, static_cast<uint32_t>(sps.frame_mbs_only_flag));
  bitstream_write1(bs, static_cast<uint32_t>(sps.direct_8x8_inference_flag));
  bitstream_write1(bs, 0);  // frame_cropping_flag
  bitstream_write1(bs, 0);  // vui_parameters_present_flag
  h264_write_rbsp_trailing_bits(bs);
}

void h264_write_picture_parameter_set(bitstream_t *bs, h264_encoder_ctx_t *ctx) {
  const h264_pps_t &pps = ctx->pic.pps;
  h264_write_nal_unit_header(bs, 3, kNalPps);
  h264_write_ue(bs, static_cast<uint32_t>(pps.pic_parameter_set_id));
  h264_write_ue(bs, static_cast<uint32_t>(pps.seq_parameter_set_id));
  bitstream_write1(bs, 0);  // entropy_coding_mode_flag
  bitstream_write1(bs, 0);  // bottom_field_pic_order_in_frame_present_flag
  h264_write_ue(bs, 0);     // num_slice_groups_minus1
  h264_write_ue(bs, static_cast<uint32_t>(pps.num_ref_idx_l0_default_active_minus1));
  h264_write_ue(bs, 0);  // num_ref_idx_l1_default_active_minus1
  bitstream_write1(bs, 0);  // weighted_pred_flag
  bitstream_write_bits(bs, 0, 2);  // weighted_bipred_idc
  h264_write_se(bs, pps.pic_init_qp_minus26);
  h264_write_se(bs, pps.pic_init_qs_minus26);
  h264_write_se(bs, pps.chroma_qp_index_offset);
  bitstream_write1(bs, 0);  // deblocking_filter_control_present_flag
  bitstream_write1(bs, 0);  // constrained_intra_pred_flag
  bitstream_write1(bs, 0);  // redundant_pic_cnt_present_flag
  h264_write_rbsp_trailing_bits(bs);
  ctx->last_qp = 26 + pps.pic_init_qp_minus26;
}

void h264_write_ref_pic_list_modification(bitstream_t *bs, const h264_encoder_ctx_t *ctx,
                                          const h264_slice_header_t *slice) {
  if (!is_p_slice(slice->slice_type)) return;
  const h264_ref_list_modification_t &m = ctx->ref_list_modification;
  bitstream_write1(bs, m.on ? 1 : 0);
  if (!m.on) return;
  h264_write_ue(bs, static_cast<uint32_t>(m.modification_of_pic_nums_idc));
  h264_write_ue(bs, static_cast<uint32_t>(m.value));
  h264_write_ue(bs, 3);
}

void h264_write_dec_ref_pic_marking(bitstream_t *bs, const h264_encoder_ctx_t *ctx) {
  const h264_ref_marking_t &m = ctx->marking;
  if (ctx->nal_unit_type == kNalIdr) {
    bitstream_write1(bs, 0);  // no_output_of_prior_pics_flag
    bitstream_write1(bs, m.long_term_reference_flag ? 1 : 0);
    return;
  }
  bitstream_write1(bs, m.adaptive_ref_pic_marking_mode_flag ? 1 : 0);
  if (!m.adaptive_ref_pic_marking_mode_flag) return;
  // The record as the decoder fills it: arg1 holds difference_of_pic_nums_minus1,
  // long_term_pic_num or max_long_term_frame_idx_plus1, arg2 long_term_frame_idx.
  for (int i = 0; i < m.mmco_count && m.mmco[i].op != 0; i++) {
    const h264_mmco_t &op = m.mmco[i];
    h264_write_ue(bs, static_cast<uint32_t>(op.op));
    if (op.op == 1 || op.op == 2 || op.op == 3 || op.op == 4) h264_write_ue(bs, static_cast<uint32_t>(op.arg1));
    if (op.op == 3 || op.op == 6) h264_write_ue(bs, static_cast<uint32_t>(op.arg2));
  }
  h264_write_ue(bs, 0);
}

void h264_write_slice_header(bitstream_t *bs, h264_encoder_ctx_t *ctx, const h264_slice_header_t *slice) {
  const h264_sps_t &sps = ctx->pic.sps;
  h264_write_ue(bs, static_cast<uint32_t>(slice->first_mb_in_slice));
  h264_write_ue(bs, static_cast<uint32_t>(slice->slice_type));
  h264_write_ue(bs, static_cast<uint32_t>(ctx->pic.pps.pic_parameter_set_id));
  bitstream_write_bits(bs, static_cast<uint32_t>(ctx->frame_num) & ((1u << (sps.log2_max_frame_num_minus4 + 4)) - 1),
                       sps.log2_max_frame_num_minus4 + 4);
  if (ctx->nal_unit_type == kNalIdr) h264_write_ue(bs, static_cast<uint32_t>(ctx->idr_pic_id));
  if (is_p_slice(slice->slice_type)) {
    const bool override = slice->num_ref_idx_l0_active_minus1 != ctx->pic.pps.num_ref_idx_l0_default_active_minus1;
    bitstream_write1(bs, override ? 1 : 0);  // num_ref_idx_active_override_flag
    if (override) h264_write_ue(bs, static_cast<uint32_t>(slice->num_ref_idx_l0_active_minus1));
  }
  h264_write_ref_pic_list_modification(bs, ctx, slice);
  if (ctx->nal_ref_idc != 0) h264_write_dec_ref_pic_marking(bs, ctx);
  h264_write_se(bs, ctx->qp - 26 - ctx->pic.pps.pic_init_qp_minus26);
  ctx->last_qp = ctx->qp;
}

void h264_write_mb_skip_run(bitstream_t *bs, uint32_t n) { h264_write_ue(bs, n); }
