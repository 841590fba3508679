// Slice data and the macroblock layer on hand-made slices.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/log_capture.h"

namespace {

using writer = h264_unit_writer;

// An Intra 16x16 DC macroblock without residual, given its raw mb_type.
void intra16(writer &w, uint32_t raw, int32_t qp_delta = 0) {
  w.ue(raw);
  w.ue(0);  // intra_chroma_pred_mode
  w.se(qp_delta);
  w.u(1, 1);  // DC block: no coefficients
}

// P_L0_16x16 with one reference, mvd (x, y), no residual.
void p16x16(writer &w, int32_t mvd_x = 0, int32_t mvd_y = 0) {
  w.ue(0);
  w.se(mvd_x);
  w.se(mvd_y);
  w.ue(0);  // coded_block_pattern 0 (inter)
}

struct slice_case {
  const char *name;
  bool intra;
  std::function<void(writer &)> data;
  error_code rc;
  const char *text;
  int first_mb = 0;
  int override_l0 = -1;
  int qp_init = 0;
  int chroma_offset = 0;
  std::function<void(h264_decode_context_t *)> check = nullptr;
  int width = 22, height = 18;
};

h264_macroblock_t &mb(h264_decode_context_t *ctx, int addr) { return ctx->picture.macroblocks[addr]; }

TEST(H264SliceData, Cases) {
  const slice_case cases[] = {
      // Skipped without a reference picture: finished, but bad.
      {"a row of skips finishes the picture", false, [](writer &w) { w.ue(80); },
       ERROR_INTRA_NEEDED, nullptr, 0, -1, 0, 0,
       [](h264_decode_context_t *c) {
         EXPECT_EQ(c->pictures_finished, 1u);
         EXPECT_EQ(c->macroblocks_skipped, 80u);
         EXPECT_EQ(c->frames_error, 1u);
         EXPECT_EQ(c->decode_errors, 0u);
       },
       80, 1},
      {"skip run past the picture", false, [](writer &w) { w.ue(397); }, ERROR_INTRA_NEEDED,
       "H264 bitstream parsing failed: skip too big, 0+397>396."},
      {"I_PCM in a P slice", false, [](writer &w) { w.ue(0), w.ue(30); }, ERROR_INTRA_NEEDED,
       "H264 syntax error: unsupported macroblock type 25 (from raw type 30)."},
      {"raw 33 in a P slice", false, [](writer &w) { w.ue(0), w.ue(33); }, ERROR_INTRA_NEEDED,
       "H264 syntax error: unsupported macroblock type 28 (from raw type 33)."},
      {"I_PCM in an I slice", true, [](writer &w) { w.ue(25); }, ERROR_INTRA_NEEDED,
       "H264 syntax error: unsupported macroblock type 25 (from raw type 25)."},
      {"P type in an I slice", true, [](writer &w) { w.ue(28); }, ERROR_INTRA_NEEDED,
       "H264 syntax error: unsupported macroblock type 28 in slice 2."},
      {"coded_block_pattern code 48", true,
       [](writer &w) {
         w.ue(0);
         for (int i = 0; i < 16; i++) w.u(1, 1);
         w.ue(0);
         w.ue(48);
       },
       ERROR_INTRA_NEEDED, "H264 syntax error: invalid unmapped CBP: 48"},
      {"macroblock past the picture", true, [](writer &w) { intra16(w, 3), intra16(w, 3); },
       ERROR_INTRA_NEEDED,
       "H264 bitstream parsing failed: mb_addr=396 invalid, greater than or equal to 396.", 395},
      {"QP 51 + 2 wraps to 1", true, [](writer &w) { intra16(w, 3, 2); }, ERROR_SUCCESS, nullptr, 0,
       -1, 25, 0, [](h264_decode_context_t *c) { EXPECT_EQ(mb(c, 0).qp_y, 1); }},
      {"QP 0 - 1 wraps to 51", true, [](writer &w) { intra16(w, 3, -1); }, ERROR_SUCCESS, nullptr,
       0, -1, -26, 0, [](h264_decode_context_t *c) { EXPECT_EQ(mb(c, 0).qp_y, 51); }},
      {"chroma QP of 40", true, [](writer &w) { intra16(w, 3); }, ERROR_SUCCESS, nullptr, 0, -1, 14,
       0, [](h264_decode_context_t *c) { EXPECT_EQ(mb(c, 0).qp_cb, 36); }},
      {"chroma QP index clipped to 51", true, [](writer &w) { intra16(w, 3); }, ERROR_SUCCESS,
       nullptr, 0, -1, 14, 20, [](h264_decode_context_t *c) { EXPECT_EQ(mb(c, 0).qp_cr, 39); }},
      {"no residual keeps QP; the next delta applies to it", false,
       [](writer &w) {
         w.ue(0);
         p16x16(w);
         w.ue(0);
         intra16(w, 8, 3);
       },
       ERROR_INTRA_NEEDED, nullptr, 0, -1, 0, 0,
       [](h264_decode_context_t *c) {
         EXPECT_EQ(mb(c, 0).qp_y, 26);
         EXPECT_EQ(mb(c, 1).qp_y, 29);
         EXPECT_EQ(mb(c, 1).mb_type, 3);
         // A missing reference makes the picture bad, not the slice.
         EXPECT_TRUE(c->picture.bad);
         EXPECT_EQ(c->syntax_errors, 0u);
       }},
      {"te(v) bit 1 is index 0", false,
       [](writer &w) {
         w.ue(0);
         w.ue(0);
         w.u(1, 1);
         w.se(0), w.se(0), w.ue(0);
       },
       ERROR_INTRA_NEEDED, nullptr, 0, 1, 0, 0,
       [](h264_decode_context_t *c) { EXPECT_EQ(mb(c, 0).ref_idx_l0[0], 0); }},
      {"te(v) bit 0 is index 1", false,
       [](writer &w) {
         w.ue(0);
         w.ue(0);
         w.u(0, 1);
         w.se(0), w.se(0), w.ue(0);
       },
       ERROR_INTRA_NEEDED, nullptr, 0, 1, 0, 0,
       [](h264_decode_context_t *c) { EXPECT_EQ(mb(c, 0).ref_idx_l0[0], 1); }},
      {"ue(v) reference index past the list", false,
       [](writer &w) {
         w.ue(0);
         w.ue(0);
         w.ue(3);
       },
       ERROR_INTRA_NEEDED, "H264 bitstream parsing failed: 3 out of range (0-2)", 0, 2},
      {"P_8x8 with one reference", false,
       [](writer &w) {
         w.ue(0);
         w.ue(3);
         for (int i = 0; i < 4; i++) w.ue(0);
         for (int i = 0; i < 8; i++) w.se(i);
         w.ue(0);
       },
       ERROR_INTRA_NEEDED, nullptr, 0, -1, 0, 0,
       [](h264_decode_context_t *c) {
         // Reconstruction turns each mvd (2i, 2i + 1), kept as parsed, into
         // the quadrant's final vector: the first macroblock predicts its
         // quadrants only from each other (none, A, the median of 0, B and
         // C, the median of A, B and D).
         const int16_t expect[4][2] = {{0, 1}, {2, 4}, {4, 6}, {8, 11}};
         for (int i = 0; i < 4; i++) {
           const int block = 8 * (i >> 1) + 2 * (i & 1);  // the quadrant's top-left 4x4 block
           EXPECT_EQ(mb(c, 0).ref_idx_l0[i], 0);
           EXPECT_EQ(mb(c, 0).mvd_l0[i][0][0], 2 * i) << i;
           EXPECT_EQ(mb(c, 0).mvd_l0[i][0][1], 2 * i + 1) << i;
           EXPECT_EQ(mb(c, 0).mv_x[block], expect[i][0]) << i;
           EXPECT_EQ(mb(c, 0).mv_y[block], expect[i][1]) << i;
         }
       }},
      {"mvd 16384 accepted", false, [](writer &w) { w.ue(0), p16x16(w, 16384, -16384); },
       ERROR_INTRA_NEEDED, nullptr, 0, -1, 0, 0,
       [](h264_decode_context_t *c) {
         EXPECT_EQ(mb(c, 0).mvd_l0[0][0][0], 16384);
         EXPECT_EQ(c->syntax_errors, 0u);
       }},
      {"mvd 16385 refused", false, [](writer &w) { w.ue(0), p16x16(w, 16385); }, ERROR_INTRA_NEEDED,
       "H264 bitstream parsing failed: 16385 out of range (-16384-16384) for mvd_l0."},
  };
  log_capture log(DEBUG_LEVEL_WARNING);
  for (const slice_case &c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
    h264_decode_context_init(ctx.get(), false);
    debug_ratelimit_init(&ctx->parse_log_limit, 0);
    auto feed = [&](std::vector<uint8_t> unit) {
      h264_bits_t r;
      h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
      int new_picture = 0;
      return h264_read_nal_unit(&r, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture, 0,
                                0);
    };
    ASSERT_EQ(feed(h264_make_sps({.width_mbs = c.width, .height_mbs = c.height})), ERROR_SUCCESS);
    ASSERT_EQ(feed(h264_make_pps({.pic_init_qp_minus26 = c.qp_init,
                                  .chroma_qp_offset = c.chroma_offset})),
              ERROR_SUCCESS);
    h264_test_slice s;
    s.idr = c.intra;
    s.slice_type = c.intra ? 7 : 5;
    s.first_mb = c.first_mb;
    s.override_l0 = c.override_l0;
    s.data = c.data;
    EXPECT_EQ(feed(h264_make_slice(s)), c.rc);
    if (c.text) {
      EXPECT_TRUE(log.has(c.text));
      EXPECT_TRUE(ctx->picture.bad);
    }
    if (c.check) c.check(ctx.get());
    h264_decode_context_deinit(ctx.get());
  }
}

}  // namespace
