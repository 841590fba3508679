#include "phone/media/media_state.h"

// Stand-ins until the media session is built: no audio device is open and
// no error.

bool audio_get_open_status() { return false; }

int audio_get_error(uint32_t *stream) {
  if (stream) *stream = 0;
  return 0;
}
