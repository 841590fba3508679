#pragma once
// The AudioSpecificConfig that a StreamMuxConfig implies, for decoders that
// take raw access units with their configuration beside them.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/audio/generic/stream_mux_config.h"

// 2 for a record without a standard sampling frequency or object type;
// 4 when `capacity` is short.
error_code aac_audio_specific_config(const stream_mux_config_t *record, uint8_t *output, size_t capacity,
                                     size_t *length);

// The StreamMuxConfig of `record` as the writer puts it, and the number of
// its bits before the writer's byte padding (what goes in-band).
error_code aac_stream_mux_config_bits(const stream_mux_config_t *record, uint8_t *output, size_t capacity,
                                      size_t *length, size_t *bits);
