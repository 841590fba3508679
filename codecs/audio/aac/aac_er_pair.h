#pragma once
// faad2 2.10 widens a mono channel configuration to two channels (room for
// parametric stereo) and then reads each error-resilient access unit by
// that count: a mono unit's single channel element is read as a channel
// pair and refused. A mono unit is therefore handed to it as the pair it
// expects: the element tag, a cleared common_window bit, our individual
// channel stream (its padding reads as zeros), then at least 22 zero bits,
// which read as a silent, empty second channel whatever the padding was.
// The left channel of the output is the stream's.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// Bytes the pair takes beyond the unit's own.
constexpr size_t AAC_ER_PAIR_EXTRA = 4;

// 4 when `capacity` is below length + AAC_ER_PAIR_EXTRA; 2 for an empty
// unit.
error_code aac_er_mono_as_pair(const uint8_t *unit, size_t length, uint8_t *output, size_t capacity,
                               size_t *written);
