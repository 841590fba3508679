#pragma once
// 10 ms conversions between 8000 and 24000 Hz: the library's 16->48 and
// 48->16 kHz chains run on half-length blocks with the same state records.

#include <cstdint>

#include "base/audio/webrtc/signal_processing/webrtc_spl.h"

constexpr int QZ_RESAMPLE_8TO24_SCRATCH_WORDS = 176;
constexpr int QZ_RESAMPLE_24TO8_SCRATCH_WORDS = 256;

// 80 samples in, 240 out.
void quorvane__WebRtcSpl_Resample8khzTo24khz(const int16_t *in, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                                             int32_t *scratch);
// 240 samples in, 80 out.
void quorvane__WebRtcSpl_Resample24khzTo8khz(const int16_t *in, int16_t *out, WebRtcSpl_State48khzTo16khz *state,
                                             int32_t *scratch);
