#pragma once
// Codec 1: raw I420 pictures over RTP, one lump per picture, each packet
// carrying a 16-byte header that places its bytes in the picture.

#include <cstdint>

#include "codecs/video/generic/video_codec.h"

enum : uint32_t {
  TRIVIAL_HEADER_SIZE = 16,
  TRIVIAL_MAX_WIDTH = 1920,
  TRIVIAL_MAX_HEIGHT = 1088,
};

// Picture bytes of a packed I420 picture.
inline uint32_t trivial_picture_bytes(uint32_t width, uint32_t height) {
  return width * height + 2 * (width / 2) * (height / 2);
}

// Packets refused by a decoder's depacketiser since it was created.
uint64_t trivial_decoder_dropped_packets(const video_codec_t *codec);
// Pictures dropped by the decoder (bad lump header or empty pool).
uint64_t trivial_decoder_dropped_pictures(const video_codec_t *codec);
