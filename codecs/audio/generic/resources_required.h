#pragma once
// Processor-share estimates of audio codecs for the codec framework's users.
// Nothing in the core asks for them; the estimate depends only on the
// platform kind once the configuration is valid.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/generic/codec_config.h"

struct codec_resources_t {
  uint32_t needed;       // share needed
  uint32_t unit;         // share one processor unit represents (100)
  uint32_t further[14];  // left 0 by audio codecs
};

enum audio_codec_platform : uint32_t {
  AUDIO_CODEC_PLATFORM_TILEPRO36 = 1,
  AUDIO_CODEC_PLATFORM_TILEPRO64 = 2,
  AUDIO_CODEC_PLATFORM_X86_64 = 3,
  AUDIO_CODEC_PLATFORM_X86_64_B = 4,
};

// Validates `set` for the direction (its error and "Invalid config" on
// failure), then 30 of 100 on Tilera kinds, 5 of 100 on x86-64; 2 for
// another platform or an id outside 1..12, the estimate untouched.
error_code audio_codec_resources_required(uint32_t id, bool is_encoder, uint32_t platform, uint32_t extra,
                                          const codec_config_t *set, codec_resources_t *estimate);
error_code audio_encoder_resources_required(uint32_t id, uint32_t platform, uint32_t extra,
                                            const codec_config_t *set, codec_resources_t *estimate);
error_code audio_decoder_resources_required(uint32_t id, uint32_t platform, uint32_t extra,
                                            const codec_config_t *set, codec_resources_t *estimate);
