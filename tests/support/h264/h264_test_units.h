#pragma once
// Hand-made NAL units for the parser's tests: a bit writer with the
// Exp-Golomb codes and builders of small parameter sets and slices.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct h264_unit_writer {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void u(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - bits % 8));
      bits++;
    }
  }
  void ue(uint32_t value) {
    uint64_t k = uint64_t{value} + 1;
    int n = 63 - __builtin_clzll(k);
    u(0, n);
    u(static_cast<uint32_t>(k), n + 1);
  }
  void se(int32_t value) { ue(value > 0 ? 2 * static_cast<uint32_t>(value) - 1 : 2 * static_cast<uint32_t>(-value)); }
  std::vector<uint8_t> finish() {
    u(1, 1);
    while (bits % 8) u(0, 1);
    return bytes;
  }
};

struct h264_test_sps {
  int id = 0, profile = 66, log2_max_frame_num_minus4 = 0, num_ref_frames = 1;
  int width_mbs = 22, height_mbs = 18, crop_bottom = -1, chroma_format_idc = 1;
  int nal_header = 0x67;                          // 0x6F: a subset SPS
  std::function<void(h264_unit_writer &)> tail;  // after the SPS data
};

inline std::vector<uint8_t> h264_make_sps(const h264_test_sps &s) {
  h264_unit_writer w;
  w.u(static_cast<uint32_t>(s.nal_header), 8);
  w.u(static_cast<uint32_t>(s.profile), 8);
  w.u(0, 8);
  w.u(30, 8);
  w.ue(static_cast<uint32_t>(s.id));
  if (s.profile == 100 || s.profile == 83) {
    w.ue(static_cast<uint32_t>(s.chroma_format_idc));
    w.ue(0);
    w.ue(0);
    w.u(0, 2);
  }
  w.ue(static_cast<uint32_t>(s.log2_max_frame_num_minus4));
  w.ue(2);  // pic_order_cnt_type
  w.ue(static_cast<uint32_t>(s.num_ref_frames));
  w.u(0, 1);
  w.ue(static_cast<uint32_t>(s.width_mbs - 1));
  w.ue(static_cast<uint32_t>(s.height_mbs - 1));
  w.u(1, 1);  // frame_mbs_only_flag
  w.u(1, 1);
  w.u(s.crop_bottom >= 0, 1);
  if (s.crop_bottom >= 0) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(static_cast<uint32_t>(s.crop_bottom));
  }
  w.u(0, 1);  // no VUI
  if (s.tail) s.tail(w);
  return w.finish();
}

struct h264_test_pps {
  int id = 0, sps_id = 0, pic_init_qp_minus26 = 0, deblocking_control = 0, chroma_qp_offset = 0;
  int weighted_pred = 0;
};

inline std::vector<uint8_t> h264_make_pps(const h264_test_pps &p) {
  h264_unit_writer w;
  w.u(0x68, 8);
  w.ue(static_cast<uint32_t>(p.id));
  w.ue(static_cast<uint32_t>(p.sps_id));
  w.u(0, 2);
  w.ue(0);
  w.ue(0);
  w.ue(0);
  w.u(static_cast<uint32_t>(p.weighted_pred), 1);
  w.u(0, 2);
  w.se(p.pic_init_qp_minus26);
  w.se(0);
  w.se(p.chroma_qp_offset);
  w.u(static_cast<uint32_t>(p.deblocking_control), 1);
  w.u(0, 2);
  return w.finish();
}

// A slice of a stream whose SPS has log2_max_frame_num_minus4 `log2_fn`
// (frame_num of 4 + log2_fn bits) and pic_order_cnt_type 2, with `mbs`
// macroblocks of data.
struct h264_test_slice {
  bool idr = false;
  int ref_idc = 2, first_mb = 0, slice_type = 5, pps_id = 0, frame_num = 0, idr_pic_id = 0;
  int log2_fn = 0, override_l0 = -1, qp_delta = 0, mbs = 1;
  std::function<void(h264_unit_writer &)> data;  // replaces the default macroblocks
  bool long_term = false;                                // IDR long_term_reference_flag
  std::vector<std::pair<uint32_t, uint32_t>> reorder;    // (idc, value) commands of list 0
  std::vector<std::array<uint32_t, 3>> mmco;             // (operation, value, value) before 0
};

inline std::vector<uint8_t> h264_make_slice(const h264_test_slice &s) {
  h264_unit_writer w;
  w.u(static_cast<uint32_t>(s.ref_idc << 5 | (s.idr ? 5 : 1)), 8);
  w.ue(static_cast<uint32_t>(s.first_mb));
  w.ue(static_cast<uint32_t>(s.slice_type));
  w.ue(static_cast<uint32_t>(s.pps_id));
  w.u(static_cast<uint32_t>(s.frame_num), 4 + s.log2_fn);
  if (s.idr) w.ue(static_cast<uint32_t>(s.idr_pic_id));
  if (s.slice_type % 5 == 0) {
    w.u(s.override_l0 >= 0, 1);
    if (s.override_l0 >= 0) w.ue(static_cast<uint32_t>(s.override_l0));
    w.u(!s.reorder.empty(), 1);  // ref_pic_list_modification_flag_l0
    for (auto [idc, value] : s.reorder) w.ue(idc), w.ue(value);
    if (!s.reorder.empty()) w.ue(3);
  }
  if (s.ref_idc && s.idr) w.u(0, 1), w.u(s.long_term, 1);
  if (s.ref_idc && !s.idr) {
    w.u(!s.mmco.empty(), 1);
    for (auto [op, a, b] : s.mmco) {
      w.ue(op);
      if (op != 5) w.ue(a);
      if (op == 3) w.ue(b);
    }
    if (!s.mmco.empty()) w.ue(0);
  }
  w.se(s.qp_delta);
  // mbs macroblocks: one skip run in a P slice, Intra 16x16 DC ones without
  // residual in an I slice.
  if (s.data) {
    s.data(w);
  } else if (s.slice_type % 5 == 0) {
    w.ue(static_cast<uint32_t>(s.mbs));
  } else {
    for (int i = 0; i < s.mbs; i++) {
      w.ue(3);
      w.ue(0);
      w.se(0);
      w.u(1, 1);
    }
  }
  return w.finish();
}
