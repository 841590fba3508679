#pragma once
// Single codec parameters, as a configuration batch carries them.

#include <cstdint>

#include "codecs/generic/codec_config.h"

inline codec_param_t h264_u32_param(uint32_t id, uint32_t value) {
  codec_param_t p{};
  p.id = id;
  p.type = CODEC_PARAM_UINT32;
  p.length = 4;
  p.value.u32 = value;
  return p;
}

inline codec_param_t h264_size_param(uint32_t id, uint32_t w, uint32_t h, uint32_t fps, uint32_t bit_rate) {
  codec_param_t p{};
  p.id = id;
  p.type = CODEC_PARAM_IMAGE_SIZE;
  p.length = 12;
  p.value.image_size = {w << 16 | h, fps, bit_rate};
  return p;
}
