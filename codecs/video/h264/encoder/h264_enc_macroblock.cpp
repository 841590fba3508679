#include "codecs/video/h264/encoder/h264_enc_macroblock.h"

#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_cavlc.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"

namespace {

bool is_p_slice(int slice_type) { return slice_type % 5 == 0; }
bool is_intra_16x16(int type) { return type >= H264_MB_I_16x16_FIRST && type <= H264_MB_I_16x16_LAST; }

// me(v) code numbers of coded_block_pattern (luma | chroma << 4), [intra,
// inter], inverted from the parser's table.
struct cbp_codes {
  uint8_t code[48][2];
  cbp_codes() {
    for (int n = 0; n < 48; n++)
      for (int column = 0; column < 2; column++) code[h264_me_cbp_420[n][column]][column] = static_cast<uint8_t>(n);
  }
};

const cbp_codes &kCbpMapIntra12_encode() {
  static const cbp_codes codes;
  return codes;
}

void write_block(bitstream_t *bs, const h264_encoder_ctx_t *ctx, const h264_slice_header_t *slice, int mb_addr,
                 int type, int blk, int component, int slot, int first, int max_coeff) {
  h264_macroblock_t *mbs = const_cast<h264_macroblock_t *>(ctx->pic.macroblocks);
  const h264_macroblock_t &mb = mbs[mb_addr];
  uint8_t *entry;
  int nc = h264_cavlc_lookup_nc(&ctx->pic.pic_info, slice, mbs, mb_addr, type, blk, component, &entry);
  h264_cavlc_encode_coeffs(bs, 0, max_coeff - 1, max_coeff, mb.total_coeff[slot], nc,
                           mb.decode_info->blocks[slot] + first);
}

void write_residual(bitstream_t *bs, const h264_encoder_ctx_t *ctx, int mb_addr, const h264_enc_mb_t &enc) {
  const h264_macroblock_t &mb = ctx->pic.macroblocks[mb_addr];
  const h264_slice_header_t *slice = mb.slice;
  const bool i16 = is_intra_16x16(mb.mb_type);
  if (i16) write_block(bs, ctx, slice, mb_addr, H264_Ce_Intra16x16DCLevel, 0, 0, H264_BLOCK_LUMA_DC, 0, 16);
  for (int blk = 0; blk < 16; blk++) {
    if (!(enc.cbp_luma & 1 << (blk / 4))) continue;
    if (i16)
      write_block(bs, ctx, slice, mb_addr, H264_Ce_Intra16x16ACLevel, blk, 0, blk, 1, 15);
    else
      write_block(bs, ctx, slice, mb_addr, H264_Ce_LumaLevel, blk, 0, blk, 0, 16);
  }
  if (enc.cbp_chroma == 0) return;
  for (int c = 0; c < 2; c++)
    write_block(bs, ctx, slice, mb_addr, H264_Ce_ChromaDCLevel, 0, c, H264_BLOCK_CB_DC + c, 0, 4);
  if (enc.cbp_chroma != 2) return;
  for (int c = 0; c < 2; c++)
    for (int j = 0; j < 4; j++)
      write_block(bs, ctx, slice, mb_addr, H264_Ce_ChromaACLevel, j, c,
                  (c == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC) + j, 1, 15);
}

}  // namespace

int8_t h264_enc_chroma_qp(int qp, int offset) {
  int qpi = qp + offset;
  qpi = qpi < 0 ? 0 : qpi > 51 ? 51 : qpi;
  return static_cast<int8_t>(qpi < 30 ? qpi : h264_qp_c_table[qpi - 30]);
}

int h264_encode_mb_type(int mb_type, int slice_type) {
  switch (slice_type % 5) {
    case 0:
    case 3:
      if (mb_type >= H264_MB_P_L0_16x16 && mb_type <= H264_MB_P_8x8ref0) return mb_type - H264_MB_P_L0_16x16;
      return mb_type <= H264_MB_I_PCM ? mb_type + 5 : 0;
    case 2:
      return mb_type;
    default:
      return 0;
  }
}

bool h264_check_skip_macroblock(h264_encoder_ctx_t *ctx, int mb_addr) {
  return h264_check_skip_macroblock_at(ctx, mb_addr, ctx->last_qp);
}

bool h264_check_skip_macroblock_at(h264_encoder_ctx_t *ctx, int mb_addr, int32_t last_qp) {
  h264_macroblock_t &mb = ctx->pic.macroblocks[mb_addr];
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  if (enc.cbp_luma != 0 || enc.cbp_chroma != 0 || mb.mb_type < H264_MB_P_L0_16x16 || mb.ref_idx_l0[0] != 0 ||
      mb.mvd_l0[0][0][0] != enc.pskip_mv[0] || mb.mvd_l0[0][0][1] != enc.pskip_mv[1])
    return false;
  mb.mb_type = H264_MB_P_SKIP;
  mb.qp_y = static_cast<int8_t>(last_qp);
  mb.qp_cb = h264_enc_chroma_qp(last_qp, ctx->pic.pps.chroma_qp_index_offset);
  mb.qp_cr = h264_enc_chroma_qp(last_qp, ctx->pic.pps.second_chroma_qp_index_offset);
  return true;
}

void h264_write_mb_pred(bitstream_t *bs, const h264_encoder_ctx_t *ctx, const h264_macroblock_t *mb, int mb_addr) {
  const h264_decode_info_t *info = mb->decode_info;
  if (mb->mb_type == H264_MB_I_NxN) {
    for (int i = 0; i < 16; i++) {
      bitstream_write1(bs, info->prev_intra4x4_pred_mode_flag[i] ? 1 : 0);
      if (!info->prev_intra4x4_pred_mode_flag[i]) bitstream_write_bits(bs, info->rem_intra4x4_pred_mode[i] & 7, 3);
    }
  }
  if (mb->mb_type <= H264_MB_I_16x16_LAST) {
    h264_write_ue(bs, static_cast<uint32_t>(info->intra_chroma_pred_mode));
    return;
  }
  // Inter: the encoder's only partition is 16x16.
  const int32_t last_ref = mb->slice->num_ref_idx_l0_active_minus1;
  if (last_ref > 0) h264_write_te(bs, static_cast<uint32_t>(mb->ref_idx_l0[0]), static_cast<uint32_t>(last_ref));
  const h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  for (int c = 0; c < 2; c++) h264_write_se(bs, mb->mvd_l0[0][0][c] - enc.mvp[c]);
}

void h264_write_macroblock(bitstream_t *bs, h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_write_macroblock_at(bs, ctx, mb_addr, &ctx->last_qp);
}

void h264_write_macroblock_at(bitstream_t *bs, h264_encoder_ctx_t *ctx, int mb_addr, int32_t *last_qp) {
  const uint64_t start = bitstream_bits_written(bs);
  h264_macroblock_t &mb = ctx->pic.macroblocks[mb_addr];
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  h264_write_ue(bs, static_cast<uint32_t>(h264_encode_mb_type(mb.mb_type, mb.slice->slice_type)));
  h264_write_mb_pred(bs, ctx, &mb, mb_addr);
  const bool i16 = is_intra_16x16(mb.mb_type);
  if (!i16) {
    const int column = mb.mb_type == H264_MB_I_NxN ? 0 : 1;
    h264_write_ue(bs, kCbpMapIntra12_encode().code[enc.cbp_luma | enc.cbp_chroma << 4][column]);
  }
  if (enc.cbp_luma != 0 || enc.cbp_chroma != 0 || i16) {
    // Deltas wrap modulo 52 into the range the syntax allows.
    int delta = mb.qp_y - *last_qp;
    if (delta > 25) delta -= 52;
    if (delta < -26) delta += 52;
    h264_write_se(bs, delta);
    *last_qp = mb.qp_y;
  } else if (mb.qp_y != *last_qp) {
    // Without mb_qp_delta a decoder keeps the last QP, and deblocks with it.
    mb.qp_y = static_cast<int8_t>(*last_qp);
    mb.qp_cb = h264_enc_chroma_qp(*last_qp, ctx->pic.pps.chroma_qp_index_offset);
    mb.qp_cr = h264_enc_chroma_qp(*last_qp, ctx->pic.pps.second_chroma_qp_index_offset);
  }
  const uint64_t header_end = bitstream_bits_written(bs);
  write_residual(bs, ctx, mb_addr, enc);
  const uint64_t end = bitstream_bits_written(bs);
  enc.bits = static_cast<uint32_t>(end - start);
  enc.qp = mb.qp_y;
  enc.header_bits = static_cast<uint32_t>(header_end - start);
  enc.residual_bits = static_cast<uint32_t>(end - header_end);
}

void h264_write_slice_data(bitstream_t *bs, h264_encoder_ctx_t *ctx, const h264_slice_header_t *slice, int first,
                           int end) {
  const bool p = is_p_slice(slice->slice_type);
  uint32_t run = 0;
  for (int addr = first; addr < end; addr++) {
    if (p && h264_check_skip_macroblock(ctx, addr)) {
      run++;
      ctx->enc_mbs[addr].bits = 1;
      ctx->enc_mbs[addr].qp = static_cast<int8_t>(ctx->last_qp);
      continue;
    }
    if (p) {
      h264_write_mb_skip_run(bs, run);
      run = 0;
    }
    h264_write_macroblock(bs, ctx, addr);
  }
  if (run > 0) h264_write_mb_skip_run(bs, run);
}
