/*
 * Upsamples by linear interpolation and then smooths the result in place with a 32-tap low-pass
 * filter. Init reduces the rates to a ratio and clears the filter history; each later frame
 * continues from the history its predecessor left, so frames must arrive in stream order.
 */
#include "base/audio/audio_resampler_fir.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/audio/audio_resample.h"

namespace {

// Low-pass for 48000 Hz with a 4000 Hz cut-off, 16.16 (sum 65517).
constexpr int64_t fir_taps[32] = {0,    4,    24,   77,   188,  385,  694,  1136, 1717, 2421, 3208,
                                  4016, 4767, 5380, 5781, 5921, 5781, 5380, 4767, 4016, 3208, 2421,
                                  1717, 1136, 694,  385,  188,  77,   24,   4,    0,    0};

}  // namespace

error_code audio_resampler_fir_init(audio_resampler_fir_t *fir, uint32_t input_rate, uint32_t output_rate,
                                    int32_t quality) {
  memset(fir, 0, sizeof(*fir));
  if (input_rate != output_rate) {
    uint32_t high = std::max(input_rate, output_rate);
    uint32_t low = std::min(input_rate, output_rate);
    if (high != 48000 || (low != 8000 && low != 8001) || quality != 0) return ERROR_NOT_SUPPORTED;
  }
  uint32_t g = std::gcd(input_rate, output_rate);
  fir->input_rate = input_rate;
  fir->output_rate = output_rate;
  // For 8000 to 48000 the divisor is 8000, giving up = 6 and down = 1.
  fir->up = output_rate / g;
  fir->down = input_rate / g;
  return ERROR_SUCCESS;
}

error_code audio_resampler_fir_next(audio_resampler_fir_t *fir, const audio_frame_t *in, audio_frame_t *out) {
  if (in->sample_rate != fir->input_rate || out->sample_rate != fir->output_rate) return ERROR_INVALID_ARGUMENT;
  // Equal rates bypass the filter and leave its history unused.
  if (fir->input_rate == fir->output_rate) return audio_copy(out, in);
  const uint64_t n = in->number_of_samples;
  const uint64_t needed = uint64_t{fir->up} * n / fir->down;
  if (out->number_of_samples < needed) return ERROR_OUT_OF_MEMORY;
  out->number_of_samples = needed;
  if (fir->down != 1) return ERROR_NOT_SUPPORTED;
  audio_resample_lm(out->samples, in->samples, n, fir->up, 1);
  int16_t *s = out->samples;
  for (uint64_t j = 0; j < needed; j++) {
    // The history is a ring with index at the newest sample. Storing s[j] there first is what
    // allows the filtered value to overwrite it below.
    fir->index = (fir->index + 1) % 32;
    fir->history[fir->index] = int64_t{s[j]} * 65536;
    int64_t acc = 0;
    // Tap k meets the sample k steps back: with index 1, tap 3 reads slot 30.
    for (uint32_t k = 0; k < 32; k++) acc += fir_taps[k] * fir->history[(fir->index + 32 - k) % 32];
    // One division removes the samples' scale, the other the taps'. A steady 1000 comes out as
    // 1000 × 65517 / 65536, truncated to 999.
    s[j] = static_cast<int16_t>(std::clamp<int64_t>(acc / 65536 / 65536, -32768, 32767));
  }
  return ERROR_SUCCESS;
}
