#pragma once
// 48000 <-> 32000 Hz in 10 ms steps with the library's results: the same
// chains as the published ratio 3:2 and 2:3 paths (up by two, then the
// 48 -> 16 kHz chain at twice the rate; the 16 -> 48 kHz chain at twice the
// rate, then down by two), the same rounding and the same state records,
// computed with each stage's all-pass branches side by side in vector lanes
// and the 96 kHz signal kept at 32 bits in cache-sized blocks (or not stored
// at all on the way up). The library runs one branch at a time over whole
// blocks and stores the 96 kHz signal at 16 bits between its routines.

#include <cstddef>
#include <cstdint>

#include "base/audio/webrtc/signal_processing/webrtc_spl.h"

// Inputs are taken in blocks of this many samples.
constexpr size_t QZ_RESAMPLE_48TO32_BLOCK = 240;
constexpr size_t QZ_RESAMPLE_32TO48_BLOCK = 160;
// 32-bit words of scratch either chain needs.
constexpr size_t QZ_RESAMPLE_3TO2_SCRATCH_WORDS = 496;

// True when this processor runs the routines below (AVX2).
bool qz_resample_3to2_available();

// `blocks` blocks of 240 samples in, 160 out per block. `up` is the 8-word
// state of the library's up-by-two routine; `state` that of its 48 -> 16 kHz
// chain.
void qz_resample_48to32(const int16_t *in, size_t blocks, int16_t *out, int32_t *up,
                        WebRtcSpl_State48khzTo16khz *state, int32_t *scratch);
// `blocks` blocks of 160 samples in, 240 out per block. `state` is that of
// the library's 16 -> 48 kHz chain; `down` the 8-word state of its
// down-by-two routine.
void qz_resample_32to48(const int16_t *in, size_t blocks, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                        int32_t *down, int32_t *scratch);

// The AVX2 forms behind the two above; only where available.
void qz_resample_48to32_avx2(const int16_t *in, size_t blocks, int16_t *out, int32_t *up,
                             WebRtcSpl_State48khzTo16khz *state, int32_t *scratch);
void qz_resample_32to48_avx2(const int16_t *in, size_t blocks, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                             int32_t *down, int32_t *scratch);
