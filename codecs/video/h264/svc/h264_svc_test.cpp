// Scalable streams: the libopenh264 two-layer stream read unit by unit, and
// the scalable syntax's edge cases and refusals on hand-made units.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_units.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_codec_decode.h"
#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/h264/h264_svc_resample_ref.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/h264/h264_test_picture.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The three bytes after the NAL header byte of types 14 and 20.
struct svc_header {
  int idr = 0, priority = 0, no_inter_layer_pred = 1, dependency = 0, quality = 0, temporal = 0;
  int use_ref_base = 0, discardable = 0, output = 1;
};

void write_svc_header(h264_unit_writer &w, int ref_idc, int type, const svc_header &h) {
  w.u(static_cast<uint32_t>(ref_idc << 5 | type), 8);
  w.u(1, 1);
  w.u(static_cast<uint32_t>(h.idr), 1);
  w.u(static_cast<uint32_t>(h.priority), 6);
  w.u(static_cast<uint32_t>(h.no_inter_layer_pred), 1);
  w.u(static_cast<uint32_t>(h.dependency), 3);
  w.u(static_cast<uint32_t>(h.quality), 4);
  w.u(static_cast<uint32_t>(h.temporal), 3);
  w.u(static_cast<uint32_t>(h.use_ref_base), 1);
  w.u(static_cast<uint32_t>(h.discardable), 1);
  w.u(static_cast<uint32_t>(h.output), 1);
  w.u(3, 2);
}

std::vector<uint8_t> make_prefix(int ref_idc, const svc_header &h,
                                 const std::function<void(h264_unit_writer &)> &body = {}) {
  h264_unit_writer w;
  write_svc_header(w, ref_idc, 14, h);
  if (body) body(w);
  return w.finish();
}

// A subset SPS: the ordinary SPS data of `s` with NAL type 15, then `tail`.
std::vector<uint8_t> make_subset_sps(h264_test_sps s, std::function<void(h264_unit_writer &)> tail) {
  s.nal_header = 0x6F;
  s.tail = std::move(tail);
  return h264_make_sps(s);
}

// The unit's own result, which h264_read_nal_unit folds into 16.
error_code read_unit(h264_decode_context_t *ctx, std::vector<uint8_t> unit) {
  h264_bits_t r;
  h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
  h264_read_bits(&r, 1);
  ctx->nal_ref_idc = static_cast<int>(h264_read_bits(&r, 2));
  ctx->nal_unit_type = static_cast<int>(h264_read_bits(&r, 5));
  h264_decode_emulation_prevention(&r);
  int new_picture = 0;
  switch (ctx->nal_unit_type) {
    case 14:
      return h264_svc_read_prefix_nal_unit(&r, ctx);
    case 15:
      return h264_read_subset_seq_parameter_set_rbsp(&r, ctx, &new_picture);
    case 20:
      return h264_svc_read_slice(&r, ctx, &new_picture, 0);
    default:
      return h264_read_nal_unit(&r, static_cast<uint32_t>(unit.size()), ctx, &new_picture, 0, 0);
  }
}

TEST(H264Svc, PrefixUnits) {
  struct {
    const char *name;
    int ref_idc;
    svc_header h;
    std::function<void(h264_unit_writer &)> body;
    error_code rc;
    int store_ref_base;
    uint64_t consumed;  // bits read after the four header bytes
  } cases[] = {
      // nal_ref_idc 0: nothing after the header is read, not even garbage.
      {"unreferenced", 0, {}, [](h264_unit_writer &w) { w.u(0, 32); }, ERROR_SUCCESS, 0, 0},
            // Not an IDR: the flag brings the base marking, here not adaptive.
      {"store flag", 3, {}, [](h264_unit_writer &w) { w.u(1, 1), w.u(0, 1), w.u(0, 1); }, ERROR_SUCCESS, 1, 3},
      // Not an IDR, so the base marking follows: operations 1 and 2, then 0.
      {"base marking", 2, {.idr = 0, .use_ref_base = 1},
       [](h264_unit_writer &w) {
         w.u(0, 1), w.u(1, 1), w.ue(1), w.ue(5), w.ue(2), w.ue(3), w.ue(0), w.u(0, 1);
       },
       ERROR_SUCCESS, 0, 20},
      {"IDR skips the marking", 2, {.idr = 1, .use_ref_base = 1},
       [](h264_unit_writer &w) { w.u(1, 1), w.u(0, 1); }, ERROR_SUCCESS, 1, 2},
      {"operation 3 refused", 2, {.use_ref_base = 1},
       [](h264_unit_writer &w) { w.u(0, 1), w.u(1, 1), w.ue(3); }, ERROR_SYNTAX, 0, 0},
      {"long-term number beyond MaxFrameNum", 2, {.use_ref_base = 1},
       [](h264_unit_writer &w) { w.u(0, 1), w.u(1, 1), w.ue(2), w.ue(65537); }, ERROR_SYNTAX, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    h264_test_decoder d(false, true);
    std::vector<uint8_t> unit = make_prefix(c.ref_idc, c.h, c.body);
    h264_bits_t r;
    h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
    h264_read_bits(&r, 8);
    d->nal_ref_idc = c.ref_idc;
    ASSERT_EQ(h264_svc_read_prefix_nal_unit(&r, d.ctx.get()), c.rc);
    if (c.rc != ERROR_SUCCESS) continue;
    EXPECT_TRUE(d->svc.mode);
    EXPECT_EQ(d->svc.cur_layer->store_ref_base_pic_flag, c.store_ref_base);
    EXPECT_EQ(d->svc.use_ref_base_pic_flag, c.h.use_ref_base);
    EXPECT_EQ(d->idr_pic_flag, c.h.idr);
    EXPECT_EQ(r.pos - 32, c.consumed);
  }
}

TEST(H264Svc, NalHeaderExtensionFields) {
  h264_test_decoder d(false, true);
  svc_header h{1, 45, 0, 0, 0, 5, 1, 1, 0};
  ASSERT_EQ(read_unit(d.ctx.get(), make_prefix(0, h)), ERROR_SUCCESS);
  const h264_svc_state_t &s = d->svc;
  EXPECT_EQ(s.idr_flag, 1);
  EXPECT_EQ(s.priority_id, 45);
  EXPECT_EQ(s.no_inter_layer_pred_flag, 0);
  EXPECT_EQ(s.min_no_inter_layer_pred_flag, 0);
  EXPECT_EQ(s.temporal_id, 5);
  EXPECT_EQ(s.use_ref_base_pic_flag, 1);
  EXPECT_EQ(s.discardable_flag, 1);
  EXPECT_EQ(s.output_flag, 0);
  EXPECT_EQ(s.cur_dq_id, 0);
}

// The table keeps two layers: a third DQId, or a lower one it does not
// know, is refused and the known layers stay as they were.
TEST(H264Svc, LayerTable) {
  struct step {
    int dependency, quality;
    error_code rc;
    int layers, current_index;
  };
  struct {
    const char *name;
    std::vector<step> steps;
  } cases[] = {
      {"base then spatial", {{0, 0, ERROR_SUCCESS, 1, 0}, {1, 0, ERROR_SUCCESS, 2, 1}, {0, 0, ERROR_SUCCESS, 2, 0}}},
      {"third layer", {{0, 0, ERROR_SUCCESS, 1, 0}, {0, 1, ERROR_SUCCESS, 2, 1}, {1, 0, ERROR_SYNTAX, 2, 1},
                       {0, 1, ERROR_SUCCESS, 2, 1}, {0, 0, ERROR_SUCCESS, 2, 0}}},
      {"unknown lower DQId", {{0, 0, ERROR_SUCCESS, 1, 0}, {2, 0, ERROR_SUCCESS, 2, 1}, {1, 3, ERROR_SYNTAX, 2, 1},
                              {0, 0, ERROR_SUCCESS, 2, 0}}},
      {"lower DQId first seen after a higher", {{1, 0, ERROR_SUCCESS, 1, 0}, {0, 0, ERROR_SYNTAX, 1, 0}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    h264_test_decoder d(false, true);
    int i = 0;
    for (const step &s : c.steps) {
      SCOPED_TRACE(i++);
      svc_header h;
      h.dependency = s.dependency;
      h.quality = s.quality;
      h.priority = 7 + i;
      const int32_t priority_before = d->svc.priority_id;
      EXPECT_EQ(read_unit(d.ctx.get(), make_prefix(0, h)), s.rc);
      EXPECT_EQ(d->svc.num_layers, s.layers);
      EXPECT_EQ(d->svc.cur_layer_index, s.current_index);
      EXPECT_EQ(d->svc.cur_layer->dq_id, d->svc.dq_ids[s.current_index]);
      EXPECT_EQ(d->svc.priority_id, s.rc == ERROR_SUCCESS ? h.priority : priority_before);
    }
  }
  // Through the dispatcher the refusal counts as a syntax error.
  h264_test_decoder d(false, true);
  log_capture log(DEBUG_LEVEL_WARNING);
  ASSERT_EQ(d.feed(make_prefix(0, {})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(make_prefix(0, {.dependency = 1})), ERROR_SUCCESS);
  EXPECT_EQ(d.feed(make_prefix(0, {.dependency = 2})), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d->syntax_errors, 1u);
  EXPECT_TRUE(log.has("DQId 32 would be a third layer."));
}

// The scalable memory, built once: scalable mode on, no layer known yet,
// the smallest no_inter_layer_pred_flag seen 1, and every macroblock
// record of both layers tied to its scalable record and its layer's slice.
TEST(H264Svc, InitMemoryBuildsTheLayersOnce) {
  h264_test_decoder d(false, true);
  ASSERT_EQ(h264_svc_init_memory(d.ctx.get()), ERROR_SUCCESS);
  EXPECT_TRUE(d->svc.mode);
  EXPECT_TRUE(d->svc.memory_set);
  EXPECT_EQ(d->svc.num_layers, 0);
  EXPECT_EQ(d->svc.min_no_inter_layer_pred_flag, 1);
  for (int l = 0; l < H264_SVC_MAX_LAYERS; l++) {
    const h264_picture_ctx_t &pic = d->svc.layers[l].picture;
    for (int a : {0, 1, H264_MAX_MACROBLOCKS - 1}) {
      SCOPED_TRACE(std::to_string(l) + " " + std::to_string(a));
      EXPECT_EQ(pic.macroblocks[a].slice, &pic.slices[0]);
      ASSERT_NE(pic.macroblocks[a].svc_mb, nullptr);
      EXPECT_NE(pic.macroblocks[a].svc_mb, d->svc.layers[1 - l].picture.macroblocks[a].svc_mb);
    }
  }
  void *memory = d->svc.memory;
  d->svc.num_layers = 1;
  ASSERT_EQ(h264_svc_init_memory(d.ctx.get()), ERROR_SUCCESS);
  EXPECT_EQ(d->svc.memory, memory);
  EXPECT_EQ(d->svc.num_layers, 1);
}

void *no_pages(long) { return nullptr; }

// Layer pages as a recycled block would come: nothing in them is zero.
void *patterned_pages(long pages) {
  void *memory = huge_alloc(pages);
  if (memory) memset(memory, 0xA5, static_cast<size_t>(pages) * HUGE_PAGE_SIZE);
  return memory;
}

TEST(H264Svc, WithoutScalableMemoryUnitsAreRefusedAndBaseLayerGoesOn) {
  h264_test_decoder d(false, true);
  d->svc.page_alloc = no_pages;
  debug_ratelimit_init(&d->svc.memory_log_limit, qz_dur_from_secs(1));
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(read_unit(d.ctx.get(), make_prefix(2, {})), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(read_unit(d.ctx.get(), make_prefix(2, {})), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(log.count("H264 scalable memory unavailable, scalable NAL unit refused."), 1);
  EXPECT_FALSE(d->svc.mode);
  EXPECT_EQ(d->svc.num_layers, 0);
  // The base layer is read as a single-layer stream.
  ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  EXPECT_EQ(d.feed(h264_make_slice({.idr = true, .slice_type = 7, .mbs = 396})), ERROR_SUCCESS);
  EXPECT_EQ(d->macroblocks_decoded, 396u);
}

TEST(H264Svc, SubsetSequenceParameterSets) {
  auto svc_extension = [](int esc, std::vector<int> offsets, int tcoeff, int adaptive, int restriction,
                          int vui) {
    return [=](h264_unit_writer &w) {
      w.u(1, 1);  // inter_layer_deblocking_filter_control_present_flag
      w.u(static_cast<uint32_t>(esc), 2);
      w.u(1, 1);  // chroma_phase_x_plus1_flag
      w.u(1, 2);  // chroma_phase_y_plus1
      if (esc == 1) {
        w.u(1, 1), w.u(1, 2);
        for (int o : offsets) w.se(o);
      }
      w.u(static_cast<uint32_t>(tcoeff), 1);
      if (tcoeff) w.u(static_cast<uint32_t>(adaptive), 1);
      w.u(static_cast<uint32_t>(restriction), 1);
      w.u(static_cast<uint32_t>(vui != 0), 1);
      if (vui) w.ue(static_cast<uint32_t>(vui));
    };
  };
  struct {
    const char *name;
    int profile;
    std::function<void(h264_unit_writer &)> tail;
    error_code rc;
    int esc, left, bottom, adaptive, restriction;
  } cases[] = {
      {"scalable baseline", 83, svc_extension(0, {}, 0, 0, 1, 0), ERROR_SUCCESS, 0, 0, 0, 0, 1},
      {"offsets at the limits", 83, svc_extension(1, {-4096, 2, 3, 4096}, 1, 1, 0, 65535), ERROR_SUCCESS,
       1, -4096, 4096, 1, 0},
      {"offset beyond the limit", 83, svc_extension(1, {0, 4097, 0, 0}, 0, 0, 0, 0), ERROR_SYNTAX},
      {"too many VUI entries", 83, svc_extension(0, {}, 0, 0, 0, 65536), ERROR_SYNTAX},
      // Profile 100: nothing after the SPS data is read, garbage included.
      {"high profile", 100, [](h264_unit_writer &w) { w.u(0, 20), w.u(0, 20); }, ERROR_SUCCESS, 0, 0, 0, 0, 0},
  };
  log_capture log(DEBUG_LEVEL_WARNING);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    h264_test_decoder d(false, true);
    ASSERT_EQ(d.feed(h264_make_sps({.id = 1, .width_mbs = 40, .height_mbs = 23})), ERROR_SUCCESS);
    const h264_picture_info_t before = d->pic_info;
    h264_test_sps subset{.id = 1, .profile = c.profile, .width_mbs = 80, .height_mbs = 45};
    EXPECT_EQ(read_unit(d.ctx.get(), make_subset_sps(subset, c.tail)), c.rc);
    // The ordinary set of the same id and the geometry stay.
    EXPECT_EQ(d->sps[1].pic_width_in_mbs_minus1, 39);
    EXPECT_EQ(d->sps[1].valid, 1);
    EXPECT_EQ(d->pic_info.width, before.width);
    EXPECT_EQ(d->svc.subset_sps[1].valid, c.rc == ERROR_SUCCESS);
    if (c.rc != ERROR_SUCCESS) continue;
    EXPECT_EQ(d->svc.subset_sps[1].profile_idc, c.profile);
    EXPECT_EQ(d->svc.subset_sps[1].pic_width_in_mbs_minus1, 79);
    EXPECT_EQ(d->svc.extended_spatial_scalability_idc, c.esc);
    EXPECT_EQ(d->svc.seq_scaled_ref_layer_left_offset, c.left);
    EXPECT_EQ(d->svc.seq_scaled_ref_layer_bottom_offset, c.bottom);
    EXPECT_EQ(d->svc.adaptive_tcoeff_level_prediction_flag, c.adaptive);
    EXPECT_EQ(d->svc.slice_header_restriction_flag, c.restriction);
  }
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: 4097 out of range (-4096-4096) for "
                      "seq_scaled_ref_layer_top_offset."));
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: 65536 out of range (0-65535) for num_layers_minus1."));
}

// A scalable slice of a stream with pic_order_cnt_type 2, frame_num of 4
// bits and a PPS without deblocking control.
struct svc_slice {
  int ref_idc = 2;
  svc_header h;
  int first_mb = 0;
  int slice_type = 7, frame_num = 0, idr_pic_id = 0, qp_delta = 0, pps_id = 0;
  bool restriction = false;  // the subset SPS's slice_header_restriction_flag
  int esc = 0;               // its extended_spatial_scalability_idc
  int ref_layer_dq_id = 0;
  int constrained = 0;       // constrained_intra_resampling_flag
  std::vector<int> offsets;  // with esc 2
  int scan_start = 0, scan_end = 15;
  bool skip = false;
  bool adaptive_base_mode = false, adaptive_motion = false, adaptive_residual = false;
  bool default_base_mode = false;
  int tcoeff = -1;  // tcoeff_level_prediction_flag, when the subset SPS asks for it
  std::function<void(h264_unit_writer &)> data;
};

std::vector<uint8_t> make_svc_slice(const svc_slice &s) {
  h264_unit_writer w;
  write_svc_header(w, s.ref_idc, 20, s.h);
  w.ue(static_cast<uint32_t>(s.first_mb));
  w.ue(static_cast<uint32_t>(s.slice_type));
  w.ue(static_cast<uint32_t>(s.pps_id));
  w.u(static_cast<uint32_t>(s.frame_num), 4);
  if (s.h.idr) w.ue(static_cast<uint32_t>(s.idr_pic_id));
  if (s.h.quality == 0) {
    if (s.slice_type % 5 == 0) w.u(0, 1), w.u(0, 1);  // no override, no modification
    if (s.ref_idc) w.u(0, s.h.idr ? 2 : 1);            // the IDR's flags or the adaptive one
    if (s.ref_idc && !s.restriction) w.u(0, 1);        // store_ref_base_pic_flag
  }
  w.se(s.qp_delta);
  if (!s.h.no_inter_layer_pred && s.h.quality == 0) {
    w.ue(static_cast<uint32_t>(s.ref_layer_dq_id));
    w.u(static_cast<uint32_t>(s.constrained), 1);
    if (s.esc == 2) {
      w.u(0, 3);
      for (int o : s.offsets) w.se(o);
    }
  }
  if (!s.h.no_inter_layer_pred) {
    w.u(s.skip, 1);
    if (s.skip) {
      w.ue(0);
    } else {
      w.u(s.adaptive_base_mode, 1);
      if (!s.adaptive_base_mode) w.u(s.default_base_mode, 1);
      if (!s.default_base_mode) {
        w.u(s.adaptive_motion, 1);
        if (!s.adaptive_motion) w.u(0, 1);
      }
      w.u(s.adaptive_residual, 1);
      if (!s.adaptive_residual) w.u(0, 1);
    }
    if (s.tcoeff >= 0) w.u(static_cast<uint32_t>(s.tcoeff), 1);
  }
  if (!s.restriction && !s.skip) {
    w.u(static_cast<uint32_t>(s.scan_start), 4);
    w.u(static_cast<uint32_t>(s.scan_end), 4);
  }
  if (s.data) s.data(w);
  return w.finish();
}

// One P_L0_16x16 macroblock at address 0 with these vector differences.
std::function<void(h264_unit_writer &)> one_p_macroblock(int x, int y) {
  return [=](h264_unit_writer &w) {
    w.ue(0);  // mb_skip_run
    w.ue(0);  // P_L0_16x16
    w.se(x);
    w.se(y);
    w.ue(0);  // coded_block_pattern 0
  };
}

// One I_16x16 DC macroblock with an empty DC block per address, `count` of them.
std::function<void(h264_unit_writer &)> intra_macroblocks(int count) {
  return [=](h264_unit_writer &w) {
    for (int i = 0; i < count; i++) w.ue(3), w.ue(0), w.se(0), w.u(1, 1);
  };
}

// Base layer 22x18 macroblocks, enhancement 44x36 (2:1) from a subset SPS.
struct two_layers : h264_test_decoder {
  explicit two_layers(bool restriction = false, int esc = 0, int weighted = 0, bool tcoeff = false,
                      int width_mbs = 44, int height_mbs = 36)
      : h264_test_decoder(false, true) {
    EXPECT_EQ(feed(h264_make_sps({})), ERROR_SUCCESS);
    auto tail = [=](h264_unit_writer &w) {
      w.u(0, 1);
      w.u(static_cast<uint32_t>(esc), 2);
      w.u(1, 1), w.u(1, 2);  // chroma phases
      w.u(tcoeff, 1);  // seq_tcoeff_level_prediction_flag
      if (tcoeff) w.u(1, 1);  // adaptive_tcoeff_level_prediction_flag
      w.u(restriction, 1);
      w.u(0, 1);
    };
    EXPECT_EQ(read_unit(ctx.get(), make_subset_sps({.profile = 83, .width_mbs = width_mbs, .height_mbs = height_mbs}, tail)),
              ERROR_SUCCESS);
    EXPECT_EQ(feed(h264_make_pps({.weighted_pred = weighted})), ERROR_SUCCESS);
  }
  // The base layer's IDR picture of an access unit.
  void base(int idr_pic_id = 0) {
    EXPECT_EQ(read_unit(ctx.get(), make_prefix(3, {.idr = 1}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
              ERROR_SUCCESS);
    EXPECT_EQ(feed(h264_make_slice({.idr = true, .slice_type = 7, .idr_pic_id = idr_pic_id, .mbs = 396})),
              ERROR_SUCCESS);
  }
  // The 2:1 upper layer's IDR picture (flat, without inter-layer
  // prediction), then the next access unit's base prefix unit.
  void upper_idr_then_next_prefix() {
    EXPECT_EQ(read_unit(ctx.get(), make_svc_slice({.h = {.idr = 1, .dependency = 1}, .data = intra_macroblocks(1584)})),
              ERROR_SUCCESS);
    EXPECT_EQ(read_unit(ctx.get(), make_prefix(2, {}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
              ERROR_SUCCESS);
  }
};

TEST(H264Svc, ScalableSliceHeaders) {
  struct {
    const char *name;
    bool restriction;
    int esc, weighted;
    bool with_base;
    svc_slice slice;
    error_code rc;
    int ref_layer, scan_start, scan_end, resolution_change;
    const char *text;
  } cases[] = {
      {"spatial, no inter-layer prediction", false, 0, 0, false,
       {.h = {.idr = 1, .dependency = 1}, .scan_end = 9, .data = intra_macroblocks(1584)}, ERROR_SUCCESS, -1, 0,
       9, 0, nullptr},
      {"spatial 2:1 over the base", false, 0, 0, true,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .skip = true}, ERROR_SUCCESS, 0, 0, 15, 1,
       nullptr},
      // quality_id 1 reads no reference-list or marking syntax and predicts from DQId - 1.
      {"quality layer", false, 0, 0, true,
       {.h = {.idr = 0, .no_inter_layer_pred = 0, .quality = 1}, .slice_type = 5, .frame_num = 1, .qp_delta = -3,
        .scan_start = 4, .scan_end = 11, .data = one_p_macroblock(3, -4)},
       ERROR_SUCCESS, 0, 4, 11, 0, nullptr},
      {"header restriction", true, 0, 0, false,
       {.h = {.idr = 1, .dependency = 1}, .restriction = true, .data = intra_macroblocks(1584)}, ERROR_SUCCESS, -1,
       0, 15, 0, nullptr},
      {"mvd at the limits", false, 0, 0, false,
       {.h = {.dependency = 1}, .slice_type = 5, .frame_num = 1, .data = one_p_macroblock(16384, -16384)},
       ERROR_SUCCESS, -1, 0, 15, 0, nullptr},
      {"mvd beyond the limit", false, 0, 0, false,
       {.h = {.dependency = 1}, .slice_type = 5, .frame_num = 1, .data = one_p_macroblock(0, 16385)}, ERROR_SYNTAX,
       -1, 0, 0, 0, "16385 out of range (-16384-16384) for mvd_l0."},
      {"reference layer not in this access unit", false, 0, 0, false,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .skip = true}, ERROR_SYNTAX, 0, 0, 0, 0,
       "reference layer 0 not decoded in this access unit."},
      {"unknown reference layer", false, 0, 0, true,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .ref_layer_dq_id = 5, .skip = true},
       ERROR_SYNTAX, 0, 0, 0, 0, "reference layer 5 not decoded in this access unit."},
      {"empty window", false, 2, 0, true,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .esc = 2, .offsets = {200, 0, 200, 0},
        .skip = true},
       ERROR_SYNTAX, 0, 0, 0, 0, "scaled reference layer window -96x576 at 400,0 unusable"},
      {"window too small for the resampling arrays", false, 2, 0, true,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .esc = 2, .offsets = {168, 0, 160, 0},
        .skip = true},
       ERROR_SYNTAX, 0, 0, 0, 0, "scaled reference layer window 48x576 at 336,0 unusable"},
      // So small that no macroblock lies inside: nothing is resampled.
      {"window between macroblocks", false, 2, 0, true,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .esc = 2, .offsets = {170, 0, 170, 0},
        .skip = true},
       ERROR_SUCCESS, 0, 0, 15, 1, nullptr},
      {"cropped window that fits", false, 2, 0, true,
       {.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, .esc = 2, .offsets = {4, 2, 4, 2},
        .skip = true},
       ERROR_SUCCESS, 0, 0, 15, 1, nullptr},
      {"weighted prediction", false, 0, 1, false,
       {.h = {.dependency = 1}, .slice_type = 5, .frame_num = 1, .data = one_p_macroblock(0, 0)},
       ERROR_NOT_SUPPORTED, 0, 0, 0, 0, "weighted prediction not supported."},
  };
  log_capture log(DEBUG_LEVEL_WARNING);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    two_layers d(c.restriction, c.esc, c.weighted);
    if (c.with_base) d.base();
    svc_slice slice = c.slice;
    slice.restriction = c.restriction;
    slice.esc = c.esc;
    EXPECT_EQ(read_unit(d.ctx.get(), make_svc_slice(slice)), c.rc);
    if (c.text) {
      EXPECT_TRUE(log.has(c.text));
    }
    if (c.rc != ERROR_SUCCESS) continue;
    const h264_svc_state_t &s = d->svc;
    EXPECT_EQ(s.ref_layer_dq_id, c.ref_layer);
    EXPECT_EQ(s.ref_layer != nullptr, c.ref_layer >= 0);
    EXPECT_EQ(s.scan_idx_start, c.scan_start);
    EXPECT_EQ(s.scan_idx_end, c.scan_end);
    EXPECT_EQ(h264_svc_spatial_resolution_change_flag(d.ctx.get()), c.resolution_change);
    // A slice that covers the picture has ended it: its record stays.
    const h264_slice_header_t &record = s.cur_layer->picture.slices[0];
    EXPECT_EQ(record.slice_qp_delta, slice.qp_delta);
    EXPECT_EQ(record.no_inter_layer_pred_flag, slice.h.no_inter_layer_pred);
    EXPECT_FALSE(log.has("went past end"));
  }
}

// An SPS sent again while the enhancement layer is being read leaves that
// layer's geometry from its subset SPS.
TEST(H264Svc, RepeatedSpsKeepsEachLayersGeometry) {
  two_layers d;
  d.base();
  const svc_slice enhancement{.h = {.idr = 1, .dependency = 1}, .data = intra_macroblocks(1584)};
  ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice(enhancement)), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
  svc_slice next = enhancement;
  next.idr_pic_id = 1;
  EXPECT_EQ(read_unit(d.ctx.get(), make_svc_slice(next)), ERROR_SUCCESS);
  EXPECT_EQ(d->pic_info.width, 704);
  d.base(1);
  EXPECT_EQ(d->pic_info.width, 352);
  EXPECT_EQ(d->decode_errors, 0u);
}

// A vector difference of the scalable macroblock layer reaches the record.
TEST(H264Svc, ScalableMacroblockRecords) {
  two_layers d;
  d.base();
  ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.dependency = 1}, .slice_type = 5, .frame_num = 1,
                                                   .data = one_p_macroblock(16384, -7)})),
            ERROR_SUCCESS);
  const h264_macroblock_t &mb = d->svc.cur_layer->picture.macroblocks[0];
  EXPECT_EQ(mb.mb_type, H264_MB_P_L0_16x16);
  EXPECT_EQ(mb.mvd_l0[0][0][0], 16384);
  EXPECT_EQ(mb.mvd_l0[0][0][1], -7);
  EXPECT_EQ(mb.svc_mb->base_mode_flag, 0);
  EXPECT_EQ(mb.svc_mb->slice_idc, 16);
  // The base layer's records are the decoder's own, untouched.
  EXPECT_NE(d->cur_pic, &d->picture);
}

// An I_PCM macroblock type in a scalable slice, intra or inter, is read as
// a type and then refused as a feature, not as a bad type.
TEST(H264Svc, PcmMacroblocksInScalableSlicesAreRefusedAsUnsupported) {
  struct {
    const char *name;
    svc_slice slice;
  } cases[] = {
      {"EI", {.h = {.idr = 1, .dependency = 1}, .data = [](h264_unit_writer &w) { w.ue(25); }}},
      {"EP", {.h = {.dependency = 1}, .slice_type = 5, .frame_num = 1,
              .data = [](h264_unit_writer &w) { w.ue(0), w.ue(30); }}},  // mb_skip_run, I_PCM
  };
  log_capture log(DEBUG_LEVEL_WARNING);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    two_layers d;
    d.base();
    EXPECT_EQ(read_unit(d.ctx.get(), make_svc_slice(c.slice)), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(log.has("H264 syntax error: PCM macroblocks not supported."));
    EXPECT_FALSE(log.has("unsupported macroblock type"));
    EXPECT_EQ(d->svc.cur_layer->picture.macroblocks[0].mb_type, H264_MB_I_PCM);
    // The next access unit decodes as before.
    d.base(1);
    EXPECT_EQ(d->pic_info.width, 352);
  }
}

// Crop-window membership and the resolution-change decision on set geometry.
TEST(H264Svc, CropWindowAndResolutionChange) {
  two_layers d;
  d.base();
  ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1},
                                                   .skip = true})),
            ERROR_SUCCESS);
  h264_svc_state_t &s = d->svc;
  struct {
    int left, top, right, bottom;
    int32_t mb;
    int inside;
  } cases[] = {
      {0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 44 * 36 - 1, 1},
      // left 2*5 = 10 samples: column 0 is outside, column 1 inside.
      {5, 0, 0, 0, 0, 0},
      {5, 0, 0, 0, 1, 1},
      // (left + width) / 16 = (0 + 704 - 24) / 16 = 42: column 42 is outside.
      {0, 0, 12, 0, 41, 1},
      {0, 0, 12, 0, 42, 0},
      {0, 8, 0, 0, 0, 0},
      {0, 8, 0, 0, 44, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.mb);
    s.scaled_ref_layer_left_offset = c.left;
    s.scaled_ref_layer_top_offset = c.top;
    s.scaled_ref_layer_right_offset = c.right;
    s.scaled_ref_layer_bottom_offset = c.bottom;
    h264_svc_update_scaled_ref_layer_vars(d.ctx.get());
    EXPECT_EQ(h264_svc_in_crop_window(d.ctx.get(), c.mb), c.inside);
  }
  s.no_inter_layer_pred_flag = 1;
  EXPECT_EQ(h264_svc_in_crop_window(d.ctx.get(), 0), 0);
  s.no_inter_layer_pred_flag = 0;
  // A window of the reference layer's own size: no change unless its
  // offset is not a whole macroblock.
  s.scaled_ref_layer_left_offset = 0;
  s.scaled_ref_layer_top_offset = 0;
  s.scaled_ref_layer_right_offset = 176;
  s.scaled_ref_layer_bottom_offset = 144;
  h264_svc_update_scaled_ref_layer_vars(d.ctx.get());
  EXPECT_EQ(s.scaled_ref_layer_width_l, 352);
  EXPECT_EQ(h264_svc_spatial_resolution_change_flag(d.ctx.get()), 0);
  s.scaled_ref_layer_left_offset = 4;
  s.scaled_ref_layer_right_offset = 172;
  h264_svc_update_scaled_ref_layer_vars(d.ctx.get());
  EXPECT_EQ(h264_svc_spatial_resolution_change_flag(d.ctx.get()), 1);
  s.quality_id = 1;
  EXPECT_EQ(h264_svc_spatial_resolution_change_flag(d.ctx.get()), 0);
}

struct slice_seen {
  int svc, dq_id, layer, first_mb, slice_type, idr, width, height, no_inter_layer_pred, ref_layer;
  int scan_start, scan_end;
};
std::vector<slice_seen> *g_seen;

error_code record_slice(h264_decode_context_t *ctx, int svc) {
  const h264_svc_state_t &s = ctx->svc;
  g_seen->push_back({svc, s.cur_dq_id, s.cur_layer_index, ctx->first_mb_in_slice, ctx->slice_type,
                     ctx->idr_pic_flag, ctx->pic_info.width, ctx->pic_info.height,
                     s.no_inter_layer_pred_flag, s.ref_layer_dq_id, s.scan_idx_start, s.scan_idx_end});
  return ERROR_SUCCESS;
}

// What the image callback sees of a two-layer stream: the pictures shown,
// and at each the base layer's kept picture of the same access unit.
struct layer_frames {
  h264_decode_context_t *ctx = nullptr;
  h264_frames shown, base;
};

void keep_layers(image_t *image, int64_t timestamp, void *user) {
  auto *f = static_cast<layer_frames *>(user);
  h264_keep_frame(image, timestamp, &f->shown);
  if (image_t *base = f->ctx->svc.layers[0].kept) h264_keep_frame(base, timestamp, &f->base);
}

void expect_same(const char *what, const h264_frames &ours, const h264_frames &theirs, int width,
                 int height) {
  SCOPED_TRACE(what);
  EXPECT_EQ(ours.width, width);
  EXPECT_EQ(ours.height, height);
  EXPECT_EQ(ours.frames.size(), theirs.frames.size());
  std::string where;
  const int frame = h264_first_difference(ours, theirs, &where);
  EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
}

// Two spatial layers from libopenh264: every unit is read without error,
// the headers say what the encoder was asked to write, the enhancement
// layer is shown as ffmpeg decodes a single-layer copy of it, and the base
// layer kept beside it is what ffmpeg decodes of the stream itself.
TEST(H264Svc, TwoSpatialLayersFromLibopenh264) {
  temp_dir dir("qz_h264svc_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"spatial"}));
  const std::string stream = dir.path + "/spatial.264";
  const std::vector<uint8_t> data = h264_read_file(stream);
  std::vector<int> types;
  for (const auto &unit : h264_split_annexb(data)) types.push_back(unit[0] & 31);
  for (int t : {1, 5, 7, 8, 14, 15, 20})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << "type " << t;

  const std::string single = dir.path + "/enhancement.264";
  ASSERT_TRUE(test_run({"python3", std::string(QZ_SOURCE_DIR) + "/tests/support/h264/svc_to_avc.py",
                        stream, single}));
  const h264_frames upper = h264_ffmpeg_frames(single, dir.path + "/enhancement.yuv", 1280, 720);
  ASSERT_EQ(upper.frames.size(), 6u);
  const h264_frames base = h264_ffmpeg_frames(stream, dir.path + "/spatial.yuv", 640, 360);
  ASSERT_EQ(base.frames.size(), 6u);

  // With the default limit, and with a limit of the upper layer's size over
  // layer pages filled with a pattern: the layers zero and link only the
  // records the limit allows, and a record read past them would show.
  for (const int limit : {H264_MAX_MACROBLOCKS, 80 * 45}) {
    SCOPED_TRACE(limit);
    std::vector<slice_seen> seen;
    g_seen = &seen;
    layer_frames ours;
    {
      h264_test_decoder d(false, true);
      d->max_macroblocks = limit;
      if (limit < H264_MAX_MACROBLOCKS) d->svc.page_alloc = patterned_pages;
      d->slice_data_hook = record_slice;
      ours.ctx = d.ctx.get();
      d->image_callback = keep_layers;
      d->user_data = &ours;
      h264_feed_units(data, d.ctx.get(), [](error_code) {});
      EXPECT_EQ(d->decode_errors, 0u);
      EXPECT_EQ(d->syntax_errors, 0u);
      EXPECT_EQ(d->frames_error, 0u);
      EXPECT_TRUE(d->svc.mode);
      EXPECT_EQ(d->svc.num_layers, 2);
      EXPECT_EQ(d->svc.dq_ids[0], 0);
      EXPECT_EQ(d->svc.dq_ids[1], 16);
      EXPECT_EQ(d->svc.min_no_inter_layer_pred_flag, 1);
      const h264_sps_t &subset = d->svc.subset_sps[0];
      EXPECT_EQ(subset.valid, 1);
      EXPECT_EQ(subset.profile_idc, 83);
      EXPECT_EQ(subset.num_ref_frames, 1);
      EXPECT_EQ(d->sps[0].profile_idc, 66);
      EXPECT_EQ(d->svc.extended_spatial_scalability_idc, 0);
    }
    g_seen = nullptr;
    ASSERT_EQ(seen.size(), 12u);
    for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(i);
      const slice_seen &s = seen[i];
      const bool enhancement = i % 2 == 1;
      EXPECT_EQ(s.svc, enhancement);
      EXPECT_EQ(s.dq_id, enhancement ? 16 : 0);
      EXPECT_EQ(s.layer, enhancement ? 1 : 0);
      EXPECT_EQ(s.width, enhancement ? 1280 : 640);
      EXPECT_EQ(s.height, enhancement ? 720 : 368);  // whole macroblocks, cropped to 360
      EXPECT_EQ(s.idr, i < 2);
      EXPECT_EQ(s.slice_type, i < 2 ? 2 : 0);
      EXPECT_EQ(s.first_mb, 0);
      if (!enhancement) continue;
      EXPECT_EQ(s.no_inter_layer_pred, 1);
      EXPECT_EQ(s.ref_layer, -1);
      EXPECT_EQ(s.scan_start, 0);
      EXPECT_EQ(s.scan_end, 15);
    }
    expect_same("enhancement layer", ours.shown, upper, 1280, 720);
    expect_same("base layer kept", ours.base, base, 640, 360);
  }

  // Without scalable decoding the scalable units are refused and the base
  // layer is shown as before.
  h264_test_decoder plain(false, false);
  int refused = 0;
  h264_frames shown;
  plain->image_callback = h264_keep_frame;
  plain->user_data = &shown;
  h264_feed_units(data, plain.ctx.get(), [&](error_code rc) { refused += rc != ERROR_SUCCESS; });
  EXPECT_FALSE(plain->svc.mode);
  EXPECT_EQ(refused, 12);  // six prefix units, six slices of type 20
  expect_same("base layer alone", shown, base, 640, 360);
}

// Damaged scalable units of the libopenh264 stream: whatever the bytes,
// the parser refuses or reads them within its records, and the known
// layers never grow past two.
TEST(H264Svc, DamagedScalableUnitsAreReadSafely) {
  temp_dir dir("qz_h264svc_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"spatial"}));
  std::vector<std::vector<uint8_t>> units = h264_split_annexb(h264_read_file(dir.path + "/spatial.264"));
  ASSERT_GE(units.size(), 13u);
  units.resize(13);  // parameter sets, the IDR access unit and one P access unit
  std::mt19937 random(42);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    h264_test_decoder d(false, true);
    for (std::vector<uint8_t> unit : units) {
      const int type = unit[0] & 31;
      if (type == 14 || type == 15 || type == 20) {
        // Mostly the headers: a few bytes in the first 24, and one anywhere.
        for (int i = 0; i < 3; i++) unit[1 + random() % std::min<size_t>(unit.size() - 1, 24)] ^= 1 << (random() % 8);
        unit[1 + random() % (unit.size() - 1)] ^= 1 << (random() % 8);
        if (round % 4 == 3) unit.resize(1 + random() % unit.size());
      }
      d.feed(unit);
      ASSERT_LE(d->svc.num_layers, 2);
      ASSERT_LE(d->slice_count, 512);
      ASSERT_LE(d->syntax_errors, d->decode_errors);
    }
  }
}

// Units no encoder writes, between those of two small two-layer streams: a
// third DQId and an unknown lower one are refused, a subset SPS that changes
// the upper layer's size mid-stream stops it until its next IDR picture, and
// every picture shown has the size of the layer that made it.
TEST(H264Svc, HostileUnitsInTwoLayerStreams) {
  temp_dir dir("qz_h264svc_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"spatial_small", "spatial_other"}));
  const auto small = h264_split_annexb(h264_read_file(dir.path + "/spatial_small.264"));
  const auto other = h264_split_annexb(h264_read_file(dir.path + "/spatial_other.264"));
  auto with_layer = [](std::vector<uint8_t> unit, int dependency, int quality) {
    unit[2] = static_cast<uint8_t>((unit[2] & 0x80) | dependency << 4 | quality);
    return unit;
  };
  std::vector<std::vector<uint8_t>> units;
  int enhancement_slices = 0;
  for (const auto &unit : small) {
    units.push_back(unit);
    if ((unit[0] & 31) != 20) continue;
    if (++enhancement_slices == 1) {
      units.push_back(with_layer(unit, 2, 0));  // a third layer
      units.push_back(with_layer(unit, 0, 1));  // below the upper layer, unknown
    }
    if (enhancement_slices == 2)
      for (const auto &o : other)
        if ((o[0] & 31) == 15) units.push_back(o);  // the upper layer grows to 160x96
  }
  for (const auto &unit : other) units.push_back(unit);

  h264_test_decoder d(false, true);
  std::vector<std::pair<int, int>> sizes;
  d->image_callback = [](image_t *image, int64_t, void *user) {
    static_cast<std::vector<std::pair<int, int>> *>(user)->push_back({image->width, image->height});
  };
  d->user_data = &sizes;
  int refused = 0;
  for (const auto &unit : units) {
    refused += d.feed(unit) != ERROR_SUCCESS;
    ASSERT_LE(d->svc.num_layers, 2);
  }
  h264_end_of_frame_init(d.ctx.get());
  EXPECT_EQ(d->svc.num_layers, 2);
  EXPECT_GE(refused, 2);
  EXPECT_EQ(d->svc.dq_ids[0], 0);
  EXPECT_EQ(d->svc.dq_ids[1], 16);
  // Two pictures of the first stream before its set changed, then none
  // until the second stream's IDR picture, then both of its pictures.
  const std::vector<std::pair<int, int>> expected = {{128, 96}, {128, 96}, {160, 96}, {160, 96}};
  EXPECT_EQ(sizes, expected);
}

// An upper-layer slice before any base unit takes the first layer slot; it
// is only parsed, and the base pictures after it start from their own first
// macroblock.
TEST(H264Svc, UpperLayerFirstLeavesBasePicturesWhole) {
  temp_dir dir("qz_h264svc_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"spatial_small"}));
  auto units = h264_split_annexb(h264_read_file(dir.path + "/spatial_small.264"));
  const auto first = std::find_if(units.begin(), units.end(), [](const auto &u) { return (u[0] & 31) == 20; });
  ASSERT_NE(first, units.end());
  std::rotate(units.begin() + 4, first, first + 1);  // after the parameter sets
  h264_test_decoder d(false, true);
  for (const auto &unit : units) d.feed(unit);
  h264_end_of_frame_init(d.ctx.get());
  EXPECT_EQ(d->svc.dq_ids[0], 16);
  EXPECT_EQ(d->frames_error, 0u);
  EXPECT_EQ(d->frames_correct, 4u);
}

// An upper-layer slice ahead of the base that leaves macroblocks out: its
// picture is still only parsed, so the gap is not concealed into a decoder
// picture (with threads the workers would write it after the layer let go).
TEST(H264Svc, UpperLayerFirstWithGapStaysParsed) {
  two_layers d;
  ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.idr = 1, .dependency = 1}, .first_mb = 100,
                                                   .data = intra_macroblocks(1484)})),
            ERROR_SUCCESS);
  EXPECT_EQ(d->svc.dq_ids[0], 16);
  EXPECT_FALSE(d->svc.layers[0].picture.has_image);
  EXPECT_EQ(d->svc.layers[0].kept, nullptr);
  EXPECT_EQ(d->frames_correct + d->frames_error, 0u);
}

// One resampled plane: `ref` is rw x rh, the window sw x sh at (ox, oy) of
// a w x h plane; the 4-tap filter for luma, bilinear for chroma, reference
// coordinates clamped.
struct plane_window {
  int rw, rh, w, h, sw, sh, ox, oy;
};
std::vector<uint8_t> upsample(const uint8_t *ref, const plane_window &p, bool luma) {
  std::vector<uint8_t> out(static_cast<size_t>(p.w) * p.h);
  auto sample = [&](int x, int y) {
    return ref[std::clamp(y, 0, p.rh - 1) * p.rw + std::clamp(x, 0, p.rw - 1)];
  };
  for (int y = 0; y < p.h; y++)
    for (int x = 0; x < p.w; x++) {
      const int xr = svc_ref16(x, p.rw, p.sw, p.ox), yr = svc_ref16(y, p.rh, p.sh, p.oy);
      const int px = xr & 15, py = yr & 15, xi = xr >> 4, yi = yr >> 4;
      int v;
      if (luma) {
        int sum = 0;
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            sum += kSvcPhaseFilter[py][j] * kSvcPhaseFilter[px][i] * sample(xi - 1 + i, yi - 1 + j);
        v = (sum + 512) >> 10;
      } else {
        const int top = (16 - px) * sample(xi, yi) + px * sample(xi + 1, yi);
        const int bottom = (16 - px) * sample(xi, yi + 1) + px * sample(xi + 1, yi + 1);
        v = ((16 - py) * top + py * bottom + 128) >> 8;
      }
      out[static_cast<size_t>(y) * p.w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  return out;
}

// Intra-base macroblocks over a real base layer (libopenh264's 64x48 IDR
// picture): the macroblocks of a hand-made enhancement slice inside the
// window take the base layer's samples, copied at the same size, resampled
// at 2:1 or into a cropped 96x64 window (3:2 across, 4:3 down); macroblock
// 0 adds a residual of 4 to its first 4x4 block. The expected pictures are
// computed here from the base picture ffmpeg decodes.
TEST(H264Svc, IntraBaseMacroblocksOverALibopenh264BaseLayer) {
  temp_dir dir("qz_h264svc_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"spatial_small"}));
  const std::string stream = dir.path + "/spatial_small.264";
  const h264_frames ffmpeg_base = h264_ffmpeg_frames(stream, dir.path + "/base.yuv", 64, 48);
  ASSERT_FALSE(ffmpeg_base.frames.empty());
  const std::vector<uint8_t> &base = ffmpeg_base.frames[0];
  std::vector<std::vector<uint8_t>> first_unit_of_base;
  for (auto &unit : h264_split_annexb(h264_read_file(stream))) {
    const int type = unit[0] & 31;
    if (type == 7 || type == 8 || type == 14 || type == 5) first_unit_of_base.push_back(unit);
    if (type == 5) break;
  }
  // coded_block_pattern 1 (the first 8x8 luma block) as an inter-column code.
  uint32_t cbp1 = 0;
  while (h264_me_cbp_420[cbp1][1] != 1) cbp1++;
  struct layer_case {
    const char *name;
    svc_header h;
    int width_mbs, height_mbs;
    bool default_base_mode;
    int offset;  // each scaled_ref_layer offset, in pairs of samples
  } cases[] = {
      {"spatial 2:1", {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, 8, 6, false, 0},
      {"cropped window", {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, 8, 6, false, 8},
      // No flag sent: the slice's default makes the macroblocks inside the
      // window base-mode ones, and those outside are read as coded.
      {"cropped window, base mode by default", {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, 8, 6, true, 8},
      {"coarse-grain, same size", {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1}, 4, 3, true, 0},
      {"quality", {.idr = 1, .no_inter_layer_pred = 0, .quality = 1}, 4, 3, false, 0},
  };
  for (const layer_case &c : cases) {
    SCOPED_TRACE(c.name);
    h264_test_decoder d(false, true);
    layer_frames ours;
    ours.ctx = d.ctx.get();
    d->image_callback = keep_layers;
    d->user_data = &ours;
    for (const auto &unit : first_unit_of_base) ASSERT_EQ(d.feed(unit), ERROR_SUCCESS);
    const int esc = c.offset ? 2 : 0;
    auto tail = [esc](h264_unit_writer &w) {
      w.u(0, 1), w.u(static_cast<uint32_t>(esc), 2), w.u(1, 1), w.u(1, 2), w.u(0, 1), w.u(0, 1), w.u(0, 1);
    };
    ASSERT_EQ(d.feed(make_subset_sps({.id = 5, .profile = 83, .width_mbs = c.width_mbs,
                                      .height_mbs = c.height_mbs},
                                     tail)),
              ERROR_SUCCESS);
    ASSERT_EQ(d.feed(h264_make_pps({.id = 5, .sps_id = 5})), ERROR_SUCCESS);
    const int w = 16 * c.width_mbs, h = 16 * c.height_mbs, o = 2 * c.offset;
    // The macroblocks wholly inside the window.
    const int first_x = (o + 15) / 16, end_x = (w - o) / 16, first_y = (o + 15) / 16, end_y = (h - o) / 16;
    auto inside = [&](int a) {
      const int x = a % c.width_mbs, y = a / c.width_mbs;
      return x >= first_x && x < end_x && y >= first_y && y < end_y;
    };
    const int residual_mb = first_y * c.width_mbs + first_x;
    auto data = [&](h264_unit_writer &w) {
      for (int a = 0; a < c.width_mbs * c.height_mbs; a++) {
        if (!inside(a)) {
          w.ue(3), w.ue(0), w.se(0), w.u(1, 1);  // Intra 16x16 DC, empty
          continue;
        }
        if (!c.default_base_mode) w.u(1, 1);  // base_mode_flag
        if (a != residual_mb) {
          w.ue(0);  // no residual
          continue;
        }
        w.ue(cbp1);
        w.se(0);  // mb_qp_delta
        // Block 0: one trailing +1 at DC; blocks 1 to 3 empty.
        w.u(1, 2), w.u(0, 1), w.u(1, 1);
        w.u(1, 1), w.u(1, 1), w.u(1, 1);
      }
    };
    std::vector<int> offsets;
    if (esc) offsets.assign(4, c.offset);
    ASSERT_EQ(d.feed(make_svc_slice({.h = c.h, .slice_type = 7, .qp_delta = 2, .pps_id = 5, .esc = esc,
                                     .offsets = offsets, .adaptive_base_mode = !c.default_base_mode,
                                     .default_base_mode = c.default_base_mode, .data = data})),
              ERROR_SUCCESS);
    h264_end_of_frame_init(d.ctx.get());
    ASSERT_EQ(ours.shown.frames.size(), 1u);
    ASSERT_EQ(ours.base.frames.size(), 1u);
    EXPECT_EQ(ours.base.frames[0], base) << "the base layer is ffmpeg's";
    const size_t luma = 64 * 48, chroma = luma / 4;
    std::vector<uint8_t> expected = upsample(base.data(), {64, 48, w, h, w - 2 * o, h - 2 * o, o, o}, true);
    for (size_t p = 0; p < 2; p++) {
      std::vector<uint8_t> plane = upsample(base.data() + luma + p * chroma,
                                            {32, 24, w / 2, h / 2, (w - 2 * o) / 2, (h - 2 * o) / 2, o / 2, o / 2}, false);
      expected.insert(expected.end(), plane.begin(), plane.end());
    }
    // QP 28: a DC level of 1 scales to 256, which the transform makes 4.
    const int rx = 16 * first_x, ry = 16 * first_y;
    for (int y = ry; y < ry + 4; y++)
      for (int x = rx; x < rx + 4; x++) expected[y * w + x] = static_cast<uint8_t>(std::min(expected[y * w + x] + 4, 255));
    const std::vector<uint8_t> &shown = ours.shown.frames[0];
    ASSERT_EQ(shown.size(), expected.size());
    for (int p = 0; p < 3; p++) {
      const int s = p ? 1 : 0, pw = w >> s, start = p == 0 ? 0 : w * h + (p - 1) * (w * h / 4);
      for (int y = (16 * first_y) >> s; y < (16 * end_y) >> s; y++)
        for (int x = (16 * first_x) >> s; x < (16 * end_x) >> s; x++) {
          const size_t at = static_cast<size_t>(start + y * pw + x);
          ASSERT_EQ(shown[at], expected[at]) << "plane " << p << " at " << x << "," << y;
        }
    }
    EXPECT_EQ(d->syntax_errors, 0u);
  }
}

// Inter-layer prediction this decoder does not build is refused at the
// macroblock that asks for it; an inferred macroblock over intra reference
// macroblocks becomes an intra-base one (the flat base resampled: 128).
TEST(H264Svc, InterLayerMacroblockKinds) {
  struct {
    const char *name;
    bool adaptive_base_mode, adaptive_motion, adaptive_residual;
    std::function<void(h264_unit_writer &)> mb;
    error_code rc;
    const char *text;
    int tcoeff = -1;
    bool base_lost = false;  // the base layer's prefix unit came, its slice did not
  } cases[] = {
      {"inferred over intra", true, false, false, [](h264_unit_writer &w) { w.u(1, 1), w.ue(0); }, ERROR_SUCCESS,
       nullptr},
      {"inferred over intra with level prediction", true, false, false,
       [](h264_unit_writer &w) { w.u(1, 1), w.ue(0); }, ERROR_NOT_SUPPORTED,
       "intra-base prediction with level prediction not supported.", 1},
      {"base picture lost", true, false, false, [](h264_unit_writer &w) { w.u(1, 1), w.ue(0); },
       ERROR_NOT_SUPPORTED, "reference layer 0 has no picture to predict from.", -1, true},
      {"motion prediction over an intra base", true, true, false,
       [](h264_unit_writer &w) { w.u(0, 1), w.ue(0), w.u(1, 1), w.se(0), w.se(0), w.ue(0); }, ERROR_NOT_SUPPORTED,
       "inter-layer motion over an intra reference block not supported."},
  };
  log_capture log(DEBUG_LEVEL_WARNING);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    two_layers d(false, 0, 0, c.tcoeff >= 0);
    if (c.base_lost)
      ASSERT_EQ(read_unit(d.ctx.get(), make_prefix(3, {.idr = 1}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
                ERROR_SUCCESS);
    else
      d.base();
    auto data = [&](h264_unit_writer &w) {
      w.ue(0);  // mb_skip_run
      c.mb(w);
    };
    EXPECT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.no_inter_layer_pred = 0, .dependency = 1},
                                                     .slice_type = 5, .frame_num = 1,
                                                     .adaptive_base_mode = c.adaptive_base_mode,
                                                     .adaptive_motion = c.adaptive_motion,
                                                     .adaptive_residual = c.adaptive_residual,
                                                     .tcoeff = c.tcoeff, .data = data})),
              c.rc);
    if (c.text) {
      EXPECT_TRUE(log.has(c.text));
    }
    if (c.rc != ERROR_SUCCESS) continue;
    const h264_picture_ctx_t &pic = d->svc.cur_layer->picture;
    EXPECT_EQ(pic.macroblocks[0].mb_type, H264_MB_I_BASE_LAYER);
    ASSERT_NE(pic.image, nullptr);
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < (p ? 8 : 16); y++)
        for (int x = 0; x < (p ? 8 : 16); x++) EXPECT_EQ(pic.image->plane[p][y * pic.image->pitch[p] + x], 128);
  }
}

// The code of coded_block_pattern 1 (the first 8x8 luma block) in the
// intra (0) or inter (1) column.
uint32_t cbp_code_of_first_block(int column) {
  uint32_t code = 0;
  while (h264_me_cbp_420[code][column] != 1) code++;
  return code;
}

// Residual of block 0 only: one trailing +1 at DC, blocks 1 to 3 empty.
void write_dc_one_residual(h264_unit_writer &w) {
  w.u(1, 2), w.u(0, 1), w.u(1, 1);
  w.u(1, 1), w.u(1, 1), w.u(1, 1);
}

// The luma (plane 0) or a chroma plane of an image as rows without padding.
std::vector<uint8_t> plane_of(const image_t *im, int p, int w, int h) {
  std::vector<uint8_t> out;
  for (int y = 0; y < h; y++) out.insert(out.end(), im->plane[p] + y * im->pitch[p], im->plane[p] + y * im->pitch[p] + w);
  return out;
}

// A block of one level, 8 at the DC (nC below 2).
void write_dc_eight(h264_unit_writer &w) {
  w.u(5, 6);   // coeff_token: one coefficient, no trailing one
  w.u(1, 13);  // level_prefix 12
  w.u(1, 1);   // total_zeros 0
}

// Intra-base macroblocks whose resampling filter reaches past their intra
// reference macroblock (base macroblock 0). Into an inter macroblock
// carrying a residual: its samples are built from the intra side. Into a
// second base slice (brighter): with constrained resampling they are built
// from the first slice met; without, upsampled as they are.
TEST(H264Svc, IntraBaseOverInterAndOtherSliceReferenceSamples) {
  const uint32_t inter_cbp1 = cbp_code_of_first_block(1);
  auto two_inferred = [](h264_unit_writer &w) {
    w.ue(0), w.u(1, 1), w.ue(0);  // inferred, no residual
    w.ue(0), w.u(1, 1), w.ue(0);
    w.ue(1582);
  };
  auto two_intra_base = [](h264_unit_writer &w) {
    for (int a = 0; a < 1584; a++) w.u(1, 1), w.ue(0);  // base_mode_flag, no residual
  };
  struct {
    const char *name;
    bool inter_neighbour;
    int constrained;
  } cases[] = {
      {"inter neighbour", true, 0},
      {"second slice, constrained", false, 1},
      {"second slice, not constrained", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    two_layers d;
    if (c.inter_neighbour) {
      d.base();
      d.upper_idr_then_next_prefix();
      auto base_p = [&](h264_unit_writer &w) {
        w.ue(0), w.ue(8), w.ue(0), w.se(0), w.u(1, 1);  // Intra 16x16 DC, empty
        w.ue(0), w.ue(0), w.se(0), w.se(0);              // P_L0_16x16, no motion
        w.ue(inter_cbp1), w.se(0);
        write_dc_eight(w);  // block 0: +26 throughout
        w.u(1, 1), w.u(1, 1), w.u(1, 1);
        w.ue(394);
      };
      ASSERT_EQ(d.feed(h264_make_slice({.slice_type = 5, .frame_num = 1, .data = base_p})), ERROR_SUCCESS);
      ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.no_inter_layer_pred = 0, .dependency = 1},
                                                       .slice_type = 5, .frame_num = 1, .adaptive_base_mode = true,
                                                       .data = two_inferred})),
                ERROR_SUCCESS);
    } else {
      ASSERT_EQ(read_unit(d.ctx.get(), make_prefix(3, {.idr = 1}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
                ERROR_SUCCESS);
      ASSERT_EQ(d.feed(h264_make_slice({.idr = true, .slice_type = 7, .mbs = 1})), ERROR_SUCCESS);
      auto second = [](h264_unit_writer &w) {
        w.ue(3), w.ue(0), w.se(0);
        write_dc_eight(w);  // +7 over the macroblock
        intra_macroblocks(394)(w);
      };
      ASSERT_EQ(d.feed(h264_make_slice({.idr = true, .first_mb = 1, .slice_type = 7, .data = second})),
                ERROR_SUCCESS);
      ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.idr = 1, .no_inter_layer_pred = 0, .dependency = 1},
                                                       .constrained = c.constrained,
                                                       .adaptive_base_mode = true, .data = two_intra_base})),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(d->decode_errors, 0u);
    // Each picture as it stands, or as kept when it is complete.
    auto image_of = [](const h264_svc_layer_t &layer) { return layer.picture.image ? layer.picture.image : layer.kept; };
    const image_t *shown = image_of(*d->svc.cur_layer), *ref = image_of(d->svc.layers[0]);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(d->svc.cur_layer->picture.macroblocks[1].mb_type, H264_MB_I_BASE_LAYER);
    // Built from the intra side, macroblock 1's samples (and all others
    // right of macroblock 0) repeat macroblock 0's last column.
    const bool built = c.inter_neighbour || c.constrained;
    for (int p = 0; p < 3; p++) {
      const int n = p ? 8 : 16, rw = 352 >> (p ? 1 : 0), rh = 288 >> (p ? 1 : 0);
      const plane_window window{rw, rh, 2 * n, n, 2 * rw, 2 * rh, 0, 0};
      std::vector<uint8_t> base = plane_of(ref, p, rw, rh);
      const std::vector<uint8_t> as_is = upsample(base.data(), window, p == 0);
      for (int y = 0; y < rh; y++)
        for (int x = n; x < rw; x++) base[static_cast<size_t>(y * rw + x)] = base[static_cast<size_t>(y * rw + n - 1)];
      const std::vector<uint8_t> side = upsample(base.data(), window, p == 0);
      if (p == 0) {
        EXPECT_NE(as_is, side) << "reading the neighbour's own samples would change the prediction";
      }
      const std::vector<uint8_t> &want = built ? side : as_is;
      for (int y = 0; y < n; y++)
        for (int x = n; x < 2 * n; x++)
          ASSERT_EQ(shown->plane[p][y * shown->pitch[p] + x], want[static_cast<size_t>(y * 2 * n + x)])
              << "plane " << p << " at " << x << "," << y;
    }
  }
}

// A DC level of `level` at qP, 4x4 scaling (LevelScale of the DC position).
int scaled_dc(int level, int qp) {
  static const int kDcScale[6] = {160, 176, 208, 224, 256, 288};
  const int c = level * kDcScale[qp % 6];
  return qp >= 24 ? c << (qp / 6 - 4) : (c + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

// A DC-only 4x4 block's residual: every sample (d + 32) >> 6.
int dc_residual(int scaled) { return (scaled + 32) >> 6; }

// The luma of macroblock 0 of the layer picture being decoded, or of the
// one just finished.
std::vector<int> macroblock0_luma(const h264_test_decoder &d) {
  const h264_svc_layer_t *layer = d.ctx->svc.cur_layer;
  const image_t *im = layer->picture.image ? layer->picture.image : layer->kept;
  std::vector<int> out;
  if (!im) return out;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) out.push_back(im->plane[0][y * im->pitch[0] + x]);
  return out;
}

// A quality layer (same size) refines the base layer's coefficients before
// the inverse transform. Base and quality layer each send a DC level of 1
// in the first 4x4 block of macroblock 0, the base at qb, the quality
// layer at qe: with tcoeff_level_prediction_flag 0 the scaled values add,
// with 1 the summed level 2 is scaled at qe. Adding the two layers'
// residuals instead would round each on its own.
TEST(H264Svc, QualityLayerRefinesInterCoefficients) {
  struct {
    const char *name;
    int tcoeff, qb, qe;
    bool residual_prediction;
    int block0;  // expected residual of block 0
  } cases[] = {
      {"scaled values add", 0, 23, 23, true, dc_residual(scaled_dc(1, 23) + scaled_dc(1, 23))},
      {"scaled values add, qP 30 and 24", 0, 30, 24, true, dc_residual(scaled_dc(1, 30) + scaled_dc(1, 24))},
      {"levels add", 1, 30, 24, true, dc_residual(scaled_dc(2, 24))},
      {"without residual prediction", 0, 30, 24, false, dc_residual(scaled_dc(1, 24))},
  };
  // The separate roundings differ from the refined ones in these cases.
  EXPECT_NE(cases[0].block0, dc_residual(scaled_dc(1, 23)) * 2);
  EXPECT_NE(cases[2].block0, cases[1].block0);
  const uint32_t inter_cbp1 = cbp_code_of_first_block(1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    two_layers d(false, 0, 0, true, 22, 18);
    d.base();
    // Flat 128 in both layers: the quality layer's macroblocks all from the base.
    auto flat = [](h264_unit_writer &w) {
      for (int a = 0; a < 396; a++) w.ue(0);  // coded_block_pattern 0
    };
    ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.idr = 1, .no_inter_layer_pred = 0, .quality = 1},
                                                     .default_base_mode = true, .tcoeff = c.tcoeff, .data = flat})),
              ERROR_SUCCESS);
    ASSERT_EQ(read_unit(d.ctx.get(), make_prefix(2, {}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
              ERROR_SUCCESS);
    auto base_p = [&](h264_unit_writer &w) {
      w.ue(0), w.ue(0), w.se(0), w.se(0);  // P_L0_16x16, no motion
      w.ue(inter_cbp1), w.se(0);
      write_dc_one_residual(w);
      w.ue(395);
    };
    ASSERT_EQ(d.feed(h264_make_slice({.slice_type = 5, .frame_num = 1, .qp_delta = c.qb - 26, .data = base_p})),
              ERROR_SUCCESS);
    auto upper = [&](h264_unit_writer &w) {
      w.ue(0), w.u(1, 1);                  // inferred from the base
      w.u(c.residual_prediction, 1);       // residual_prediction_flag
      w.ue(inter_cbp1), w.se(0);
      write_dc_one_residual(w);
      w.ue(395);
    };
    ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.no_inter_layer_pred = 0, .quality = 1}, .slice_type = 5,
                                                     .frame_num = 1, .qp_delta = c.qe - 26,
                                                     .adaptive_base_mode = true, .adaptive_residual = true,
                                                     .tcoeff = c.tcoeff, .data = upper})),
              ERROR_SUCCESS);
    const std::vector<int> luma = macroblock0_luma(d);
    ASSERT_EQ(luma.size(), 256u);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ASSERT_EQ(luma[y * 16 + x], 128 + (x < 4 && y < 4 ? c.block0 : 0)) << x << "," << y;
    EXPECT_EQ(d.ctx->svc.cur_layer->picture.macroblocks[0].mb_type, H264_MB_P_L0_16x16);
    EXPECT_EQ(d->decode_errors, 0u);
  }
}

// Intra-base over an Intra_4x4 base macroblock of the same size: with
// tcoeff_level_prediction_flag 1 the macroblock becomes Intra_4x4 with the
// base's modes (all DC here) and predicts from its own samples with the
// summed levels scaled at its QP, so the DC spreads over the macroblock;
// with 0 it takes the base's samples and adds its own residual.
TEST(H264Svc, QualityLayerInheritsIntraTypeUnderLevelPrediction) {
  const int qb = 30, qe = 24;
  const uint32_t intra_cbp1 = cbp_code_of_first_block(0), inter_cbp1 = cbp_code_of_first_block(1);
  for (int tcoeff : {0, 1}) {
    SCOPED_TRACE(tcoeff);
    two_layers d(false, 0, 0, true, 22, 18);
    ASSERT_EQ(read_unit(d.ctx.get(), make_prefix(3, {.idr = 1}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
              ERROR_SUCCESS);
    auto base_i = [&](h264_unit_writer &w) {
      w.ue(0);                                   // I_NxN
      for (int i = 0; i < 16; i++) w.u(1, 1);    // predicted modes: DC
      w.ue(0);                                   // chroma DC
      w.ue(intra_cbp1), w.se(0);
      write_dc_one_residual(w);
      intra_macroblocks(395)(w);
    };
    ASSERT_EQ(d.feed(h264_make_slice({.idr = true, .slice_type = 7, .qp_delta = qb - 26, .data = base_i})),
              ERROR_SUCCESS);
    auto upper = [&](h264_unit_writer &w) {
      w.u(1, 1);  // base_mode_flag
      w.ue(inter_cbp1), w.se(0);
      write_dc_one_residual(w);
      for (int a = 1; a < 396; a++) w.u(0, 1), w.ue(3), w.ue(0), w.se(0), w.u(1, 1);
    };
    ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.idr = 1, .no_inter_layer_pred = 0, .quality = 1},
                                                     .qp_delta = qe - 26, .adaptive_base_mode = true,
                                                     .tcoeff = tcoeff, .data = upper})),
              ERROR_SUCCESS);
    const std::vector<int> luma = macroblock0_luma(d);
    ASSERT_EQ(luma.size(), 256u);
    const int base = 128 + dc_residual(scaled_dc(1, qb));
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int want = tcoeff ? 128 + dc_residual(scaled_dc(2, qe))
                                : base + (x < 4 && y < 4 ? dc_residual(scaled_dc(1, qe)) : 0);
        ASSERT_EQ(luma[y * 16 + x], want) << x << "," << y;
      }
    EXPECT_EQ(d.ctx->svc.cur_layer->picture.macroblocks[0].mb_type, tcoeff ? H264_MB_I_NxN : H264_MB_I_BASE_LAYER);
    EXPECT_EQ(d->decode_errors, 0u);
  }
}

// Residual prediction at 2:1: the base P picture's residual (one 4x4 block
// with a horizontal frequency) resampled under an inferred macroblock and under a
// P_L0_16x16 one, with the bilinear blend inside a transform block and the
// nearer sample across one; optionally the macroblock's own DC on top.
TEST(H264Svc, ResidualPredictionAtTwoToOne) {
  const uint32_t inter_cbp1 = cbp_code_of_first_block(1);
  const int qb = 30, qe = 24;
  for (bool own : {false, true}) {
    SCOPED_TRACE(own);
    two_layers d;
    d.base();
    d.upper_idr_then_next_prefix();
    auto base_p = [&](h264_unit_writer &w) {
      w.ue(0), w.ue(0), w.se(0), w.se(0);  // P_L0_16x16, no motion
      w.ue(inter_cbp1), w.se(0);
      w.u(1, 2), w.u(0, 1), w.u(3, 3);      // block 0: +1 at scan position 1
      w.u(1, 1), w.u(1, 1), w.u(1, 1);
      w.ue(395);
    };
    ASSERT_EQ(d.feed(h264_make_slice({.slice_type = 5, .frame_num = 1, .qp_delta = qb - 26, .data = base_p})),
              ERROR_SUCCESS);
    auto upper = [&](h264_unit_writer &w) {
      w.ue(0), w.u(1, 1), w.u(1, 1);  // inferred, residual_prediction_flag
      if (own) {
        w.ue(inter_cbp1), w.se(0);
        write_dc_one_residual(w);
      } else {
        w.ue(0);
      }
      w.ue(0), w.u(0, 1), w.ue(0), w.se(0), w.se(0), w.u(1, 1), w.ue(0);  // P_L0_16x16 with residual prediction
      w.ue(1582);
    };
    ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.no_inter_layer_pred = 0, .dependency = 1}, .slice_type = 5,
                                                     .frame_num = 1, .qp_delta = qe - 26, .adaptive_base_mode = true,
                                                     .adaptive_residual = true, .data = upper})),
              ERROR_SUCCESS);
    // The base residual: level 1 at (1, 0) scales by 208 << 1 at qP 30;
    // the rows of the inverse transform give 416, 208, -208, -416 in every
    // row, each (v + 32) >> 6.
    auto res = [&](int x, int y) {
      static const int kRow[4] = {7, 3, -3, -6};
      x = std::clamp(x, 0, 351), y = std::clamp(y, 0, 287);
      return x < 4 && y < 4 ? kRow[x] : 0;
    };
    const h264_svc_layer_t *layer = d.ctx->svc.cur_layer;
    const image_t *im = layer->picture.image ? layer->picture.image : layer->kept;
    ASSERT_NE(im, nullptr);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 32; x++) {
        const int xr = svc_ref16(x, 352, 704, 0), yr = svc_ref16(y, 288, 576, 0);
        const int p = xr & 15, q = yr & 15, xi = xr >> 4, yi = yr >> 4;
        auto same = [](int x0, int y0, int x1, int y1) {
          return std::clamp(x0, 0, 351) / 4 == std::clamp(x1, 0, 351) / 4 &&
                 std::clamp(y0, 0, 287) / 4 == std::clamp(y1, 0, 287) / 4;
        };
        auto row = [&](int yy) {
          return same(xi, yy, xi + 1, yy) ? (16 - p) * res(xi, yy) + p * res(xi + 1, yy)
                                          : (p < 8 ? res(xi, yy) : res(xi + 1, yy)) * 16;
        };
        const int t = row(yi), u = row(yi + 1);
        int want = same(xi, yi, xi, yi + 1) ? ((16 - q) * t + q * u + 128) >> 8 : ((q < 8 ? t : u) + 8) >> 4;
        if (own && x < 4 && y < 4) want += dc_residual(scaled_dc(1, qe));
        ASSERT_EQ(im->plane[0][y * im->pitch[0] + x], 128 + want) << x << "," << y;
      }
    for (int c = 1; c <= 2; c++)
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) ASSERT_EQ(im->plane[c][y * im->pitch[c] + x], 128);
    EXPECT_EQ(layer->picture.macroblocks[1].mb_type, H264_MB_P_L0_16x16);
    EXPECT_EQ(d->decode_errors, 0u);
  }
}

// A macroblock record whose only levels are a Cb DC level of 1 (block 0),
// at chroma qP `qp`.
struct cb_dc_macroblock {
  h264_decode_info_t info{};
  h264_macroblock_t mb{};
  explicit cb_dc_macroblock(int qp) {
    for (auto &b : info.blocks) b = h264_zero_coeffs_block;
    info.coeffs[H264_BLOCK_CB_DC][0] = 1;
    info.blocks[H264_BLOCK_CB_DC] = info.coeffs[H264_BLOCK_CB_DC];
    mb.total_coeff[H264_BLOCK_CB_DC] = 1;
    mb.decode_info = &info;
    mb.qp_y = 26;
    mb.qp_cb = mb.qp_cr = static_cast<int8_t>(qp);
  }
};

// Chroma DC refinement: a carried Cb DC level of 1 scaled at qP 30
// (160 << 5) and this layer's level of 1 at qP 24 (160 << 4). With
// tcoeff_level_prediction_flag 0 the scaled values add (7680), with 1 the
// level 2 is scaled at 24 (5120); the 2x2 transform spreads the DC over
// the four blocks, >> 5, and every sample is (dc + 32) >> 6. Cr stays 0.
TEST(H264Svc, ChromaDcRefinement) {
  struct {
    bool level_prediction;
    int sample;
  } cases[] = {{false, ((7680 >> 5) + 32) >> 6}, {true, ((5120 >> 5) + 32) >> 6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level_prediction);
    h264_svc_coeffs_t coeffs;
    memset(&coeffs, 0, sizeof coeffs);
    coeffs.level_chroma[0][0][0] = 1;
    coeffs.scaled_chroma[0][0][0] = 160 << 5;
    cb_dc_macroblock m(24);
    h264_svc_refine_coeffs(&coeffs, &m.mb, 1, c.level_prediction);
    EXPECT_EQ(coeffs.level_chroma[0][0][0], c.level_prediction ? 2 : 1);
    h264_svc_residual_t r;
    h264_svc_construct_residual(&coeffs, &r);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        ASSERT_EQ(r.chroma[0][y][x], c.sample) << x << "," << y;
        ASSERT_EQ(r.chroma[1][y][x], 0);
      }
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) ASSERT_EQ(r.luma[y][x], 0);
  }
}

// Coefficients no conforming stream gives (levels summed to the 16-bit
// limit, scaled at the top qP) still make a residual without overflow.
TEST(H264Svc, ExtremeCoefficientsStayBounded) {
  h264_svc_coeffs_t coeffs;
  for (int b = 0; b < 16; b++)
    for (int i = 0; i < 16; i++) {
      coeffs.level_luma[b][i] = 32767;
      coeffs.scaled_luma[b][i] = (i & 1) ? INT32_MAX : INT32_MIN;
    }
  for (auto &comp : coeffs.scaled_chroma)
    for (auto &block : comp)
      for (int32_t &v : block) v = INT32_MAX;
  for (auto &comp : coeffs.level_chroma)
    for (auto &block : comp)
      for (int16_t &v : block) v = 32767;
  h264_svc_residual_t r;
  h264_svc_construct_residual(&coeffs, &r);
  cb_dc_macroblock m(39);
  m.mb.qp_y = 51;
  h264_svc_refine_coeffs(&coeffs, &m.mb, 1, true);
  h264_svc_refine_coeffs(&coeffs, &m.mb, 3, true);
  h264_svc_construct_residual(&coeffs, &r);
  h264_svc_residual_t more = r;
  h264_svc_accumulate_residuals(&r, &more);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) ASSERT_LE(std::abs(r.luma[y][x]), 255);
}

// Layer pages as a fresh block comes: all zero.
void *zeroed_pages(long pages) {
  void *memory = huge_alloc(pages);
  if (memory) memset(memory, 0, static_cast<size_t>(pages) * HUGE_PAGE_SIZE);
  return memory;
}

// A layer's slice headers are zeroed only as its slices reach them: over
// pages holding an earlier stream's bytes, an upper-layer picture in three
// slices reads into the same headers, padding and all, and shows the same
// samples as over zeroed pages.
TEST(H264Svc, LayerSlicesOverRecycledPagesReadAsOverZeroedOnes) {
  struct outcome {
    h264_frames shown;
    std::vector<h264_slice_header_t> slices;
  };
  auto decode = [](void *(*pages)(long)) {
    outcome o;
    two_layers d;
    d->svc.page_alloc = pages;
    d->image_callback = h264_keep_frame;
    d->user_data = &o.shown;
    d.base();
    for (int first : {0, 528, 1056})
      EXPECT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.idr = 1, .dependency = 1}, .first_mb = first,
                                                       .data = intra_macroblocks(528)})),
                ERROR_SUCCESS);
    const h264_picture_ctx_t &pic = d->svc.layers[1].picture;
    o.slices.assign(pic.slices, pic.slices + pic.num_slices);
    EXPECT_EQ(read_unit(d.ctx.get(), make_prefix(2, {}, [](h264_unit_writer &w) { w.u(0, 1), w.u(0, 1); })),
              ERROR_SUCCESS);
    EXPECT_EQ(d->decode_errors, 0u);
    return o;
  };
  const outcome zeroed = decode(zeroed_pages), recycled = decode(patterned_pages);
  ASSERT_EQ(zeroed.slices.size(), 3u);
  ASSERT_EQ(recycled.slices.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(memcmp(&zeroed.slices[i], &recycled.slices[i], sizeof(h264_slice_header_t)), 0) << "slice " << i;
  ASSERT_EQ(zeroed.shown.frames.size(), 1u);
  expect_same("upper layer", recycled.shown, zeroed.shown, 704, 576);
}

// Margins filled from the macroblocks that own them are those filled
// macroblock by macroblock, for whole and partly read pictures.
TEST(H264Svc, LayerMarginsAsFilledPerMacroblock) {
  struct {
    int width, height, count;
  } cases[] = {{1, 1, 1}, {1, 5, 5}, {6, 1, 6}, {8, 6, 48}, {8, 6, 30}, {8, 6, 8}, {5, 4, 19}};
  std::mt19937 rng(7);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.count));
    h264_test_image each(16 * c.width, 16 * c.height), owners(16 * c.width, 16 * c.height);
    each.randomise(rng);
    std::copy(each.memory.begin(), each.memory.end(), owners.memory.begin());
    auto by_each = h264_test_picture_ctx(c.width, c.height, &each.image);
    auto by_owners = h264_test_picture_ctx(c.width, c.height, &owners.image);
    for (int a = 0; a < c.count; a++) h264_duplicate_image_data_at_edges(by_each.get(), a, 1);
    h264_svc_fill_margins(by_owners.get(), c.count);
    EXPECT_TRUE(each.memory == owners.memory);
  }
}

// A decoder reset after a two-layer stream of another size shows the next
// two-layer stream as a fresh decoder does: the layers come back over pages
// the first stream wrote, their pools carved anew.
TEST(H264Svc, AResetDecoderShowsBothLayersAsAFreshOne) {
  temp_dir dir("qz_h264svc_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"spatial_small", "spatial_other"}));
  const std::vector<uint8_t> small = h264_read_file(dir.path + "/spatial_small.264");
  const auto other = h264_split_annexb(h264_read_file(dir.path + "/spatial_other.264"));
  const std::vector<std::pair<std::string, std::string>> params = {{"svc_allowed", "1"}};
  for (const h264_codec_threading &t : {h264_codec_threading{0, 0}, h264_codec_threading{1, 2}}) {
    SCOPED_TRACE("method " + std::to_string(t.method));
    const h264_codec_decode_result fresh = h264_decode_with_codec(small, VIDEO_CODEC_H264, t, params);
    ASSERT_EQ(fresh.init, ERROR_SUCCESS);
    ASSERT_EQ(fresh.frames.frames.size(), 4u);
    h264_test_lumps lumps(1 << 22, 64, 1 << 20);
    std::unique_ptr<h264_test_block_tasks> tasks;
    video_codec_t codec{};
    ASSERT_EQ(video_decoder_create(&codec, VIDEO_CODEC_H264), ERROR_SUCCESS);
    video_decoder_set_parameter(&codec, "svc_allowed", "1");
    h264_codec_set_threading(&codec, t, &tasks);
    ASSERT_EQ(video_decoder_init(&codec), ERROR_SUCCESS);
    h264_frames frames;
    video_decoder_attach_stream(&codec, &lumps.stream, h264_keep_frame, nullptr, &frames);
    auto feed = [&](const std::vector<std::vector<uint8_t>> &units) {
      for (const auto &unit : units) {
        stream_wait_for_lump_space(&lumps.stream);
        video_decoder_next(&codec, h264_lump_put(&lumps.stream, unit));
      }
    };
    feed(other);
    // The stream starts anew with the decoder.
    EXPECT_EQ(h264_decoder_reset(&codec), ERROR_SUCCESS);
    stream_destroy(&lumps.stream);
    stream_init(&lumps.stream, lumps.ring.data(), static_cast<uint32_t>(lumps.ring.size()), 1 << 20,
                lumps.lumps.data(), lumps.lumps.size());
    frames = {};
    feed(h264_split_annexb(small));
    EXPECT_EQ(h264_decoder_reset(&codec), ERROR_SUCCESS);  // finishes the last picture
    std::string where;
    EXPECT_EQ(frames.frames.size(), fresh.frames.frames.size());
    EXPECT_EQ(h264_first_difference(frames, fresh.frames, &where), -1) << where;
    video_decoder_destroy(&codec);
  }
}

}  // namespace

// Motion from a base layer P picture at 2:1: an inferred macroblock takes
// the base vector (-3, 5) doubled; one with motion_prediction_flag adds its
// difference (1, -1) to that.
TEST(H264Svc, InterLayerMotionAtTwoToOne) {
  two_layers d;
  d.base();
  d.upper_idr_then_next_prefix();
  auto base_p = [](h264_unit_writer &w) {
    w.ue(0), w.ue(0), w.se(-3), w.se(5), w.ue(0);  // P_L0_16x16 at address 0
    w.ue(395);                                     // the rest skipped
  };
  ASSERT_EQ(d.feed(h264_make_slice({.slice_type = 5, .frame_num = 1, .data = base_p})), ERROR_SUCCESS);
  auto upper = [](h264_unit_writer &w) {
    w.ue(0), w.u(1, 1), w.ue(0);                                      // inferred
    w.ue(0), w.u(0, 1), w.ue(0), w.u(1, 1), w.se(1), w.se(-1), w.ue(0);  // P_L0_16x16 predicted from the base
  };
  ASSERT_EQ(read_unit(d.ctx.get(), make_svc_slice({.h = {.no_inter_layer_pred = 0, .dependency = 1}, .slice_type = 5,
                                                   .frame_num = 1, .adaptive_base_mode = true,
                                                   .adaptive_motion = true, .data = upper})),
            ERROR_SUCCESS);
  const h264_picture_ctx_t &pic = d->svc.cur_layer->picture;
  ASSERT_NE(pic.image, nullptr);
  const int16_t want[2][2] = {{-6, 10}, {-5, 9}};
  for (int a = 0; a < 2; a++) {
    SCOPED_TRACE(a);
    const h264_macroblock_t &mb = pic.macroblocks[a];
    EXPECT_EQ(mb.mb_type, H264_MB_P_L0_16x16);
    for (int b = 0; b < 16; b++) {
      EXPECT_EQ(mb.mv_x[b], want[a][0]);
      EXPECT_EQ(mb.mv_y[b], want[a][1]);
    }
    EXPECT_EQ(mb.ref_idx[0], 0);
  }
  EXPECT_EQ(d->decode_errors, 0u);
}
