// Random macroblocks of I and P slices through the macroblock writer, read
// back by the decoder's parser field by field and decoded by ffmpeg.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/encoder/h264_enc_macroblock.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"
#include "tests/support/h264/h264_bit_sink.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr int kWidthMbs = 6, kHeightMbs = 4, kMbs = kWidthMbs * kHeightMbs;

// What a macroblock should read back as.
struct expected_mb {
  int mb_type;
  bool coded;
  int qp;  // the QP in force after it
  int16_t mvd[2];
};

struct picture_writer {
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  std::vector<h264_decode_info_t> infos = std::vector<h264_decode_info_t>(kMbs);
  std::vector<h264_enc_mb_t> enc = std::vector<h264_enc_mb_t>(kMbs);
  std::mt19937 rng;

  explicit picture_writer(uint32_t seed) : rng(seed) {
    ctx->config.level = 40;
    ctx->config.num_ref_frames = 1;
    h264_enc_select_geometry(ctx.get(), 0, 16 * kWidthMbs, 16 * kHeightMbs);
    ctx->enc_mbs = enc.data();
  }

  int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

  int32_t level() {
    int r = pick(20);
    int32_t mag = r < 12 ? 1 : r < 18 ? 2 + pick(6) : r < 19 ? 1 + pick(2048) : 2048;
    return pick(2) ? mag : -mag;
  }

  // Random levels in coeffs[first..first+count-1] of a slot.
  void fill(h264_macroblock_t &mb, int slot, int first, int count) {
    int32_t *c = mb.decode_info->coeffs[slot];
    for (int i = 0; i < 16; i++) c[i] = 0;
    int n = pick(4) == 0 ? 0 : 1 + pick(count);
    for (int i = 0; i < n; i++) c[first + pick(count)] = level();
    int total = 0;
    for (int i = first; i < first + count; i++) total += c[i] != 0;
    mb.total_coeff[slot] = static_cast<uint8_t>(total);
    mb.decode_info->blocks[slot] = total ? c : h264_zero_coeffs_block;
  }

  void clear(h264_macroblock_t &mb, int slot) {
    mb.total_coeff[slot] = 0;
    mb.decode_info->blocks[slot] = h264_zero_coeffs_block;
  }

  // Fills macroblock `addr` of the picture; returns what the parser sees.
  void make(int addr, bool p_slice, h264_slice_header_t *slice) {
    h264_macroblock_t &mb = ctx->pic.macroblocks[addr];
    h264_enc_mb_t &e = enc[static_cast<size_t>(addr)];
    mb = h264_macroblock_t{};
    e = h264_enc_mb_t{};
    mb.decode_info = &infos[static_cast<size_t>(addr)];
    *mb.decode_info = h264_decode_info_t{};
    mb.slice = slice;
    mb.qp_y = static_cast<int8_t>(pick(52));
    int kind = p_slice ? pick(5) : 3 + pick(2);  // 0-1 inter, 2 skip, 3 I16x16, 4 I4x4
    bool interior = addr % kWidthMbs > 0 && addr / kWidthMbs > 0;
    e.cbp_luma = static_cast<uint8_t>(pick(16));
    e.cbp_chroma = static_cast<uint8_t>(pick(3));
    if (kind <= 2) {
      mb.mb_type = H264_MB_P_L0_16x16;
      for (int c = 0; c < 2; c++) {
        e.pskip_mv[c] = static_cast<int16_t>(pick(129) - 64);
        e.mvp[c] = static_cast<int16_t>(pick(129) - 64);
        mb.mvd_l0[0][0][c] = kind == 2 ? e.pskip_mv[c] : static_cast<int16_t>(pick(129) - 64);
      }
      if (kind == 2) e.cbp_luma = e.cbp_chroma = 0;
    } else if (kind == 3) {
      e.cbp_luma = pick(2) ? 15 : 0;
      mb.mb_type = 1 + 2 + 4 * e.cbp_chroma + (e.cbp_luma ? 12 : 0);  // DC prediction
    } else {
      mb.mb_type = H264_MB_I_NxN;
      for (int i = 0; i < 16; i++) {
        // Modes that need no unavailable neighbour: DC at the edges,
        // vertical, horizontal or DC inside.
        bool flag = !interior || pick(2);
        mb.decode_info->prev_intra4x4_pred_mode_flag[i] = flag;
        mb.decode_info->rem_intra4x4_pred_mode[i] = flag ? 0 : static_cast<uint8_t>(pick(2));
      }
    }
    bool i16 = kind == 3;
    if (i16) fill(mb, H264_BLOCK_LUMA_DC, 0, 16);
    for (int blk = 0; blk < 16; blk++)
      if (e.cbp_luma & 1 << (blk / 4))
        fill(mb, blk, i16 ? 1 : 0, i16 ? 15 : 16);
      else
        clear(mb, blk);
    for (int c = 0; c < 2; c++) {
      if (e.cbp_chroma)
        fill(mb, H264_BLOCK_CB_DC + c, 0, 4);
      else
        clear(mb, H264_BLOCK_CB_DC + c);
      for (int j = 0; j < 4; j++) {
        int slot = (c ? H264_BLOCK_CR_AC : H264_BLOCK_CB_AC) + j;
        if (e.cbp_chroma == 2)
          fill(mb, slot, 1, 15);
        else
          clear(mb, slot);
      }
    }
  }

  // One picture's slice NAL unit; `expect` gets each macroblock's reading.
  bytes slice_unit(bool idr, std::vector<expected_mb> *expect) {
    h264_slice_header_t *slice = &ctx->pic.slices[0];
    *slice = h264_slice_header_t{};
    slice->slice_type = idr ? 2 : 0;
    ctx->nal_unit_type = idr ? 5 : 1;
    ctx->nal_ref_idc = 3;
    ctx->frame_num = idr ? 0 : 1;
    ctx->qp = 26;
    for (int a = 0; a < kMbs; a++) make(a, !idr, slice);
    h264_bit_sink s(1 << 16);
    h264_write_nal_unit_header(&s.bs, 3, ctx->nal_unit_type);
    h264_write_slice_header(&s.bs, ctx.get(), slice);
    h264_write_slice_data(&s.bs, ctx.get(), slice, 0, kMbs);
    h264_write_rbsp_trailing_bits(&s.bs);
    int qp = 26;
    for (int a = 0; a < kMbs; a++) {
      const h264_macroblock_t &mb = ctx->pic.macroblocks[a];
      const h264_enc_mb_t &e = enc[static_cast<size_t>(a)];
      bool coded = mb.mb_type != H264_MB_P_SKIP;
      if (coded && (e.cbp_luma || e.cbp_chroma || (mb.mb_type >= 1 && mb.mb_type <= 24))) qp = mb.qp_y;
      expected_mb x{mb.mb_type, coded, qp, {0, 0}};
      for (int c = 0; c < 2; c++) x.mvd[c] = static_cast<int16_t>(mb.mvd_l0[0][0][c] - e.mvp[c]);
      expect->push_back(x);
    }
    return s.bytes();
  }
};

TEST(H264EncMacroblock, CodesAndPatterns) {
  struct {
    int type, slice_type, code;
  } types[] = {{H264_MB_P_L0_16x16, 0, 0}, {H264_MB_P_8x8ref0, 5, 4}, {H264_MB_I_NxN, 0, 5},
               {24, 0, 29},                {H264_MB_I_NxN, 2, 0},     {13, 7, 13},
               {H264_MB_P_L0_16x16, 1, 0}};
  for (auto &t : types) EXPECT_EQ(h264_encode_mb_type(t.type, t.slice_type), t.code) << t.type;
}

TEST(H264EncMacroblock, RandomPicturesReadBackAndDecode) {
  temp_dir dir("qz_h264encmb_");
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    picture_writer w(seed);
    std::vector<bytes> units;
    h264_bit_sink sps, pps;
    h264_write_sequence_parameter_set(&sps.bs, w.ctx.get());
    h264_write_picture_parameter_set(&pps.bs, w.ctx.get());
    units.push_back(sps.bytes());
    units.push_back(pps.bytes());
    std::vector<expected_mb> expect_i, expect_p;
    units.push_back(w.slice_unit(true, &expect_i));
    h264_test_decoder d;
    for (const bytes &u : units) ASSERT_EQ(d.feed(u), ERROR_SUCCESS);
    // Each macroblock reads back with its type, QP, vector difference,
    // coefficient counts and length.
    auto check = [&](const std::vector<expected_mb> &expect, picture_writer &pw) {
      // The finished picture's records stay in the decoder's picture context.
      const h264_picture_ctx_t *pic = d->cur_pic ? d->cur_pic : &d->picture;
      for (int a = 0; a < kMbs; a++) {
        SCOPED_TRACE(a);
        const h264_macroblock_t &got = pic->macroblocks[a];
        const h264_macroblock_t &sent = pw.ctx->pic.macroblocks[a];
        EXPECT_EQ(got.mb_type, expect[static_cast<size_t>(a)].mb_type);
        if (!expect[static_cast<size_t>(a)].coded) continue;
        EXPECT_EQ(got.qp_y, expect[static_cast<size_t>(a)].qp);
        EXPECT_EQ(got.bit_count, pw.enc[static_cast<size_t>(a)].bits);
        // The parser leaves the DC counts of a macroblock without residual
        // as they were; every other count is compared.
        const h264_enc_mb_t &e = pw.enc[static_cast<size_t>(a)];
        bool residual = e.cbp_luma || e.cbp_chroma || (got.mb_type >= 1 && got.mb_type <= 24);
        for (int slot = 0; slot < (residual ? H264_BLOCKS : 48); slot++) {
          if (slot < 20 || (slot >= 32 && slot < 36) || slot >= 48) {
            EXPECT_EQ(got.total_coeff[slot], sent.total_coeff[slot]) << slot;
          }
        }
        // The difference sent stays as parsed; reconstruction leaves the
        // final vector, its own prediction plus that difference, in the
        // blocks' motion. The prediction only reads the neighbours.
        if (got.mb_type == H264_MB_P_L0_16x16) {
          int16_t pred[2];
          int ref_idx = 0;
          h264_pred_luma_motion_vector_slow(const_cast<h264_picture_ctx_t *>(pic),
                                            const_cast<h264_macroblock_t *>(&got), a, 0, 0, pred, &ref_idx);
          EXPECT_EQ(got.mvd_l0[0][0][0], expect[static_cast<size_t>(a)].mvd[0]);
          EXPECT_EQ(got.mvd_l0[0][0][1], expect[static_cast<size_t>(a)].mvd[1]);
          for (int b = 0; b < 16; b++) {
            EXPECT_EQ(got.mv_x[b] - pred[0], expect[static_cast<size_t>(a)].mvd[0]) << b;
            EXPECT_EQ(got.mv_y[b] - pred[1], expect[static_cast<size_t>(a)].mvd[1]) << b;
          }
        }
      }
    };
    check(expect_i, w);
    bytes p = w.slice_unit(false, &expect_p);
    ASSERT_EQ(d.feed(p), ERROR_SUCCESS);
    check(expect_p, w);
    EXPECT_EQ(d->syntax_errors, 0u);
    units.push_back(p);

    // ffmpeg decodes both pictures without a complaint.
    bytes stream;
    for (const bytes &u : units) {
      bytes escaped(u.size() * 2);
      uint32_t length = static_cast<uint32_t>(u.size());
      ASSERT_EQ(h264_encode_emulation_prevention(u.data(), &length, escaped.data(), static_cast<uint32_t>(escaped.size())),
                ERROR_SUCCESS);
      stream.insert(stream.end(), {0, 0, 0, 1});
      stream.insert(stream.end(), escaped.begin(), escaped.begin() + length);
    }
    std::string file = dir.path + "/random" + std::to_string(seed) + ".264";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()),
                                                static_cast<std::streamsize>(stream.size()));
    std::string out;
    EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", file, "-f",
                          "framemd5", "-"},
                         &out));
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    EXPECT_NE(out.find("0,          1,"), std::string::npos) << out;
  }
}

}  // namespace
