/*
 * Converts whole blocks between 48000 and 32000 Hz, picking the AVX2 routines or the library's own
 * chain by processor; both take the same state records, which carry the filter history from block
 * to block and call to call.
 */
#include "base/audio/webrtc/signal_processing/qz_resample_3to2.h"

#include "base/qzc/os/cpu_set.h"

bool qz_resample_3to2_available() {
  // The processor is asked once, on the first call; later calls reuse the answer.
  static const bool available = intel_cpu_features_available(CPU_FEATURE_SSE4_1 | CPU_FEATURE_AVX2);
  return available;
}

void qz_resample_48to32(const int16_t *in, size_t blocks, int16_t *out, int32_t *up,
                        WebRtcSpl_State48khzTo16khz *state, int32_t *scratch) {
  if (qz_resample_3to2_available()) {
    qz_resample_48to32_avx2(in, blocks, out, up, state, scratch);
    return;
  }
  // The library's own chain, through 16-bit samples at 96 kHz.
  int16_t doubled[2 * QZ_RESAMPLE_48TO32_BLOCK];
  for (size_t b = 0; b < blocks; b++) {
    WebRtcSpl_UpsampleBy2(in + b * QZ_RESAMPLE_48TO32_BLOCK, QZ_RESAMPLE_48TO32_BLOCK, doubled, up);
    // The 48 to 16 kHz routine divides any rate by three: 240 samples became 480, which give 160.
    WebRtcSpl_Resample48khzTo16khz(doubled, out + b * (QZ_RESAMPLE_48TO32_BLOCK * 2 / 3), state, scratch);
  }
}

void qz_resample_32to48(const int16_t *in, size_t blocks, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                        int32_t *down, int32_t *scratch) {
  if (qz_resample_3to2_available()) {
    qz_resample_32to48_avx2(in, blocks, out, state, down, scratch);
    return;
  }
  int16_t tripled[3 * QZ_RESAMPLE_32TO48_BLOCK];
  for (size_t b = 0; b < blocks; b++) {
    WebRtcSpl_Resample16khzTo48khz(in + b * QZ_RESAMPLE_32TO48_BLOCK, tripled, state, scratch);
    // 160 samples became 480, and halving them leaves 240.
    WebRtcSpl_DownsampleBy2(tripled, 3 * QZ_RESAMPLE_32TO48_BLOCK, out + b * (QZ_RESAMPLE_32TO48_BLOCK * 3 / 2),
                            down);
  }
}
