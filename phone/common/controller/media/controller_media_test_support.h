#pragma once
// What the media controller's tests see of the media session and the
// statistics (wrapped at link time, see CMakeLists.txt).

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/audio/generic/jitter_buffer.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/media_stream.h"

struct media_stats_report {
  uint32_t call, kind, stream, rate, jitter, loss;
  int32_t round_trip;
  bool with_jb;
  int64_t at;
};

struct media_test_world {
  std::vector<phone_media_config_t> configs;
  std::vector<audio_config_t> audio_configs;
  std::vector<int> dtmf;
  bool rtcp_present[3] = {};
  rtcp_stats_t rtcp[3] = {};
  std::vector<media_stats_report> stats;
  // Video-mail calls to the media session and the tunnel, one text each.
  std::vector<std::string> messages;
  bool tunnel_up = false;
  int64_t playout_ts = -1;  // -1: none known
  int32_t video_ahead_ms = 0;
};
extern media_test_world media_world;
