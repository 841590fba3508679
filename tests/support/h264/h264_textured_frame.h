#pragma once
// An I420 frame of a sharp, non-repeating texture moved `shift` samples to
// the left (chroma grey): motion search finds whole-sample vectors on it.

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> h264_textured_frame(int width, int height, int shift) {
  std::vector<uint8_t> f(size_t(width) * height * 3 / 2, 128);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const int u = x + shift;
      f[size_t(y) * width + size_t(x)] = static_cast<uint8_t>((u * 7 + y * 3) % 64 * 3 + ((u / 5 + y / 7) % 2) * 40);
    }
  return f;
}
