// The transform kernels' pointers. The variants are chosen while the
// program loads, before any thread exists, so callers read plain pointers
// with no lock and no race. A call made even earlier (from another file's
// initialiser) goes through a routine that picks without storing.

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

bool have(uint32_t features) { return intel_cpu_features_available(CPU_FEATURE_SSE2 | features); }

h264_dequant_16_fn pick_dequant() {
  return have(CPU_FEATURE_SSSE3) ? h264_dequant_16_vector : h264_dequant_16_generic;
}

h264_scan_hadamard_scale_fn pick_hadamard() {
  return have(CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE4_1) ? h264_scan_hadamard_scale_sse41
                                                      : h264_scan_hadamard_scale_generic;
}

h264_chroma_dc_scale_fn pick_chroma_dc() {
  return have(CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE4_1) ? h264_chroma_dc_scale_sse41
                                                      : h264_chroma_dc_scale_generic;
}

h264_idct_add_fn pick_idct() { return have(0) ? h264_idct_add_sse2 : h264_idct_add_generic; }

h264_add_constant_4x4_fn pick_add_constant() {
  return have(0) ? h264_add_constant_4x4_sse2 : h264_add_constant_4x4_generic;
}

void dequant_early(const int32_t *block, int qp, int16_t *out) { pick_dequant()(block, qp, out); }

void hadamard_early(const int32_t *dc, int16_t *out, int qp) { pick_hadamard()(dc, out, qp); }

void chroma_dc_early(const int32_t *dc, int16_t *out, int qp) { pick_chroma_dc()(dc, out, qp); }

void idct_early(const int16_t *coeffs, const uint8_t *pred, int pred_pitch, uint8_t *dst, int dst_pitch) {
  pick_idct()(coeffs, pred, pred_pitch, dst, dst_pitch);
}

void add_constant_early(int residual, const uint8_t *pred, int pred_pitch, uint8_t *dst, int dst_pitch) {
  pick_add_constant()(residual, pred, pred_pitch, dst, dst_pitch);
}

}  // namespace

h264_dequant_16_fn h264_dequant_16 = dequant_early;
h264_scan_hadamard_scale_fn h264_scan_hadamard_scale = hadamard_early;
h264_chroma_dc_scale_fn h264_chroma_dc_scale = chroma_dc_early;
h264_idct_add_fn h264_idct_add = idct_early;
h264_add_constant_4x4_fn h264_add_constant_4x4 = add_constant_early;

namespace {

[[maybe_unused]] const bool chosen_at_load = [] {
  h264_dequant_16 = pick_dequant();
  h264_scan_hadamard_scale = pick_hadamard();
  h264_chroma_dc_scale = pick_chroma_dc();
  h264_idct_add = pick_idct();
  h264_add_constant_4x4 = pick_add_constant();
  return true;
}();

}  // namespace
