#include <cstring>

#include "codecs/audio/generic/jitter_buffer.h"
#include "phone/media/phone_media.h"

// Stand-in until the media session is built: configurations are taken and
// nothing plays; there are no jitter-buffer figures.

void phone_media_update() {}

void phone_media_update_config(phone_media_config_t *) {}

void phone_media_update_audio_config(const audio_config_t *) {}

bool audio_get_jitter_buffer_stats(audio_jitter_buffer_stats_t *stats) {
  memset(stats, 0, sizeof *stats);
  return false;
}
