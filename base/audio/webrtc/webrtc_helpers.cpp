/*
 * Forwards aligned memory requests to the small allocator and converts float samples to 16-bit
 * ones.
 */
#include "base/audio/webrtc/webrtc_helpers.h"

#include "base/qzc/os/alloc.h"

namespace quorvane__webrtc {

// The allocator takes the alignment first, so the arguments swap places here.
void *AlignedMalloc(size_t size, size_t alignment) { return small_alloc_aligned(alignment, size); }

void AlignedFree(void *pointer) { small_free(pointer); }

void RoundToInt16(const float *floats, size_t count, int16_t *samples) {
  for (size_t i = 0; i < count; i++) {
    const float f = floats[i];
    // Both limits are tested before the cast, which could not represent larger values.
    if (f >= 32766.5f)
      samples[i] = 32767;
    else if (f <= -32767.5f)
      samples[i] = -32768;
    else
      samples[i] = static_cast<int16_t>(f + (f < 0 ? -0.5f : 0.5f));
  }
}

}  // namespace quorvane__webrtc
