#pragma once
// DTMF: the telephone-event record with its merge and segment helpers, the
// keypad's frequency pairs and the tone synthesiser over a sine table.

#include <array>
#include <cstdint>

#include "base/audio/audio.h"
#include "base/qzc/debug/error.h"

// Codes 0-9 the digits, 10 '*', 11 '#', 12-15 'A'-'D'.
constexpr uint32_t DTMF_EVENT_NONE = 17;
constexpr int32_t DTMF_DEFAULT_AMPLITUDE = 16000;

struct dtmf_event_t {
  uint32_t event;
  uint32_t duration;  // ms
  uint8_t volume;     // -dBm0, 0..63
  uint8_t start;
  uint8_t end;
};

constexpr dtmf_event_t DTMF_NO_EVENT = {DTMF_EVENT_NONE, 0, 0, 0, 0};

// One period of 30000 × sin, in steps of 1/50000 of a period.
constexpr int32_t SINE_WAVE_LENGTH = 50000;
constexpr int32_t SINE_WAVE_AMPLITUDE = 30000;
extern const std::array<int32_t, SINE_WAVE_LENGTH> SINE_WAVE;
// SINE_WAVE scaled to DTMF_DEFAULT_AMPLITUDE, so that the common tone needs no
// multiply or divide per sample; built on first use rather than at start-up.
const std::array<int16_t, SINE_WAVE_LENGTH> &dtmf_default_wave();

void dtmf_event_code_get_freqs(uint32_t code, uint32_t *low, uint32_t *high);

// Writes event.duration ms of the event's tone pair; phase is the caller's
// sample counter that keeps consecutive calls continuous.
error_code audio_generate_dtmf_tone(audio_frame_t *frame, dtmf_event_t event, uint64_t *phase);
error_code audio_generate_dtmf_tone_with_amplitude(audio_frame_t *frame, dtmf_event_t event, uint64_t *phase,
                                                   int32_t amplitude);

error_code dtmf_event_add(dtmf_event_t *into, const dtmf_event_t *from);
error_code dtmf_event_segment(dtmf_event_t *event, uint32_t ms, dtmf_event_t *segment);
