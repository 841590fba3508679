#pragma once
// Memory and rounding helpers with the names the WebRTC resampling code
// calls.

#include <cstddef>
#include <cstdint>

namespace quorvane__webrtc {

void *AlignedMalloc(size_t size, size_t alignment);
void AlignedFree(void *pointer);
// Half away from zero, saturated to the 16-bit range.
void RoundToInt16(const float *floats, size_t count, int16_t *samples);

}  // namespace quorvane__webrtc
