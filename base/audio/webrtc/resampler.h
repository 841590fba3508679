#pragma once
// The resampler of type 3: the fixed-ratio filter chains where the ratio is
// one of theirs, speexdsp for every other ratio.

#include "base/audio/audio.h"

struct audio_resampler_config_t;
struct WebRtcResampler;

error_code webrtc_audio_resampler_create(WebRtcResampler **resampler, const audio_resampler_config_t *config);
error_code webrtc_audio_resampler_next(WebRtcResampler *resampler, const audio_frame_t *in, audio_frame_t *out);
error_code webrtc_audio_resampler_destroy(WebRtcResampler *resampler);
// True when the fixed-ratio chains serve this resampler.
bool webrtc_audio_resampler_is_fixed_ratio(const WebRtcResampler *resampler);
