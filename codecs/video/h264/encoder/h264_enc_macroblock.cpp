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

// The counts nC is taken from, gathered once a macroblock: its left and
// top neighbours' edge blocks (-1 where the neighbour is outside the
// picture or the slice), then the macroblock's own.
struct nc_context {
  int left[4], top[4];                // luma, by row and by column
  int chroma_left[2][2], chroma_top[2][2];
  const uint8_t *own;
};

nc_context nc_context_of(const h264_encoder_ctx_t *ctx, int mb_addr) {
  const h264_macroblock_t *mbs = ctx->pic.macroblocks;
  const h264_picture_info_t &info = ctx->pic.pic_info;
  const int w = info.width_in_mbs, first = mbs[mb_addr].slice->first_mb_in_slice;
  const int x = mb_addr - static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23) * w;
  const h264_macroblock_t *left = x > 0 && mb_addr - 1 >= first ? &mbs[mb_addr - 1] : nullptr;
  const h264_macroblock_t *top = mb_addr - w >= 0 && mb_addr - w >= first ? &mbs[mb_addr - w] : nullptr;
  nc_context c;
  c.own = mbs[mb_addr].total_coeff;
  for (int i = 0; i < 4; i++) {
    c.left[i] = left ? h264_neighbour_total_coeff(left, h264_luma_block(3, i)) : -1;
    c.top[i] = top ? h264_neighbour_total_coeff(top, h264_luma_block(i, 3)) : -1;
  }
  for (int comp = 0; comp < 2; comp++) {
    const int base = comp == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC;
    for (int i = 0; i < 2; i++) {
      c.chroma_left[comp][i] = left ? h264_neighbour_total_coeff(left, base + 2 * i + 1) : -1;
      c.chroma_top[comp][i] = top ? h264_neighbour_total_coeff(top, base + 2 + i) : -1;
    }
  }
  return c;
}

int nc_of(int a, int b) { return a >= 0 && b >= 0 ? (a + b + 1) >> 1 : a >= 0 ? a : b >= 0 ? b : 0; }

// Luma block blk (also the intra 16x16 DC, as block 0).
int luma_nc(const nc_context &c, int blk) {
  const int x = h264_luma_block_x(blk), y = h264_luma_block_y(blk);
  return nc_of(x > 0 ? c.own[h264_luma_block(x - 1, y)] : c.left[y], y > 0 ? c.own[h264_luma_block(x, y - 1)] : c.top[x]);
}

int chroma_ac_nc(const nc_context &c, int comp, int blk) {
  const int base = comp == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC, x = blk & 1, y = blk >> 1;
  return nc_of(x > 0 ? c.own[base + blk - 1] : c.chroma_left[comp][y], y > 0 ? c.own[base + blk - 2] : c.chroma_top[comp][x]);
}

void write_block(bitstream_t *bs, const h264_macroblock_t &mb, int slot, int first, int max_coeff, int nc) {
  h264_cavlc_encode_coeffs(bs, 0, max_coeff - 1, max_coeff, mb.total_coeff[slot], nc,
                           mb.decode_info->blocks[slot] + first);
}

void write_residual(bitstream_t *bs, const h264_encoder_ctx_t *ctx, int mb_addr, const h264_enc_mb_t &enc) {
  const h264_macroblock_t &mb = ctx->pic.macroblocks[mb_addr];
  const nc_context c = nc_context_of(ctx, mb_addr);
  const bool i16 = is_intra_16x16(mb.mb_type);
  if (i16) write_block(bs, mb, H264_BLOCK_LUMA_DC, 0, 16, luma_nc(c, 0));
  for (int blk = 0; blk < 16; blk++) {
    if (!(enc.cbp_luma & 1 << (blk / 4))) continue;
    if (i16)
      write_block(bs, mb, blk, 1, 15, luma_nc(c, blk));
    else
      write_block(bs, mb, blk, 0, 16, luma_nc(c, blk));
  }
  if (enc.cbp_chroma == 0) return;
  for (int comp = 0; comp < 2; comp++)
    write_block(bs, mb, H264_BLOCK_CB_DC + comp, 0, 4, -ctx->pic.pic_info.chroma_array_type);
  if (enc.cbp_chroma != 2) return;
  for (int comp = 0; comp < 2; comp++)
    for (int j = 0; j < 4; j++)
      write_block(bs, mb, (comp == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC) + j, 1, 15, chroma_ac_nc(c, comp, j));
}

}  // namespace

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
