#pragma once
// The microphone level meter's step for an engine level L (dB, -50 quiet
// to -10 loud): x = (L + 50) / 40 clamped to 0..1, n = 8x rounded with
// halves away from zero, and the step's percentage from a table of nine.

#include <cmath>
#include <cstdint>

inline int micLevelPercent(int32_t level) {
  static constexpr int percentages[9] = {0, 12, 25, 37, 50, 62, 75, 87, 100};
  float x = (static_cast<float>(level) + 50.0f) / 40.0f;
  if (x > 1) x = 1;
  if (x < 0) x = 0;
  return percentages[static_cast<int>(std::lround(x * 8.0f))];
}
