#pragma once
// The WCAG 2 contrast ratio of white text on a colour given as 0xRRGGBB:
// from 1 (white on white) to 21 (white on black).

#include <cmath>
#include <cstdint>

inline double white_contrast(uint32_t colour) {
  auto channel = [](uint32_t c) {
    double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  double l = 0.2126 * channel((colour >> 16) & 0xff) + 0.7152 * channel((colour >> 8) & 0xff) +
             0.0722 * channel(colour & 0xff);
  return 1.05 / (l + 0.05);
}
