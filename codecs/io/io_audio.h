#pragma once
// The audio records the io registry passes through: the frame a back end
// captures or plays (with what its callbacks report beside it) and the
// 20-byte format record a callback-driven back end fills when attached.

#include <cstdint>

#include "base/audio/audio.h"
#include "codecs/io/io.h"

enum : int {
  IO_DEVICE_MICROPHONE = 0,
  IO_DEVICE_SPEAKER = 1,
};

// An audio frame as a device hands it over. Polled back ends read and fill
// the frame part; callbacks also get the error (always 0 from a device),
// the latency in milliseconds and, for the first captured frame after a
// device was configured, first_frame.
struct io_audio_frame_t : audio_frame_t {
  error_code error;
  int32_t latency_ms;
  bool first_frame;
};

struct io_audio_format_t {
  uint32_t input_rate;
  uint32_t input_samples;
  uint32_t econ_bypass;  // non-zero: the device cancels echo itself
  uint32_t output_rate;
  uint32_t output_samples;
};
static_assert(sizeof(io_audio_format_t) == 20, "the format record is five 32-bit words");

// Wraps caller-owned samples in an io frame.
inline void io_audio_frame_make(io_audio_frame_t *f, uint64_t rate, uint64_t samples, int16_t *buffer) {
  *f = io_audio_frame_t{};
  audio_make(f, rate, samples, buffer);
}
