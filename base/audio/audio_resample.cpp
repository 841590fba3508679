#include "base/audio/audio_resample.h"

#include <algorithm>
#include <numeric>

namespace {

// Output k of the L-times upsampled run x[0..n): x[i] and L - 1 steps toward
// x[i + 1]; the last sample keeps the slope of the pair before it. Each step
// adds diff / L and carries the remainder, which sums to diff × t / L
// truncated.
int16_t upsampled_at(const int16_t *x, uint64_t n, uint32_t L, uint64_t k) {
  uint64_t i = k / L;
  int64_t t = static_cast<int64_t>(k % L);
  int64_t diff = 0;
  if (i + 1 < n)
    diff = int64_t{x[i + 1]} - x[i];
  else if (n > 1)
    diff = int64_t{x[i]} - x[i - 1];
  int64_t v = x[i] + diff * t / static_cast<int64_t>(L);
  // Carrying the last slope on can run past the 16-bit range.
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// Every M-th sample of the L-times upsampled chunk.
void convert_chunk(int16_t *out, const int16_t *x, uint64_t n, uint32_t L, uint32_t M) {
  uint64_t outputs = n * L / M;
  for (uint64_t j = 0; j < outputs; j++) out[j] = upsampled_at(x, n, L, j * M);
}

error_code resample_by(audio_frame_t *out, const audio_frame_t *in, uint64_t out_rate, uint64_t in_rate,
                       bool limit) {
  if (out_rate == 0 || in_rate == 0) return ERROR_INVALID_ARGUMENT;
  const uint64_t g = std::gcd(out_rate, in_rate);
  const uint64_t L = out_rate / g;
  const uint64_t M = in_rate / g;
  if (L > UINT32_MAX || M > UINT32_MAX || (limit && L * M > AUDIO_RESAMPLE_MAX_LM)) return ERROR_NOT_SUPPORTED;
  const uint64_t n = in->number_of_samples;
  if (n > UINT64_MAX / L) return ERROR_INVALID_ARGUMENT;
  const uint64_t needed = L * n / M;
  if (out->number_of_samples < needed) return ERROR_OUT_OF_MEMORY;
  if (L == M) {
    audio_copy(out, in);
  } else {
    audio_resample_lm(out->samples, in->samples, n, static_cast<uint32_t>(L), static_cast<uint32_t>(M));
    out->number_of_samples = needed;
  }
  out->timestamp = in->timestamp;
  return ERROR_SUCCESS;
}

}  // namespace

void audio_resample_lm(int16_t *out, const int16_t *in, uint64_t n, uint32_t L, uint32_t M) {
  if (M == 1 || L == 1) {
    // One run: pure upsampling interpolates across all of it, pure
    // decimation only picks (the last slope is never used).
    convert_chunk(out, in, n, L, M);
    return;
  }
  const uint64_t lm = uint64_t{L} * M;
  const uint64_t u = lm > 1024 ? 1 : 1024 / lm;
  const uint64_t chunk = M * u;
  uint64_t done = 0;
  while (done < n) {
    uint64_t len = std::min(chunk, n - done);
    convert_chunk(out, in + done, len, L, M);
    out += len * L / M;
    done += len;
  }
}

error_code audio_resample(audio_frame_t *out, const audio_frame_t *in) {
  return resample_by(out, in, out->sample_rate, in->sample_rate, true);
}

error_code audio_stretch(audio_frame_t *out, const audio_frame_t *in) {
  return resample_by(out, in, out->number_of_samples, in->number_of_samples, false);
}
