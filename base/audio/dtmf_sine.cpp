#include <cmath>

#include "base/audio/dtmf.h"

namespace {

std::array<int32_t, SINE_WAVE_LENGTH> make_sine_wave() {
  std::array<int32_t, SINE_WAVE_LENGTH> t{};
  for (int32_t i = 0; i < SINE_WAVE_LENGTH; i++)
    t[i] = static_cast<int32_t>(SINE_WAVE_AMPLITUDE * std::sin(2.0 * M_PI * i / SINE_WAVE_LENGTH));
  return t;
}

std::array<int16_t, SINE_WAVE_LENGTH> make_default_wave(const std::array<int32_t, SINE_WAVE_LENGTH> &sine) {
  std::array<int16_t, SINE_WAVE_LENGTH> t{};
  for (int32_t i = 0; i < SINE_WAVE_LENGTH; i++)
    t[i] = static_cast<int16_t>(DTMF_DEFAULT_AMPLITUDE * sine[i] / SINE_WAVE_AMPLITUDE);
  return t;
}

}  // namespace

const std::array<int32_t, SINE_WAVE_LENGTH> SINE_WAVE = make_sine_wave();

const std::array<int16_t, SINE_WAVE_LENGTH> &dtmf_default_wave() {
  static const std::array<int16_t, SINE_WAVE_LENGTH> wave = make_default_wave(SINE_WAVE);
  return wave;
}
