#include "codecs/video/h264/decoder/h264_decoder.h"

namespace {
template <size_t N>
const char *pick(const char *const (&texts)[N], int index, const char *fallback) {
  return index >= 0 && static_cast<size_t>(index) < N && texts[index] ? texts[index] : fallback;
}
}  // namespace

const char *h264_nal_unit_type_to_string(int type) {
  static const char *const texts[] = {
      nullptr,
      "Coded slice of a non-IDR picture",
      "Coded slice data partition A",
      "Coded slice data partition B",
      "Coded slice data partition C",
      "Coded slice of an IDR picture",
      "Supplemental enhancement information (SEI)",
      "Sequence parameter set",
      "Picture parameter set",
      "Access unit delimiter",
      "End of sequence",
      "End of stream",
      "Filler data",
      "Sequence parameter set extension",
      "Prefix NAL unit in scalable extension",
      "Subset sequence parameter set",
      "Reserved",
      "Reserved",
      "Reserved",
      "Coded slice of an auxiliary coded picture without partitioning",
      "Coded slice in scalable extension",
      "Reserved",
      "Reserved",
      "Reserved",
  };
  return pick(texts, type, "Unspecified");
}

const char *h264_slice_type_to_string(int type) {
  static const char *const texts[] = {"P-slice", "B-slice", "I-slice", "SP-slice", "SI-slice",
                                      "P-slice", "B-slice", "I-slice", "SP-slice", "SI-slice"};
  return pick(texts, type, "Unknown-slice");
}

const char *h264_mb_ppm_to_string(int value) {
  static const char *const texts[] = {
      "H264_MB_PPM_INTRA_4X4", "H264_MB_PPM_INTRA_8X8", "H264_MB_PPM_INTRA_16X16",
      "H264_MB_PPM_INTRA_BASE", "H264_MB_PPM_PRED_L0", "H264_MB_PPM_PRED_L1",
      "H264_MB_PPM_BIPRED", "H264_MB_PPM_DIRECT", "H264_MB_PPM_INFERRED",
      "H264_MB_PPM_INVALID"};
  return pick(texts, value, "UNKNOWN_PPM");
}

const char *h264_intra_16x16_pred_mode_to_string(int value) {
  static const char *const texts[] = {
      "H264_INTRA16X16_PRED_MODE_VERTICAL", "H264_INTRA16X16_PRED_MODE_HORIZONTAL",
      "H264_INTRA16X16_PRED_MODE_DC", "H264_INTRA16X16_PRED_MODE_PLANE"};
  return pick(texts, value, "UNKNOWN_16X16_PRED_MODE");
}

const char *h264_intra_4x4_pred_mode_to_string(int value) {
  static const char *const texts[] = {
      "H264_INTRA4X4_PRED_MODE_VERTICAL",        "H264_INTRA4X4_PRED_MODE_HORIZONTAL",
      "H264_INTRA4X4_PRED_MODE_DC",              "H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT",
      "H264_INTRA4X4_PRED_MODE_DIAG_DOWN_RIGHT", "H264_INTRA4X4_PRED_MODE_VERTICAL_RIGHT",
      "H264_INTRA4X4_PRED_MODE_HORIZONTAL_DOWN", "H264_INTRA4X4_PRED_MODE_VERTICAL_LEFT",
      "H264_INTRA4X4_PRED_MODE_HORIZONTAL_UP"};
  return pick(texts, value, "UNKNOWN_4X4_PRED_MODE");
}
