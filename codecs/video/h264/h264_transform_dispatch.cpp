// The transform kernels' pointers: each starts at a routine that picks the
// variant on its first call, under its own lock.

#include "base/qzc/os/cpu_set.h"
#include "base/qzc/sync/os_lock.h"
#include "codecs/video/h264/h264_transform.h"

namespace {

// SSE2 is always part of the question, so have(0) asks for SSE2 alone.
bool have(uint32_t features) { return intel_cpu_features_available(CPU_FEATURE_SSE2 | features); }

// One lock per kernel, so choosing one variant does not hold up the choice of another.
os_lock dequant_lock, hadamard_lock, chroma_dc_lock, idct_lock;  // zero-initialised: valid

// The pointer is overwritten before the call through it, so that call reaches the chosen variant
// and not this routine again. A thread that entered before the change waits for the lock and
// stores the same choice a second time.
void dequant_dispatch(const int32_t *block, int qp, int16_t *out) {
  os_lock_obtain(&dequant_lock);
  h264_dequant_16 = have(CPU_FEATURE_SSSE3) ? h264_dequant_16_vector : h264_dequant_16_generic;
  os_lock_release(&dequant_lock);
  h264_dequant_16(block, qp, out);
}

void hadamard_dispatch(const int32_t *dc, int16_t *out, int qp) {
  // Needs both SSSE3 and SSE4.1; a processor with just one of them gets the generic routine.
  os_lock_obtain(&hadamard_lock);
  h264_scan_hadamard_scale = have(CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE4_1)
                                 ? h264_scan_hadamard_scale_sse41
                                 : h264_scan_hadamard_scale_generic;
  os_lock_release(&hadamard_lock);
  h264_scan_hadamard_scale(dc, out, qp);
}

void chroma_dc_dispatch(const int32_t *dc, int16_t *out, int qp) {
  os_lock_obtain(&chroma_dc_lock);
  h264_chroma_dc_scale = have(CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE4_1) ? h264_chroma_dc_scale_sse41
                                                                      : h264_chroma_dc_scale_generic;
  os_lock_release(&chroma_dc_lock);
  h264_chroma_dc_scale(dc, out, qp);
}

void idct_dispatch(const int16_t *coeffs, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                   int dst_pitch) {
  os_lock_obtain(&idct_lock);
  // SSE2 is enough here, unlike the other three kernels, which also ask for SSSE3.
  h264_idct_add = have(0) ? h264_idct_add_sse2 : h264_idct_add_generic;
  os_lock_release(&idct_lock);
  h264_idct_add(coeffs, pred, pred_pitch, dst, dst_pitch);
}

}  // namespace

// These start out as plain function addresses, fixed before any constructor runs, so a kernel can
// be called even during static initialisation.
h264_dequant_16_fn h264_dequant_16 = dequant_dispatch;
h264_scan_hadamard_scale_fn h264_scan_hadamard_scale = hadamard_dispatch;
h264_chroma_dc_scale_fn h264_chroma_dc_scale = chroma_dc_dispatch;
h264_idct_add_fn h264_idct_add = idct_dispatch;
