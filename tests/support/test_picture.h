/*
 * Lays out one buffer for an image_t in a given pixel format and points the image's planes into
 * it. The constructor turns the format into a list of planes, each with a row count and row bytes,
 * and the other methods walk that list. A test fills a source with randomise() or fill(), runs the
 * code under test, then checks intact() and compares samples().
 */
#pragma once
// Pictures for conversion and scaling tests: planes packed one after the
// other, every row followed by `pad` canary bytes (checked by intact()), and
// the buffer ending at the last byte of the last row, so that the sanitizer
// sees any access past it.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/image/image.h"

struct test_picture {
  static constexpr uint8_t kCanary = 0xA5;
  std::vector<uint8_t> buffer;
  // Its pointers lead into buffer, so a copied test_picture would still refer to the original's
  // bytes.
  image_t image{};
  int rows[4] = {}, row_bytes[4] = {}, planes = 0, pad = 0;

  test_picture(uint32_t format, int width, int height, int pad_bytes = 0) : pad(pad_bytes) {
    // Odd sizes round down: a 5 x 5 picture gets 2 x 2 chroma planes.
    const int hw = width / 2, hh = height / 2;
    auto plane = [&](int bytes, int count) {
      row_bytes[planes] = bytes;
      rows[planes] = count;
      planes++;
    };
    switch (format) {
      case IMAGE_FORMAT_I420:
      case IMAGE_FORMAT_I420A:
        plane(width, height);
        plane(hw, hh);
        plane(hw, hh);
        if (format == IMAGE_FORMAT_I420A) plane(width, height);
        break;
      case IMAGE_FORMAT_NV12:
        plane(width, height);
        // Both chroma samples share a row, so a width of 5 gives 4 bytes.
        plane(2 * hw, hh);
        break;
      case IMAGE_FORMAT_RGB_PLANAR:
        for (int i = 0; i < 3; i++) plane(width, height);
        break;
      default:
        plane(width * bytes_per_pixel(format), height);
    }
    size_t total = 0;
    for (int i = 0; i < planes; i++) total += static_cast<size_t>(row_bytes[i] + pad) * rows[i];
    // The last row has no padding after it. For 2 x 2 RGB with pad 3, each row takes 6 + 3 bytes,
    // 18 in total, and the buffer holds 15.
    buffer.assign(total - pad, kCanary);
    image.format = format;
    image.width = width;
    image.height = height;
    image.raw = buffer.data();
    image.raw_size = static_cast<int>(buffer.size());
    image.size_bytes = image.raw_size;
    size_t at = 0;
    for (int i = 0; i < planes; i++) {
      image.plane[i] = buffer.data() + at;
      // The pitch includes the padding, so code that steps by width instead of pitch runs into
      // canaries when pad is not 0.
      image.pitch[i] = row_bytes[i] + pad;
      at += static_cast<size_t>(row_bytes[i] + pad) * rows[i];
    }
  }

  static int bytes_per_pixel(uint32_t format) {
    switch (format) {
      case IMAGE_FORMAT_RGB:
      case IMAGE_FORMAT_BGR:
      case IMAGE_FORMAT_YUV_PACKED:
      case IMAGE_FORMAT_YUV_PACKED_FULL_RANGE:
        return 3;
      case IMAGE_FORMAT_RGBA:
      case IMAGE_FORMAT_BGRA:
        return 4;
      case IMAGE_FORMAT_YUYV:
      case IMAGE_FORMAT_UYVY:
      case IMAGE_FORMAT_RGB_565:
      case IMAGE_FORMAT_RGB_555:
        return 2;
      default:
        return 1;
    }
  }

  uint8_t *row(int plane, int y) { return image.plane[plane] + static_cast<ptrdiff_t>(y) * image.pitch[plane]; }

  // The same seed gives the same bytes on every run. Only sample bytes are written, so the
  // canaries stay valid.
  void randomise(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < planes; i++)
      for (int y = 0; y < rows[i]; y++)
        for (int x = 0; x < row_bytes[i]; x++) row(i, y)[x] = static_cast<uint8_t>(rng());
  }

  void fill(uint8_t value) {
    for (int i = 0; i < planes; i++)
      for (int y = 0; y < rows[i]; y++) memset(row(i, y), value, static_cast<size_t>(row_bytes[i]));
  }

  // Every canary byte still holds its value.
  bool intact() {
    for (int i = 0; i < planes; i++)
      for (int y = 0; y < rows[i]; y++) {
        // No canaries follow the very last row; checking there would read past the buffer.
        if (i == planes - 1 && y == rows[i] - 1) continue;
        for (int x = 0; x < pad; x++)
          if (row(i, y)[row_bytes[i] + x] != kCanary) return false;
      }
    return true;
  }

  // The picture's samples without padding, plane after plane.
  std::vector<uint8_t> samples() {
    // Without padding, pictures of the same format and size compare equal even when their pads
    // differ.
    std::vector<uint8_t> out;
    for (int i = 0; i < planes; i++)
      for (int y = 0; y < rows[i]; y++) out.insert(out.end(), row(i, y), row(i, y) + row_bytes[i]);
    return out;
  }
};
