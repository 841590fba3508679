#pragma once
// LATM AudioMuxElement with muxConfigPresent 1 (ISO/IEC 14496-3, 1.7.3),
// the RTP payload of the AAC codecs: an optional in-band StreamMuxConfig,
// then one PayloadLengthInfo and payload per sub-frame.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/audio/generic/stream_mux_config.h"

// The most sub-frames a StreamMuxConfig can announce (6-bit numSubFrames).
constexpr uint32_t LATM_MAX_SUBFRAMES = 64;

// Where each access unit of one element landed in the caller's buffer.
struct latm_units_t {
  uint32_t count;
  uint32_t offset[LATM_MAX_SUBFRAMES];
  uint32_t length[LATM_MAX_SUBFRAMES];
};

// Takes one AudioMuxElement apart. `current` is the configuration in force
// (null when none is); an in-band StreamMuxConfig is parsed into `in_band`
// and `has_in_band` set, and it then governs the element. The access units
// are copied byte-aligned into `units` (capacity `capacity`). 13 for a
// malformed element, 3 for framing we do not carry (frameLengthType other
// than 0, useSameStreamMux without a configuration), 4 when the units do
// not fit.
error_code latm_read_element(const uint8_t *data, size_t length, const stream_mux_config_t *current,
                             stream_mux_config_t *in_band, bool *has_in_band, uint8_t *units, size_t capacity,
                             latm_units_t *out);

// Writes one AudioMuxElement: the StreamMuxConfig's first `config_bits`
// bits in-band when `config` is not null (useSameStreamMux 0), else
// useSameStreamMux 1; then the `count` access units. `length` receives the
// bytes written; 4 when they do not fit in `capacity`.
error_code latm_write_element(const uint8_t *config, size_t config_bits, const uint8_t *const *unit,
                              const size_t *unit_length, uint32_t count, uint8_t *output, size_t capacity,
                              size_t *length);
