#pragma once
// Lip sync: which received video frame belongs on screen while the received
// audio now playing is heard. Prefers the far end's sender reports and falls
// back to arrival times when they are missing, stale, inconsistent or give
// an unreasonable offset. One object per media session; every operation
// takes its lock, and the target callback runs under it.

#include <cstdint>

#include "base/qzc/time/qz_time.h"
#include "base/rtcp/rtcp.h"
#include "base/rtp/rtp.h"

struct lipsync_t;

// The RTP time stamp (video clock) of the frame that should be on screen.
typedef void (*lipsync_target_callback)(uint32_t target, void *user_data);

enum : int32_t {
  LIPSYNC_SOURCE_NULL = 0,
  LIPSYNC_SOURCE_RX_RTP = 1,
  LIPSYNC_SOURCE_RTCP = 2,
};

lipsync_t *lipsync_create();
void lipsync_destroy(lipsync_t *ls);
void lipsync_audio_configure(lipsync_t *ls, int32_t rtp_clock_rate);
void lipsync_video_configure(lipsync_t *ls, int32_t rtp_clock_rate, qz_dur processing_delay,
                             lipsync_target_callback callback, void *user_data);
void lipsync_audio_reset(lipsync_t *ls);
void lipsync_video_reset(lipsync_t *ls);
void lipsync_audio_received(lipsync_t *ls, const rtp_header_t *header, qz_time arrival_time);
void lipsync_video_received(lipsync_t *ls, const rtp_header_t *header, qz_time arrival_time);
void lipsync_audio_playing(lipsync_t *ls, uint16_t seq, uint32_t rtp_timestamp, qz_time play_time);
void lipsync_audio_rtcp(lipsync_t *ls, const rtcp_sr_t *sr);
void lipsync_video_rtcp(lipsync_t *ls, const rtcp_sr_t *sr);
bool lipsync_audio_latency_required(lipsync_t *ls, bool *rtcp_source, qz_dur *latency);
void lipsync_set_synchronisation_offset(lipsync_t *ls, qz_dur offset);

// For tests and the state report: the last target, its source and the
// current clock estimates.
struct lipsync_status_t {
  uint32_t target;
  int32_t source;
  int32_t audio_clock_estimate;  // 0 without an audio report
  int32_t video_clock_estimate;
  bool offset_alarm;
  int64_t behind_ms;
};
void lipsync_get_status(lipsync_t *ls, lipsync_status_t *status);
