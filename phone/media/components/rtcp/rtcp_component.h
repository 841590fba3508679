#pragma once
// The "RTCP" thread of a call: sender and receiver reports for audio, video
// and screen content on the RTP ports plus one, statistics from the packets
// the Audio and Video components send and receive, sender reports to lip
// sync, and the video RTCP that travels between the network and the video
// engine.

#include <cstddef>
#include <cstdint>

#include "phone/common/model/model_types.h"

struct lipsync_t;

enum : uint32_t {
  RTCP_SOURCE_AUDIO = 0,
  RTCP_SOURCE_VIDEO = 1,
  RTCP_SOURCE_PC = 2,
};

struct rtcp_stats_t {
  bool rx_valid;
  int64_t rx_opened_time;
  media_stream_t rx_stream;
  uint32_t rx_ssrc;
  int32_t rx_clock_rate;
  uint32_t rx_packets;
  uint32_t rx_octets;
  uint32_t rx_jitter_ms;
  int32_t rx_cumulative_lost;
  float rx_fraction_lost;  // percent
  bool sr_valid;
  uint32_t sr_ssrc, sr_rtp_timestamp, sr_ntp_seconds, sr_ntp_fraction, sr_packets, sr_octets;
  bool tx_valid;
  media_stream_t tx_stream;
  uint32_t tx_ssrc;
  int32_t tx_clock_rate;
  uint32_t tx_packets;
  uint32_t tx_octets;
  uint32_t tx_jitter_ms;
  uint32_t tx_rtp_timestamp, tx_ntp_seconds, tx_ntp_fraction;
  bool remote_valid;
  uint32_t remote_ssrc;
  int32_t remote_cumulative_lost;
  uint32_t remote_jitter_ms;
  float remote_fraction_lost;  // percent
  int64_t round_trip_ms;       // -1 without a last-SR value
};

const char *rtcp_source_to_string(uint32_t source);

bool rtcp_init(lipsync_t *lipsync, const char *cname);
bool rtcp_add(uint32_t source, const media_stream_t *stream, uint32_t ssrc, int32_t clock_rate);
void rtcp_remove(uint32_t source, const media_stream_t *stream);
void rtcp_update_sent(uint32_t source, uint32_t rtp_timestamp, int64_t send_time, uint32_t payload_bytes);
void rtcp_update_received(uint32_t source, uint32_t ssrc, uint16_t sequence_number, uint32_t rtp_timestamp,
                          uint32_t payload_bytes);
void rtcp_forward_video_rtcp(uint32_t source, const uint8_t *data, size_t size);
bool rtcp_might_have_stats(uint32_t source);
bool rtcp_get_stats(uint32_t source, rtcp_stats_t *stats);
