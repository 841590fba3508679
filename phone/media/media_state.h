#pragma once
// What the media session tells the local API's state parts.

#include <cstdint>

// One direction of a stream's RTCP figures.
struct rtcp_direction_stats {
  uint32_t jitter;
  uint32_t cumulative_loss;
  double current_loss;
  uint64_t bytes;
};
struct rtcp_stats {
  rtcp_direction_stats send, receive;
};
// stream: 0 audio, 1 video, 2 content. 0, or an error when none is kept.
int rtcp_get_stats(uint32_t stream, rtcp_stats *out);

bool audio_get_open_status();
// 0 no error, 1 no microphone, 2 no speaker, 3 to 5 open errors.
int audio_get_error(uint32_t *stream);
bool audio_get_microphone_system_mute();
