// Macroblock mode decision and coding: the decision tables, the vector
// predictor, intra analysis on crafted blocks, and pictures coded macroblock
// by macroblock that ffmpeg must decode exactly as the encoder rebuilt them.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash/md5.h"
#include "codecs/video/h264/h264_cavlc.h"
#include "codecs/video/h264/h264_deblock.h"
#include "codecs/video/h264/h264_enc_bits.h"
#include "codecs/video/h264/h264_enc_headers.h"
#include "codecs/video/h264/h264_enc_intra.h"
#include "codecs/video/h264/h264_enc_macroblock.h"
#include "codecs/video/h264/h264_enc_mode.h"
#include "codecs/video/h264/h264_intra_pred.h"
#include "codecs/video/h264/h264_ref_pics.h"
#include "tests/support/h264/h264_bit_sink.h"
#include "tests/support/h264/h264_test_picture.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

using bytes = std::vector<uint8_t>;

// The table in the test fills these fields by position, so their order is part of every row: a row
// ending in "1, 1, 0, 0, 3" sets coeff_threshold, intra_in_inter, tnr, trivial_every and frames. A
// new field belongs at the end, or the values after it shift.
struct coding_row {
  const char *name;
  const char *source = "testsrc2";
  int qp = 28;
  int motion_search = 4, range = 16, qpel = 2, intra_4x4 = 1;
  int lagrange_me = 1, pskip_threshold = 0, coeff_threshold = 1, intra_in_inter = 1, tnr = 0;
  int trivial_every = 0;  // every n-th macroblock through the cheap coder
  int frames = 5;
};

// Codes pictures of a raw I420 source macroblock by macroblock into one
// slice each, keeping the stream and the deblocked reconstructions.
struct picture_coder {
  // 10 by 6 whole macroblocks, 60 a picture. source_frames spells the same size out in its ffmpeg
  // arguments, so the two must change together.
  static constexpr int kW = 160, kH = 96;
  std::unique_ptr<h264_encoder_ctx_t> ctx = std::make_unique<h264_encoder_ctx_t>();
  // The context keeps bare pointers to the data of enc and info, so neither vector may grow once
  // the constructor has sized it.
  std::vector<h264_enc_mb_t> enc;
  std::vector<h264_decode_info_t> info;
  // Used in turn: picture f is rebuilt in rec[f % 2] while the other one still holds picture f -
  // 1, its reference.
  std::unique_ptr<h264_test_image> rec[2];
  std::vector<std::unique_ptr<h264_test_image>> inputs;
  h264_ref_pic_t entry{};
  bytes stream;
  std::vector<bytes> reconstructions;
  // A member, so that the address handed to h264_rc_init stays valid as long as the coder lives.
  int32_t fixed_qp;
  // Indexed directly by mb_type with no bounds check, so each type must be below 64.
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
    // The macroblock count is read only after the geometry has been selected, and it sizes both
    // per-macroblock arrays.
    const int n = ctx->pic.pic_info.size_in_mbs;
    enc.resize(static_cast<size_t>(n));
    info.resize(static_cast<size_t>(n));
    ctx->enc_mbs = enc.data();
    ctx->mb_decode_info = info.data();
    ctx->qp = fixed_qp = row.qp;
    h264_rc_init(&ctx->rc, true, 0, false, false, &fixed_qp);
    for (auto &r : rec) r = std::make_unique<h264_test_image>(kW, kH);
    const size_t frame = kW * kH * 3 / 2;
    // A frame takes 160 * 96 * 3 / 2 = 23040 bytes, planes in the order Y, Cb, Cr; an incomplete
    // frame at the end is dropped.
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

  // Appends one NAL unit to the stream: a four-byte start code, then the payload with emulation
  // prevention. Escaping adds at most one byte for two, so the doubled buffer is large enough.
  // length goes in as the raw size and comes back as the escaped size. A failed assertion leaves
  // only this method, not its caller.
  void unit(const bytes &rbsp) {
    bytes escaped(rbsp.size() * 2 + 16);
    uint32_t length = static_cast<uint32_t>(rbsp.size());
    ASSERT_EQ(h264_encode_emulation_prevention(rbsp.data(), &length, escaped.data(),
                                               static_cast<uint32_t>(escaped.size())),
              ERROR_SUCCESS);
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), escaped.begin(), escaped.begin() + length);
  }

  // Codes picture f and must be called with f = 0, 1, 2 and so on, because the reference is
  // whatever the previous call left in the other picture. All macroblocks are decided first, then
  // written as one slice, and only then is the picture deblocked.
  void code(int f, int trivial_every) {
    const bool idr = f == 0;
    h264_test_image &cur = *rec[f % 2], &prev = *rec[(f + 1) % 2];
    ctx->is_idr = idr;
    ctx->nal_unit_type = idr ? 5 : 1;
    ctx->nal_ref_idc = 3;
    ctx->frame_num = f;
    ctx->idr_pic_id = 0;
    ctx->input_pic = &inputs[static_cast<size_t>(f)]->image;
    // Newest first and at most three entries, the current picture included: f = 1 gives inputs 1
    // and 0, f = 4 gives 4, 3 and 2.
    ctx->tnr_history_count = f + 1 < 3 ? f + 1 : 3;
    for (int k = 0; k < ctx->tnr_history_count; k++) ctx->tnr_history[k] = &inputs[static_cast<size_t>(f - k)]->image;
    ctx->pic.image = &cur.image;
    h264_slice_header_t *slice = &ctx->pic.slices[0];
    *slice = h264_slice_header_t{};
    slice->slice_type = idr ? 7 : 5;
    // The single reference is put into the list by hand and the list marked as built.
    if (!idr) {
      entry.image = &prev.image;
      entry.short_term = 1;
      h264_set_image_duplication_flags(&entry, true);  // margins filled when deblocked
      slice->ref_pic_list0[0] = &entry;
      slice->ref_lists_built = true;
    }
    const int n = ctx->pic.pic_info.size_in_mbs;
    // Set for the whole picture before any coding starts, since macroblock coding finds its slice
    // through this pointer.
    for (int a = 0; a < n; a++) ctx->pic.macroblocks[a].slice = slice;
    for (int a = 0; a < n; a++) {
      // With trivial_every 3, macroblocks 2, 5, 8 and so on take the cheap path; 0 turns it off.
      if (trivial_every && a % trivial_every == trivial_every - 1)
        h264_encode_macroblock_trivial(ctx.get(), a);
      else
        h264_encode_macroblock(ctx.get(), a);
    }
    // Parameter sets go out once, ahead of the first slice, because a decoder needs them to read
    // it.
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
      // Relies on the intra types being numbered below the P types.
      intra_in_p += !idr && type < H264_MB_P_L0_16x16;
    }
    // Deblocking has to wait until the whole picture is coded, as intra prediction uses unfiltered
    // neighbours. Its result is both what a decoder outputs and the reference for the next
    // picture. The samples are copied out below because this buffer is overwritten two pictures
    // later.
    h264_deblocking_filter(&ctx->pic, 1);
    bytes frame;
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < cur.plane_height(p); y++)
        frame.insert(frame.end(), &cur.at(p, 0, y), &cur.at(p, 0, y) + cur.plane_width(p));
    reconstructions.push_back(frame);
  }
};

// Lower-case hex with two digits a byte, to match the text ffmpeg prints.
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
  // A failed run returns an empty list, which the caller's size check turns into a test failure.
  if (!test_run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1", "-i", file, "-f",
                 "framemd5", "-"},
                &out))
    return sums;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Frame lines start with the stream index 0 and end with the hash after the last space. Other
    // text, such as a decoder message, is collected as an error instead of being taken for a hash.
    if (line.compare(0, 2, "0,") != 0) {
      *errors += line + "\n";
      continue;
    }
    sums.push_back(line.substr(line.rfind(' ') + 1));
  }
  return sums;
}

// The file is generated once per source and reused by later rows. Its name does not include the
// frame count, so callers sharing a source must ask for the same count.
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
  };
  // Summed over all rows, since a single row need not produce every macroblock type.
  std::vector<int> types(64);
  for (const coding_row &row : rows) {
    SCOPED_TRACE(row.name);
    const bytes raw = source_frames(dir, row.source, 8);
    // Guards the unchecked inputs[f] in code(): five frames need 115200 bytes.
    ASSERT_GE(raw.size(), static_cast<size_t>(picture_coder::kW * picture_coder::kH * 3 / 2 * row.frames));
    picture_coder coder(row, raw);
    for (int f = 0; f < row.frames; f++) coder.code(f, row.trivial_every);
    for (size_t t = 0; t < types.size(); t++) types[t] += coder.types_seen[t];
    const std::string file = dir.path + "/coded.264";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before ffmpeg opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(coder.stream.data()), static_cast<std::streamsize>(coder.stream.size()));
    std::string errors;
    const std::vector<std::string> sums = ffmpeg_frame_md5s(file, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(sums.size(), coder.reconstructions.size());
    for (size_t f = 0; f < sums.size(); f++) EXPECT_EQ(sums[f], md5_hex(coder.reconstructions[f])) << "frame " << f;
    // Intra macroblocks in P pictures must not appear when they are switched off or when there is
    // no motion search.
    if (!row.intra_in_inter || !row.motion_search) {
      EXPECT_EQ(coder.intra_in_p, 0);
    }
  }
  // The rows between them use every kind of coding.
  EXPECT_GT(types[H264_MB_I_NxN], 0);
  EXPECT_GT(types[H264_MB_P_SKIP], 0);
  EXPECT_GT(types[H264_MB_P_L0_16x16], 0);
  int intra16 = 0;
  // Intra 16x16 spans a range of types, as prediction mode and coded block patterns are folded
  // into the number.
  for (int t = H264_MB_I_16x16_FIRST; t <= H264_MB_I_16x16_LAST; t++) intra16 += types[static_cast<size_t>(t)];
  EXPECT_GT(intra16, 0);
}

}  // namespace
