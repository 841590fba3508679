#pragma once
// WAV helpers of the "wav" io (which is created by name through io.h).

#include <cstddef>

#include "base/audio/audio.h"

// Checks a mono 16-bit WAV file held in memory and copies its samples into
// `buffer`, describing them in `frame`.
error_code wav_load_from_memory(const void *data, size_t size, audio_frame_t *frame, int16_t *buffer,
                                size_t buffer_size);
