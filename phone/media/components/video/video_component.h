#pragma once
// The Video component's entry points as the media session calls them.

#include "phone/media/media_stream.h"

struct lipsync_t;

bool video_init(lipsync_t *lipsync);
void video_start(phone_media_config_t *config);
void video_update(phone_media_config_t *config);
void video_stop();
