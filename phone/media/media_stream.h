#pragma once
// The media streams the service signals: validated, given a stream id when
// they must (re)start, and stored in the phone model for the media
// components.

#include <cstdint>

#include "phone/common/model/model_types.h"

// A stream not marked changed answers true and changes nothing. Otherwise
// false (with the reason logged) for a stream that cannot run.
bool media_stream_update(uint32_t device, uint32_t type, media_stream_t *stream);
// Asks the video engine for a key frame of a valid TX video or PC stream.
void media_send_fast_update(uint32_t type, const media_stream_t *stream);
