// Processor-share estimates: every Tilera entry is 30 of 100 and every
// x86-64 entry 5 of 100, per codec and direction alike, so only the
// platform decides once the configuration is valid.

#include "codecs/audio/generic/resources_required.h"

#include "base/qzc/debug/debug.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/audio_codec_configure.h"

error_code audio_codec_resources_required(uint32_t id, bool is_encoder, uint32_t platform, uint32_t extra,
                                          const codec_config_t *set, codec_resources_t *estimate) {
  (void)extra;
  error_code rc = audio_codec_config_validate(id, is_encoder, set);
  if (rc != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "Invalid config");
    return rc;
  }
  uint32_t needed;
  switch (platform) {
    case AUDIO_CODEC_PLATFORM_TILEPRO36:
    case AUDIO_CODEC_PLATFORM_TILEPRO64:
      needed = 30;
      break;
    case AUDIO_CODEC_PLATFORM_X86_64:
    case AUDIO_CODEC_PLATFORM_X86_64_B:
      needed = 5;
      break;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
  if (id < AUDIO_CODEC_TRIVIAL || id >= AUDIO_CODEC_MAX) return ERROR_INVALID_ARGUMENT;
  *estimate = codec_resources_t{};
  estimate->needed = needed;
  estimate->unit = 100;
  return ERROR_SUCCESS;
}

error_code audio_encoder_resources_required(uint32_t id, uint32_t platform, uint32_t extra,
                                            const codec_config_t *set, codec_resources_t *estimate) {
  return audio_codec_resources_required(id, true, platform, extra, set, estimate);
}

error_code audio_decoder_resources_required(uint32_t id, uint32_t platform, uint32_t extra,
                                            const codec_config_t *set, codec_resources_t *estimate) {
  return audio_codec_resources_required(id, false, platform, extra, set, estimate);
}
