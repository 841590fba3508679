#include "base/audio/dtmf.h"

#include <algorithm>

namespace {

struct dtmf_pair {
  uint16_t low;
  uint16_t high;
};

constexpr dtmf_pair dtmf_freqs[16] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
    {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
    {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633},
};

}  // namespace

void dtmf_event_code_get_freqs(uint32_t code, uint32_t *low, uint32_t *high) {
  *low = code < 16 ? dtmf_freqs[code].low : 0;
  *high = code < 16 ? dtmf_freqs[code].high : 0;
}

error_code audio_generate_dtmf_tone(audio_frame_t *frame, dtmf_event_t event, uint64_t *phase) {
  return audio_generate_dtmf_tone_with_amplitude(frame, event, phase, DTMF_DEFAULT_AMPLITUDE);
}

error_code audio_generate_dtmf_tone_with_amplitude(audio_frame_t *frame, dtmf_event_t event, uint64_t *phase,
                                                   int32_t amplitude) {
  const uint64_t rate = frame->sample_rate;
  if (rate == 0) return ERROR_INVALID_ARGUMENT;
  const uint64_t n = rate * event.duration / 1000;
  if (n > frame->number_of_samples) return ERROR_OUT_OF_MEMORY;
  frame->number_of_samples = n;
  frame->timestamp = 0;
  uint32_t low, high;
  dtmf_event_code_get_freqs(event.event, &low, &high);
  if (low == 0 || high == 0) return ERROR_INVALID_ARGUMENT;

  // Increments stay below a period while the tones stay below the rate.
  const uint64_t inc_low = low * 50000ull / rate % SINE_WAVE_LENGTH;
  const uint64_t inc_high = high * 50000ull / rate % SINE_WAVE_LENGTH;
  const uint64_t start = *phase;
  // Reduced first, so that a long-running counter cannot overflow the product.
  uint32_t p_low = static_cast<uint32_t>((start % SINE_WAVE_LENGTH) * inc_low % SINE_WAVE_LENGTH);
  uint32_t p_high = static_cast<uint32_t>((start % SINE_WAVE_LENGTH) * inc_high % SINE_WAVE_LENGTH);
  const int32_t *table = SINE_WAVE.data();
  int16_t *out = frame->samples;
  static_assert(2 * DTMF_DEFAULT_AMPLITUDE <= 32767, "two default tones must fit a sample unclamped");
  if (amplitude == DTMF_DEFAULT_AMPLITUDE) {
    const int16_t *wave = dtmf_default_wave().data();
    for (uint64_t i = 0; i < n; i++) {
      out[i] = static_cast<int16_t>(wave[p_low] + wave[p_high]);
      p_low += static_cast<uint32_t>(inc_low);
      p_high += static_cast<uint32_t>(inc_high);
      if (p_low >= SINE_WAVE_LENGTH) p_low -= SINE_WAVE_LENGTH;
      if (p_high >= SINE_WAVE_LENGTH) p_high -= SINE_WAVE_LENGTH;
    }
  } else if (amplitude > -65536 && amplitude < 65536) {
    // amplitude × 30000 fits 32 bits.
    for (uint64_t i = 0; i < n; i++) {
      int32_t sum = amplitude * table[p_low] / SINE_WAVE_AMPLITUDE + amplitude * table[p_high] / SINE_WAVE_AMPLITUDE;
      out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
      p_low += static_cast<uint32_t>(inc_low);
      p_high += static_cast<uint32_t>(inc_high);
      if (p_low >= SINE_WAVE_LENGTH) p_low -= SINE_WAVE_LENGTH;
      if (p_high >= SINE_WAVE_LENGTH) p_high -= SINE_WAVE_LENGTH;
    }
  } else {
    for (uint64_t i = 0; i < n; i++) {
      int64_t sum = int64_t{amplitude} * table[p_low] / SINE_WAVE_AMPLITUDE +
                    int64_t{amplitude} * table[p_high] / SINE_WAVE_AMPLITUDE;
      out[i] = static_cast<int16_t>(std::clamp<int64_t>(sum, -32768, 32767));
      p_low = static_cast<uint32_t>((p_low + inc_low) % SINE_WAVE_LENGTH);
      p_high = static_cast<uint32_t>((p_high + inc_high) % SINE_WAVE_LENGTH);
    }
  }
  *phase = start + n;
  return ERROR_SUCCESS;
}

error_code dtmf_event_add(dtmf_event_t *into, const dtmf_event_t *from) {
  if (into->event == DTMF_EVENT_NONE || from->event == DTMF_EVENT_NONE) return ERROR_INVALID_ARGUMENT;
  if (into->event != from->event || from->start) return ERROR_NOT_ALLOWED;
  if (into->end && from->end) return ERROR_SUCCESS;
  into->end = from->end;
  uint64_t sum = static_cast<uint64_t>(into->duration) + from->duration;
  into->duration = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  return ERROR_SUCCESS;
}

error_code dtmf_event_segment(dtmf_event_t *event, uint32_t ms, dtmf_event_t *segment) {
  if (event->event == DTMF_EVENT_NONE) {
    *segment = DTMF_NO_EVENT;
    return ERROR_NO_DATA;
  }
  segment->event = event->event;
  segment->duration = ms;
  segment->volume = std::min<uint8_t>(event->volume, 63);
  segment->start = event->start;
  segment->end = event->end && ms >= event->duration;
  event->duration = event->duration > ms ? event->duration - ms : 0;
  if (event->duration > 0)
    event->start = 0;
  else
    *event = DTMF_NO_EVENT;
  return ERROR_SUCCESS;
}
