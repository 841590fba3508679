#pragma once
// The media streams the service signals: validated, given a stream id when
// they must (re)start, and stored in the phone model for the media
// components; and the media configuration handed to the media session.
//
// The model's record carries the signalled fields under its own names:
// `changed` is the updated flag, `acknowledged` the acked flag, `port` the
// local port, `tunnel_index` the tunnel to use, `config_length` the
// configuration's size, `key`/`key_length` the telephone-event
// configuration, `value16`/`value16_present` the media key and the
// encryption flag, `created` the time the id was given and `updated` the
// time the engine last said video was arriving.

#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"
#include "phone/common/model/model_types.h"

// What the media controller wants of the media session at each step.
struct phone_media_config_t {
  uint8_t audio_on;
  media_stream_t *audio_rx;  // never null; its valid flag says whether it exists
  media_stream_t *audio_tx;
  uint32_t playout_event_id;
  uint8_t video_on;
  media_stream_t *video_tx;
  media_stream_t *video_rx;
  media_stream_t *video_pc;
  // Recorded media without a live peer (video-mail audio).
  uint8_t playback;
};

// Devices as the model numbers them: 0 null, 1 ringer, 2 handset, 3 speaker,
// 4 headset, 5 video adjunct, 6 force csd.
struct audio_config_t {
  uint32_t device;
  uint8_t muted;
  // 0 silence with the device kept open, 1 to 17 a tone, 18 none.
  uint32_t tone;
  uint32_t volume;  // 0 to 10
};

// A stream not marked changed answers true and changes nothing. Otherwise
// false (with the reason logged) for a stream that cannot run.
bool media_stream_update(uint32_t device, uint32_t type, media_stream_t *stream);
// Whether the candidate differs from the model's current stream of its kind
// and direction in a way that needs a new stream id.
bool media_stream_needs_restarting(uint32_t device, uint32_t type, const media_stream_t *stream);
// Asks the video engine for a key frame of a valid TX video or PC stream.
void media_send_fast_update(uint32_t type, const media_stream_t *stream);

const char *media_stream_type_to_string(uint32_t type);
const char *media_stream_direction_to_string(uint32_t direction);
const qz_wchar *media_codec_to_string(uint32_t type, uint32_t codec, const uint8_t *config, uint32_t config_size);
