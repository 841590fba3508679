// Macroblock mode decision and coding: the decision tables, the vector
// predictor, intra analysis on crafted blocks, and pictures coded macroblock
// by macroblock that ffmpeg must decode exactly as the encoder rebuilt them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash/md5.h"
#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/encoder/h264_enc_intra.h"
#include "codecs/video/h264/encoder/h264_enc_macroblock.h"
#include "codecs/video/h264/encoder/h264_enc_mode.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"
#include "codecs/video/h264/decoder/h264_intra_pred.h"
#include "codecs/video/h264/decoder/h264_ref_pics.h"
#include "tests/support/h264/h264_bit_sink.h"
#include "tests/support/h264/h264_test_picture.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

using bytes = std::vector<uint8_t>;

struct coding_row {
  const char *name;
  const char *source = "testsrc2";
  int qp = 28;
  int motion_search = 4, range = 16, qpel = 2, intra_4x4 = 1;
  int lagrange_me = 1, pskip_threshold = 0, coeff_threshold = 1, intra_in_inter = 1, tnr = 0;
  int trivial_every = 0;  // every n-th macroblock through the cheap coder
  int frames = 5;
  bool varying_qp = false;  // a QP per macroblock instead of the fixed one
};

int varying_qp(h264_rc_t *, int mb_addr) { return 18 + mb_addr * 7 % 23; }

// Codes pictures of a raw I420 source macroblock by macroblock into one
// slice each, keeping the stream and the deblocked reconstructions.
struct picture_coder {
  static constexpr int kW = 160, kH = 96;
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  std::vector<h264_enc_mb_t> enc;
  std::vector<h264_decode_info_t> info;
  std::unique_ptr<h264_test_image> rec[2];
  std::vector<std::unique_ptr<h264_test_image>> inputs;
  h264_ref_pic_t entry{};
  bytes stream;
  std::vector<bytes> reconstructions;
  int32_t fixed_qp;
  std::vector<int> types_seen = std::vector<int>(64);
  int intra_in_p = 0;

  picture_coder(const coding_row &row, const bytes &raw) {
    h264_encoder_config_t &c = ctx->config;
    h264_encoder_config_defaults(&c, 3);
    c.motion_search = row.motion_search;
    c.motion_search_range = row.range;
    c.me_qpel_refine = row.qpel;
    c.intra_4x4 = row.intra_4x4;
    c.lagrange_me = row.lagrange_me;
    c.pskip_threshold = row.pskip_threshold;
    c.coeff_threshold = row.coeff_threshold;
    c.intra_in_inter = row.intra_in_inter;
    c.temporal_noise_reduction = row.tnr;
    c.num_ref_frames = 1;
    h264_enc_select_geometry(ctx.get(), 0, kW, kH);
    const int n = ctx->pic.pic_info.size_in_mbs;
    enc.resize(static_cast<size_t>(n));
    info.resize(static_cast<size_t>(n));
    ctx->enc_mbs = enc.data();
    ctx->mb_decode_info = info.data();
    ctx->qp = fixed_qp = row.qp;
    h264_rc_init(&ctx->rc, true, 0, false, false, &fixed_qp);
    if (row.varying_qp) ctx->rc.get_mb_qp = varying_qp;
    for (auto &r : rec) r = std::make_unique<h264_test_image>(kW, kH);
    const size_t frame = kW * kH * 3 / 2;
    for (size_t at = 0; at + frame <= raw.size(); at += frame) {
      auto in = std::make_unique<h264_test_image>(kW, kH);
      const uint8_t *p = raw.data() + at;
      for (int plane = 0; plane < 3; plane++)
        for (int y = 0; y < in->plane_height(plane); y++)
          for (int x = 0; x < in->plane_width(plane); x++) in->at(plane, x, y) = *p++;
      inputs.push_back(std::move(in));
    }
  }
  ~picture_coder() { h264_rc_destroy(&ctx->rc); }

  void unit(const bytes &rbsp) {
    bytes escaped(rbsp.size() * 2 + 16);
    uint32_t length = static_cast<uint32_t>(rbsp.size());
    ASSERT_EQ(h264_encode_emulation_prevention(rbsp.data(), &length, escaped.data(),
                                               static_cast<uint32_t>(escaped.size())),
              ERROR_SUCCESS);
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), escaped.begin(), escaped.begin() + length);
  }

  void code(int f, int trivial_every) {
    const bool idr = f == 0;
    h264_test_image &cur = *rec[f % 2], &prev = *rec[(f + 1) % 2];
    ctx->is_idr = idr;
    ctx->nal_unit_type = idr ? 5 : 1;
    ctx->nal_ref_idc = 3;
    ctx->frame_num = f;
    ctx->idr_pic_id = 0;
    ctx->input_pic = &inputs[static_cast<size_t>(f)]->image;
    ctx->tnr_history_count = f + 1 < 3 ? f + 1 : 3;
    for (int k = 0; k < ctx->tnr_history_count; k++) ctx->tnr_history[k] = &inputs[static_cast<size_t>(f - k)]->image;
    ctx->pic.image = &cur.image;
    h264_slice_header_t *slice = &ctx->pic.slices[0];
    *slice = h264_slice_header_t{};
    slice->slice_type = idr ? 7 : 5;
    if (!idr) {
      entry.image = &prev.image;
      entry.short_term = 1;
      h264_set_image_duplication_flags(&entry, true);  // margins filled when deblocked
      slice->ref_pic_list0[0] = &entry;
      slice->ref_lists_built = true;
    }
    const int n = ctx->pic.pic_info.size_in_mbs;
    for (int a = 0; a < n; a++) ctx->pic.macroblocks[a].slice = slice;
    for (int a = 0; a < n; a++) {
      if (trivial_every && a % trivial_every == trivial_every - 1)
        h264_encode_macroblock_trivial(ctx.get(), a);
      else
        h264_encode_macroblock(ctx.get(), a);
    }
    if (idr) {
      h264_bit_sink sps, pps;
      h264_write_sequence_parameter_set(&sps.bs, ctx.get());
      h264_write_picture_parameter_set(&pps.bs, ctx.get());
      unit(sps.bytes());
      unit(pps.bytes());
    }
    h264_bit_sink s(1 << 18);
    h264_write_nal_unit_header(&s.bs, ctx->nal_ref_idc, ctx->nal_unit_type);
    h264_write_slice_header(&s.bs, ctx.get(), slice);
    h264_write_slice_data(&s.bs, ctx.get(), slice, 0, n);
    h264_write_rbsp_trailing_bits(&s.bs);
    unit(s.bytes());
    for (int a = 0; a < n; a++) {
      const int type = ctx->pic.macroblocks[a].mb_type;
      types_seen[static_cast<size_t>(type)]++;
      intra_in_p += !idr && type < H264_MB_P_L0_16x16;
    }
    h264_deblocking_filter(&ctx->pic, 1);
    bytes frame;
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < cur.plane_height(p); y++)
        frame.insert(frame.end(), &cur.at(p, 0, y), &cur.at(p, 0, y) + cur.plane_width(p));
    reconstructions.push_back(frame);
  }
};

std::string md5_hex(const bytes &data) {
  md5_state_t st;
  md5_init(&st);
  md5_append(&st, data.data(), data.size());
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_finish(&st, digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The MD5 of each picture ffmpeg decodes.
std::vector<std::string> ffmpeg_frame_md5s(const std::string &file, std::string *errors) {
  std::string out;
  std::vector<std::string> sums;
  if (!test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", file, "-f",
                 "framemd5", "-"},
                &out))
    return sums;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, 2, "0,") != 0) {
      *errors += line + "\n";
      continue;
    }
    sums.push_back(line.substr(line.rfind(' ') + 1));
  }
  return sums;
}

bytes source_frames(const temp_dir &dir, const std::string &source, int frames) {
  const std::string raw = dir.path + "/" + source + ".yuv";
  std::ifstream probe(raw);
  if (!probe)
    test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
              source + "=size=160x96:rate=25", "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-f",
              "rawvideo", "-y", raw});
  return h264_read_file(raw);
}

TEST(H264EncMode, FfmpegDecodesTheReconstruction) {
  temp_dir dir("qz_h264encmode_");
  const coding_row rows[] = {
      {"diamond, quarter refinement"},
      {"diamond range 64, half refinement, no intra 4x4", "testsrc2", 32, 4, 64, 1, 0},
      {"full search 16, no refinement, fine QP", "testsrc2", 12, 1, 16, 0},
      {"full search 64, zooming source", "mandelbrot", 26, 1, 64, 2},
      {"no motion search, no intra in P", "mandelbrot", 36, 0, 16, 2, 1, 1, 0, 1, 0},
      {"pure SAD, skip threshold, no coefficient dropping", "testsrc2", 44, 4, 16, 2, 1, 0, 1, 0},
      {"temporal noise filter", "testsrc2", 30, 4, 16, 2, 1, 1, 0, 1, 1, 1},
      {"cheap coder every third macroblock", "mandelbrot", 24, 4, 16, 2, 1, 1, 0, 1, 1, 0, 3},
      {"QP 51 and QP 0 extremes", "testsrc2", 51, 4, 16, 2, 1, 1, 0, 1, 1, 0, 0, 3},
      {"QP 0", "testsrc2", 0, 4, 16, 2, 1, 1, 0, 1, 1, 0, 0, 3},
      // Macroblocks that carry no mb_qp_delta keep the previous QP, also
      // for deblocking.
      {"a QP per macroblock", "mandelbrot", 28, 4, 16, 2, 1, 1, 0, 1, 1, 0, 4, 5, true},
  };
  std::vector<int> types(64);
  for (const coding_row &row : rows) {
    SCOPED_TRACE(row.name);
    const bytes raw = source_frames(dir, row.source, 8);
    ASSERT_GE(raw.size(), static_cast<size_t>(picture_coder::kW * picture_coder::kH * 3 / 2 * row.frames));
    picture_coder coder(row, raw);
    for (int f = 0; f < row.frames; f++) coder.code(f, row.trivial_every);
    for (size_t t = 0; t < types.size(); t++) types[t] += coder.types_seen[t];
    const std::string file = dir.path + "/coded.264";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(coder.stream.data()), static_cast<std::streamsize>(coder.stream.size()));
    std::string errors;
    const std::vector<std::string> sums = ffmpeg_frame_md5s(file, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(sums.size(), coder.reconstructions.size());
    for (size_t f = 0; f < sums.size(); f++) EXPECT_EQ(sums[f], md5_hex(coder.reconstructions[f])) << "frame " << f;
    if (!row.intra_in_inter || !row.motion_search) {
      EXPECT_EQ(coder.intra_in_p, 0);
    }
  }
  // The rows between them use every kind of coding.
  EXPECT_GT(types[H264_MB_I_NxN], 0);
  EXPECT_GT(types[H264_MB_P_SKIP], 0);
  EXPECT_GT(types[H264_MB_P_L0_16x16], 0);
  int intra16 = 0;
  for (int t = H264_MB_I_16x16_FIRST; t <= H264_MB_I_16x16_LAST; t++) intra16 += types[static_cast<size_t>(t)];
  EXPECT_GT(intra16, 0);
}

// A small picture for decisions on crafted samples: 4x3 macroblocks, one
// slice, fixed QP.
struct crafted {
  static constexpr int kW = 64, kH = 48;
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  std::vector<h264_enc_mb_t> enc = std::vector<h264_enc_mb_t>(12);
  std::vector<h264_decode_info_t> info = std::vector<h264_decode_info_t>(12);
  h264_test_image input{kW, kH}, rec{kW, kH}, ref{kW, kH};
  h264_ref_pic_t entry{};
  int32_t qp;
  explicit crafted(int fixed_qp = 28) : qp(fixed_qp) {
    h264_encoder_config_defaults(&ctx->config, 3);
    h264_enc_select_geometry(ctx.get(), 0, kW, kH);
    ctx->enc_mbs = enc.data();
    ctx->mb_decode_info = info.data();
    ctx->qp = qp;
    h264_rc_init(&ctx->rc, true, 0, false, false, &qp);
    ctx->input_pic = &input.image;
    ctx->pic.image = &rec.image;
    for (int a = 0; a < 12; a++) {
      ctx->pic.macroblocks[a].slice = &ctx->pic.slices[0];
      ctx->pic.macroblocks[a].decode_info = &info[static_cast<size_t>(a)];
      ctx->pic.macroblocks[a].qp_y = static_cast<int8_t>(qp);
      ctx->pic.macroblocks[a].mb_type = H264_MB_P_L0_16x16;
    }
  }
  ~crafted() { h264_rc_destroy(&ctx->rc); }
  h264_macroblock_t &mb(int a) { return ctx->pic.macroblocks[a]; }
  void p_slice() {
    h264_slice_header_t *slice = &ctx->pic.slices[0];
    slice->slice_type = 5;
    entry.image = &ref.image;
    ref.replicate_margins(0, 2);
    slice->ref_pic_list0[0] = &entry;
    slice->ref_lists_built = true;
  }
  // The intra inputs of the record as the decision sets them.
  void intra_inputs(int a) {
    h264_enc_mb_t &e = enc[static_cast<size_t>(a)];
    const int x = 16 * (a % 4), y = 16 * (a / 4);
    e.src = &input.at(0, x, y);
    e.src_pitch = input.image.pitch[0];
    e.rec = &rec.at(0, x, y);
    e.rec_pitch = rec.image.pitch[0];
    e.intra_avail = static_cast<uint8_t>(h264_intra_availability(&ctx->pic, &mb(a), a));
  }
};

TEST(H264EncMode, Tables) {
  struct {
    int mode, cbp_luma, cbp_chroma, type;
  } types[] = {{2, 0, 0, 3}, {2, 15, 1, 19}, {0, 0, 2, 9}, {3, 1, 1, 20}, {1, 15, 2, 22}, {3, 1, 2, 24}};
  for (auto &t : types) EXPECT_EQ(h264_encode_intra16x16_mode(t.mode, t.cbp_luma, t.cbp_chroma), t.type);
  struct {
    int qp, threshold;
  } skips[] = {{0, 0}, {19, 0}, {20, 147}, {23, 158}, {31, 261}, {33, 556}, {41, 920}, {42, 1000}, {51, 1000}};
  for (auto &k : skips) EXPECT_EQ(h264_pskip_threshold[k.qp], k.threshold) << k.qp;
  struct {
    int qp, lambda;
  } lambdas[] = {{0, 1}, {12, 1}, {13, 2}, {17, 2}, {18, 12}, {26, 18}, {30, 30}, {31, 32}, {41, 91}, {51, 91}};
  for (auto &l : lambdas) EXPECT_EQ(h264_lambda_intra_4x4[static_cast<size_t>(l.qp)], l.lambda) << l.qp;
}

TEST(H264EncMode, VectorPredictor) {
  // Macroblock 5 is (1, 1): A = 4, B = 1, C = 2, D = 0.
  struct neighbour {
    int type;  // -1: leave the slice start past it
    int16_t mv[2];
  };
  const neighbour intra{H264_MB_I_NxN, {0, 0}};
  auto inter = [](int16_t x, int16_t y) { return neighbour{H264_MB_P_L0_16x16, {x, y}}; };
  struct {
    const char *name;
    int first_mb;
    neighbour a, b, c, d;
    int16_t mvp[2], pskip[2];
  } rows[] = {
      {"median", 0, inter(4, 8), inter(-4, 2), inter(12, -6), intra, {4, 2}, {4, 2}},
      {"only B has a reference", 0, intra, inter(6, 7), intra, intra, {6, 7}, {6, 7}},
      {"left at (0,0) forces a zero skip", 0, inter(0, 0), inter(8, 8), inter(8, 8), intra, {8, 8}, {0, 0}},
      {"C missing: D stands in", 0, inter(4, 4), inter(12, 0), neighbour{-2, {0, 0}}, inter(20, 20), {12, 4}, {12, 4}},
      {"skipped neighbours count as inter", 0, {H264_MB_P_SKIP, {2, 2}}, intra, intra, intra, {2, 2}, {2, 2}},
      {"first macroblock of its slice", 5, inter(4, 4), inter(4, 4), inter(4, 4), inter(4, 4), {0, 0}, {0, 0}},
      {"only the left one in the slice", 4, inter(9, -3), inter(1, 1), inter(1, 1), inter(1, 1), {9, -3}, {0, 0}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    crafted c;
    c.ctx->pic.slices[0].first_mb_in_slice = r.first_mb;
    const neighbour *ns[4] = {&r.a, &r.b, &r.c, &r.d};
    const int addr[4] = {4, 1, 2, 0};
    for (int k = 0; k < 4; k++) {
      h264_macroblock_t &m = c.mb(addr[k]);
      m.mb_type = ns[k]->type < 0 ? H264_MB_P_L0_16x16 : ns[k]->type;
      m.mvd_l0[0][0][0] = ns[k]->mv[0];
      m.mvd_l0[0][0][1] = ns[k]->mv[1];
    }
    // "C missing" is asked of macroblock 7, in the last column: A = 6,
    // B = 3, D = 2.
    int at = 5;
    if (ns[2]->type == -2) {
      at = 7;
      c.mb(6).mb_type = H264_MB_P_L0_16x16;
      c.mb(6).mvd_l0[0][0][0] = 4, c.mb(6).mvd_l0[0][0][1] = 4;
      c.mb(3).mb_type = H264_MB_P_L0_16x16;
      c.mb(3).mvd_l0[0][0][0] = 12, c.mb(3).mvd_l0[0][0][1] = 0;
      c.mb(2).mb_type = H264_MB_P_L0_16x16;
      c.mb(2).mvd_l0[0][0][0] = 20, c.mb(2).mvd_l0[0][0][1] = 20;
    }
    int16_t mvp[2], pskip[2];
    h264_pred_luma_motion_vector_fast(&c.ctx->pic, &c.mb(at), at, mvp, pskip);
    EXPECT_EQ(mvp[0], r.mvp[0]);
    EXPECT_EQ(mvp[1], r.mvp[1]);
    EXPECT_EQ(pskip[0], r.pskip[0]);
    EXPECT_EQ(pskip[1], r.pskip[1]);
  }
}

TEST(H264EncMode, CoefficientThreshold) {
  struct level {
    int slot, pos, value;
  };
  struct {
    const char *name;
    std::vector<level> levels;
    bool drop;
  } rows[] = {
      {"nothing", {}, true},
      {"one luma 1 at the start costs 3", {{0, 0, 1}}, true},
      {"two luma blocks of 3 each", {{0, 0, 1}, {5, 0, -1}}, false},
      {"a level of 2", {{3, 15, 2}}, false},
      {"chroma AC at 1 and 15: 3 + 0", {{H264_BLOCK_CB_AC, 1, 1}, {H264_BLOCK_CB_AC, 15, 1}}, true},
      {"luma 3 and chroma 3 pass 6", {{2, 0, 1}, {H264_BLOCK_CR_AC + 2, 1, -1}}, true},
      {"luma 3 and chroma 3 + 3 exceed 6", {{2, 0, 1}, {H264_BLOCK_CR_AC + 2, 1, -1}, {H264_BLOCK_CR_AC + 3, 1, 1}}, false},
      {"any chroma DC", {{H264_BLOCK_CR_DC, 3, 1}}, false},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    crafted c;
    h264_macroblock_t &m = c.mb(0);
    for (const int32_t *&b : m.decode_info->blocks) b = h264_zero_coeffs_block;
    memset(m.total_coeff, 0, sizeof m.total_coeff);
    for (const level &l : r.levels) {
      m.decode_info->blocks[l.slot] = m.decode_info->coeffs[l.slot];
      m.decode_info->coeffs[l.slot][l.pos] = l.value;
      m.total_coeff[l.slot]++;
    }
    EXPECT_EQ(h264_try_coeff_threshold(&m), r.drop);
  }
}

TEST(H264EncMode, IntraAnalysisAtThePictureCorner) {
  // Macroblock 0 has no neighbours: 16x16 and chroma try DC only (128); in
  // 4x4 no block tries a mode that needs the corner.
  crafted c(20);
  std::mt19937 rng(5);
  c.input.randomise(rng);
  c.intra_inputs(0);
  h264_intra16_result_t r;
  h264_analyse_intra16x16(c.ctx.get(), 0, &r);
  EXPECT_EQ(r.mode, H264_INTRA16X16_PRED_MODE_DC);
  uint8_t flat[256];
  memset(flat, 128, sizeof flat);
  const uint32_t sad = h264_sad_16x16_portable(&c.input.at(0, 0, 0), c.input.image.pitch[0], flat, 16);
  EXPECT_EQ(r.sad, static_cast<int>(sad));
  EXPECT_EQ(r.cost, static_cast<int>(sad) + 3 * 3);  // lambda 3 at QP 20
  EXPECT_EQ(h264_analyse_intra_chroma(c.ctx.get(), 0), H264_INTRA_CHROMA_PRED_MODE_DC);
  const int cost = h264_analyse_intra4x4(c.ctx.get(), 0, 0x7FFFFFFF);
  EXPECT_LT(cost, 0x7FFFFFFF);
  for (int i = 0; i < 16; i++) {
    const int m = c.mb(0).intra4x4_pred_mode[i];
    EXPECT_NE(m, H264_INTRA4X4_PRED_MODE_DIAG_DOWN_RIGHT) << i;
    EXPECT_NE(m, H264_INTRA4X4_PRED_MODE_VERTICAL_RIGHT) << i;
    EXPECT_NE(m, H264_INTRA4X4_PRED_MODE_HORIZONTAL_DOWN) << i;
  }
  EXPECT_EQ(c.mb(0).intra4x4_pred_mode[0], H264_INTRA4X4_PRED_MODE_DC);
  // Blocks without upper samples choose among DC, HORIZONTAL, HORIZONTAL_UP;
  // without left ones among DC, VERTICAL, DIAG_DOWN_LEFT, VERTICAL_LEFT.
  for (int i : {1, 4, 5}) {
    const int m = c.mb(0).intra4x4_pred_mode[i];
    EXPECT_TRUE(m == 2 || m == 1 || m == 8) << i << " " << m;
  }
  for (int i : {2, 8, 10}) {
    const int m = c.mb(0).intra4x4_pred_mode[i];
    EXPECT_TRUE(m == 2 || m == 0 || m == 3 || m == 7) << i << " " << m;
  }
  // The syntax elements name each mode against its prediction (DC for the
  // blocks on the edges).
  for (int i : {0, 1, 2, 4, 5, 8, 10}) {
    const int m = c.mb(0).intra4x4_pred_mode[i];
    EXPECT_EQ(c.info[0].prev_intra4x4_pred_mode_flag[i], m == 2) << i;
    if (m != 2) {
      EXPECT_EQ(c.info[0].rem_intra4x4_pred_mode[i], m < 2 ? m : m - 1) << i;
    }
  }
}

TEST(H264EncMode, IntraAnalysisChoosesTheMatchingPrediction) {
  // Macroblock 5 (1, 1) with all neighbours reconstructed: a source that
  // repeats the row above is VERTICAL, one that repeats the left column
  // HORIZONTAL; in 4x4 every block then predicts perfectly.
  struct {
    const char *name;
    bool vertical;
  } rows[] = {{"vertical", true}, {"horizontal", false}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    crafted c(28);
    std::mt19937 rng(9);
    c.rec.randomise(rng);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        c.input.at(0, 16 + x, 16 + y) = r.vertical ? c.rec.at(0, 16 + x, 15) : c.rec.at(0, 15, 16 + y);
    c.intra_inputs(5);
    EXPECT_EQ(c.enc[5].intra_avail, 15);
    h264_intra16_result_t i16;
    h264_analyse_intra16x16(c.ctx.get(), 5, &i16);
    EXPECT_EQ(i16.mode, r.vertical ? H264_INTRA16X16_PRED_MODE_VERTICAL : H264_INTRA16X16_PRED_MODE_HORIZONTAL);
    EXPECT_EQ(i16.sad, 0);
    EXPECT_EQ(i16.cost, (r.vertical ? 1 : 3) * 7);  // lambda 7 at QP 28
    // The bound stops the 4x4 analysis after the first block.
    c.enc[5].cbp_luma = 9;
    EXPECT_EQ(h264_analyse_intra4x4(c.ctx.get(), 5, 1), 0x7FFFFFFF);
    EXPECT_EQ(c.enc[5].cbp_luma, 9);
    const int cost = h264_analyse_intra4x4(c.ctx.get(), 5, 0x7FFFFFFF);
    EXPECT_EQ(c.enc[5].cbp_luma, 0);
    for (int i = 0; i < 16; i++)
      EXPECT_EQ(c.mb(5).intra4x4_pred_mode[i],
                r.vertical ? H264_INTRA4X4_PRED_MODE_VERTICAL : H264_INTRA4X4_PRED_MODE_HORIZONTAL)
          << i;
    // Neighbours not 4x4 predict DC: the first block pays 4 lambda, the
    // rest follow their predicted mode at 1 lambda.
    EXPECT_EQ(cost, 4 * 22 + 15 * 22);  // lambda 22 at QP 28
    // The coded luma is the source exactly.
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) ASSERT_EQ(c.rec.at(0, 16 + x, 16 + y), c.input.at(0, 16 + x, 16 + y));
  }
}

TEST(H264EncMode, TemporalFilter) {
  crafted c;
  h264_test_image older(crafted::kW, crafted::kH), oldest(crafted::kW, crafted::kH);
  std::mt19937 rng(4);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      const uint8_t v = static_cast<uint8_t>(100 + (x * y) % 50);
      c.input.at(0, x, y) = static_cast<uint8_t>(v + (rng() % 3));
      older.at(0, x, y) = static_cast<uint8_t>(v + (rng() % 3));
      oldest.at(0, x, y) = static_cast<uint8_t>(v + (rng() % 3));
    }
  uint8_t out[256];
  c.ctx->tnr_history[0] = &c.input.image;
  c.ctx->tnr_history[1] = &older.image;
  c.ctx->tnr_history_count = 2;
  EXPECT_FALSE(h264_median_filter_temporal_mb(c.ctx.get(), 0, out, &c.mb(0)));
  c.ctx->tnr_history[2] = &oldest.image;
  c.ctx->tnr_history_count = 3;
  EXPECT_TRUE(h264_median_filter_temporal_mb(c.ctx.get(), 0, out, &c.mb(0)));
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      int v[3] = {c.input.at(0, x, y), older.at(0, x, y), oldest.at(0, x, y)};
      std::sort(v, v + 3);
      ASSERT_EQ(out[16 * y + x], v[1]);
    }
  // A change the median removes wholesale is not noise.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) c.input.at(0, x, y) = static_cast<uint8_t>(c.input.at(0, x, y) ^ 0x80);
  EXPECT_FALSE(h264_median_filter_temporal_mb(c.ctx.get(), 0, out, &c.mb(0)));
}

TEST(H264EncMode, CheapCoder) {
  crafted c(30);
  std::mt19937 rng(2);
  c.input.randomise(rng);
  c.ref.randomise(rng);
  // IDR: DC without residual, its reconstruction the prediction (128 at the
  // corner).
  c.ctx->is_idr = true;
  h264_encode_macroblock_trivial(c.ctx.get(), 0);
  EXPECT_EQ(c.mb(0).mb_type, 3);
  EXPECT_EQ(c.mb(0).pred_mode, H264_MB_PPM_INTRA_16X16);
  EXPECT_EQ(c.enc[0].cbp_luma | c.enc[0].cbp_chroma, 0);
  EXPECT_EQ(c.rec.at(0, 7, 9), 128);
  EXPECT_EQ(c.rec.at(1, 3, 3), 128);
  // P: the skip vector without residual; the prediction is the reference.
  c.ctx->is_idr = false;
  c.p_slice();
  h264_encode_macroblock_trivial(c.ctx.get(), 0);
  EXPECT_EQ(c.mb(0).mb_type, H264_MB_P_L0_16x16);
  EXPECT_EQ(c.info[0].coeffs_zeroed, 1);
  EXPECT_EQ(c.mb(0).mvd_l0[0][0][0], 0);
  for (int y = 0; y < 16; y++) ASSERT_EQ(c.rec.at(0, y, y), c.ref.at(0, y, y));
}

}  // namespace
