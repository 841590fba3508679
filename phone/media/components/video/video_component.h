#pragma once
// The "Video" thread of a call: video RTP and RTCP between the call's UDP
// sockets and the video engine on lane 3 of the video link, the stream
// configuration frame, the RTCP registration of the video streams and the
// lip-sync target handed on to the engine. The core neither encodes nor
// decodes video.

#include <cstdint>

#include "phone/media/media_stream.h"

struct lipsync_t;

bool video_init(lipsync_t *lipsync);
void video_start(phone_media_config_t *config);
void video_update(phone_media_config_t *config);
void video_stop();
// Delays in ms between the engine's stamp on an RTP frame and its arrival
// here since the last call, each -1 without a frame; any may be null.
// Starts a new measurement.
void video_get_tx_latency_ms_stats(int32_t *min, int32_t *average, int32_t *max);
