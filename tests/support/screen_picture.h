#pragma once
// What the screen back ends' tests share: a caller's I420 picture with room
// for 1920x1088, and the Y, U and V the engine's converter makes of a colour.

#include <cstdint>
#include <vector>

#include "base/image/image_convert.h"

struct picture {
  std::vector<uint8_t> memory = std::vector<uint8_t>(1920 * 1088 * 3 / 2, 0x55);
  image_t im{};
  picture() {
    const int pitches[3] = {1920, 960, 960};
    image_make_helper(&im, IMAGE_FORMAT_I420, 1920, 1088, memory.data(), static_cast<int>(memory.size()), 3,
                      pitches);
    im.format = IMAGE_FORMAT_BLANK;
  }
  int y(int x, int row) const { return im.plane[0][row * im.pitch[0] + x]; }
  int u(int x, int row) const { return im.plane[1][row / 2 * im.pitch[1] + x / 2]; }
  int v(int x, int row) const { return im.plane[2][row / 2 * im.pitch[2] + x / 2]; }
  std::vector<int> yuv(int x, int row) const { return {y(x, row), u(x, row), v(x, row)}; }
};

// Y, U and V of an RGB colour (0xRRGGBB) by the converter the back ends use.
inline std::vector<int> yuv_of(unsigned long rgb) {
  uint8_t bgra[16];
  for (int i = 0; i < 4; i++) {
    bgra[4 * i] = rgb & 0xFF;
    bgra[4 * i + 1] = (rgb >> 8) & 0xFF;
    bgra[4 * i + 2] = (rgb >> 16) & 0xFF;
    bgra[4 * i + 3] = 0;
  }
  uint8_t out[64];
  image_t src{}, dst{};
  const int sp = 8, dp[3] = {2, 1, 1};
  image_make_helper(&src, IMAGE_FORMAT_BGRA, 2, 2, bgra, 16, 1, &sp);
  image_make_helper(&dst, IMAGE_FORMAT_I420, 2, 2, out, sizeof out, 3, dp);
  image_bgr_to_i420(&dst, &src);
  return {dst.plane[0][0], dst.plane[1][0], dst.plane[2][0]};
}
