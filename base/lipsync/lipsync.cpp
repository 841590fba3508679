// Lip sync: the video target from sender reports or arrival times.
#include "base/lipsync/lipsync.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"

namespace {

// Turns packet arrivals, audio playout times and sender reports into the video RTP timestamp that
// matches the audio being heard. The public functions record their input in one lipsync_t under
// its lock, and the helpers in the unnamed namespaces rely on that lock being held. Some inputs
// then lead to callback_with_video_target, which picks a source, computes the target, stores it
// and hands it to the callback. No target exists until audio arrival, video arrival and audio
// playout have all been recorded since the last reset. A stream must be configured before its
// packets are fed in.
constexpr int64_t STALE_MS = 61000;
// Bound on how far "local arrival time less NTP time" may differ, both between the two streams and
// between successive reports of one stream.
constexpr int64_t NTP_SKEW_MS = 1500;

// The newest sender report of one stream. rtp_clock_rate starts as the configured rate and is then
// refined by estimate_clock; time is the local clock when the report was handled.
struct lipsync_rtcp {
  bool valid;
  int32_t rtp_clock_rate;
  rtcp_sr_t sr;
  qz_time time;
};

// Indexes both LIMITER_SECONDS and lipsync_t::limiters, so the order here must match that table.
// LIMITERS has to stay last because it serves as the count.
enum limiter {
  IGNORED_VIDEO,
  NO_RTCP_SINCE_RESET,
  NO_RTCP_FOR,
  INVALID_NTP,
  STILL_OFFSET,
  SHIFTING,
  SILENCE_ON,
  SILENCE_OFF,
  LIMITERS
};
// Interval of each limiter in seconds, in enum order. An enumerator added without an entry here
// would silently get 0.
constexpr int LIMITER_SECONDS[LIMITERS] = {2, 5, 5, 5, 10, 5, 5, 5};

}  // namespace

// Must remain plain data: lipsync_create zeroes it with memset, and the resets do the same to
// single members. An all-zero state therefore has to mean "nothing known"; ignored_timestamp is
// the exception and is set to -1 afterwards.
struct lipsync_t {
  os_lock lock;
  struct {
    bool valid;
    int32_t rtp_clock_rate;
  } audio_config;
  struct {
    bool valid;
    int32_t rtp_clock_rate;
    qz_dur processing_delay;
    lipsync_target_callback callback;
    void *user_data;
  } video_config;
  struct {
    bool valid;
    qz_time first_time, last_time;
    uint32_t last_timestamp;
  } audio_rx;
  struct {
    bool valid;
    qz_time first_time;
    uint32_t last_timestamp;
    // Arrival of the packet that brought last_timestamp. Further packets of the same frame leave
    // it alone.
    qz_time last_time;
    // Timestamp of the first frame, whose packets are skipped; -1 while none has been seen. The
    // 64-bit type keeps -1 distinct from every 32-bit timestamp.
    int64_t ignored_timestamp;
    int32_t ignored_packets;
  } video_rx;
  // The audio packet last reported as playing, and the instant it is heard, which may lie in the
  // future.
  struct {
    bool valid;
    uint16_t seq;
    uint32_t timestamp;
    qz_time time;
  } audio_playout;
  // Last computed target with the synchronisation offset already applied; 0 while source is
  // LIPSYNC_SOURCE_NULL.
  uint32_t target;
  int32_t source;
  // When target was computed. It paces recomputation and is the instant to which
  // lipsync_audio_latency_required extrapolates the video.
  qz_time target_time;
  bool behind_valid;
  // Smoothed audio delay less video latency under the report-based target; meaningful only while
  // behind_valid is set.
  int64_t behind_ms;
  bool offset_alarm;
  // silence means the playing sequence number has stood still for more than 100 ms; seq_seen means
  // seq_change_time holds a real time.
  bool silence, seq_seen;
  qz_time seq_change_time;
  lipsync_rtcp audio_rtcp, video_rtcp;
  qz_dur offset;
  // These affect only the wording of the configuration log and survive resets.
  bool audio_configured_once, video_configured_once;
  debug_ratelimit limiters[LIMITERS];
};

namespace {

int64_t ms_of(qz_dur d) { return qz_dur_to_ms(d); }

// NTP time in whole milliseconds. The fraction counts units of 2^-32 s, about 232831e-15 s, so the
// product is scaled by 1e12 with half of that added to round: a fraction of 2^31 gives 500. The
// largest fractions round to 1000, which simply carries into the next second.
int64_t ntp_ms(const rtcp_sr_t *sr) {
  return static_cast<int64_t>(sr->ntp_seconds) * 1000 +
         static_cast<int64_t>((uint64_t{sr->ntp_fraction} * 232831 + 500000000000ull) / 1000000000000ull);
}

const char *source_name(int32_t source) {
  return source == LIPSYNC_SOURCE_RTCP ? "RTCP" : source == LIPSYNC_SOURCE_RX_RTP ? "RX RTP" : "NULL";
}

// The rate estimated from reports replaces the configured one once a report is stored. Callers
// divide by the result, which is why configuration asserts a positive rate.
int32_t audio_clock(const lipsync_t *ls) {
  return ls->audio_rtcp.valid ? ls->audio_rtcp.rtp_clock_rate : ls->audio_config.rtp_clock_rate;
}
int32_t video_clock(const lipsync_t *ls) {
  return ls->video_rtcp.valid ? ls->video_rtcp.rtp_clock_rate : ls->video_config.rtp_clock_rate;
}

// Ticks of `rate` as a duration.
qz_dur ticks_to_dur(int64_t ticks, int32_t rate) { return qz_dur_from_us(ticks * 1000000 / rate); }

// Target, source and smoothed offset depend on both streams, so either reset drops them, while the
// other stream's arrivals and report are kept. Clearing source together with the report also means
// that a later source change is never measured against a report that is gone. Configuration and
// synchronisation offset stay.
void reset_audio(lipsync_t *ls) {
  memset(&ls->audio_rx, 0, sizeof ls->audio_rx);
  memset(&ls->audio_playout, 0, sizeof ls->audio_playout);
  ls->target = 0;
  ls->source = LIPSYNC_SOURCE_NULL;
  ls->behind_valid = false;
  ls->behind_ms = 0;
  ls->offset_alarm = false;
  memset(&ls->audio_rtcp, 0, sizeof ls->audio_rtcp);
  ls->silence = ls->seq_seen = false;
  ls->seq_change_time = 0;
}

void reset_video(lipsync_t *ls) {
  memset(&ls->video_rx, 0, sizeof ls->video_rx);
  ls->video_rx.ignored_timestamp = -1;
  ls->target = 0;
  ls->source = LIPSYNC_SOURCE_NULL;
  ls->behind_valid = false;
  ls->behind_ms = 0;
  ls->offset_alarm = false;
  memset(&ls->video_rtcp, 0, sizeof ls->video_rtcp);
  // seq_seen and seq_change_time are kept, so a later video packet can set this again if the audio
  // is still standing still.
  ls->silence = false;
}

// Time until the newest received audio is heard. If it is 1600 ticks ahead of the playing packet
// at 8000 Hz and that packet is due in 10 ms, the result is 200 + 10 = 210 ms. The signed cast
// keeps the difference right when the timestamp wraps.
qz_dur audio_playout_delay(const lipsync_t *ls, qz_time now) {
  int32_t ahead = static_cast<int32_t>(ls->audio_rx.last_timestamp - ls->audio_playout.timestamp);
  return ticks_to_dur(ahead, audio_clock(ls)) + ls->audio_playout.time - now;
}

// How long the newest received video waits before the target shows it:
// the target lies that far behind the video now arriving. Counted this
// way round, audio and video that travel together wait alike, so
// "video behind" (audio delay less this) is 0 in a clean call and the
// latency floor built on it does not feed on the delay it sets.
qz_dur delay_from_video_rx_to_target(const lipsync_t *ls, uint32_t target, qz_time at) {
  int32_t clock = video_clock(ls);
  // Advances the newest video timestamp to the instant asked about. At 90000 Hz, a frame that
  // arrived 20 ms earlier moves on by 1800 ticks; a target 18000 ticks below that then gives 200
  // ms.
  uint32_t extrapolated =
      ls->video_rx.last_timestamp + static_cast<uint32_t>(ms_of(at - ls->video_rx.last_time) * clock / 1000);
  return ticks_to_dur(static_cast<int32_t>(extrapolated - target), clock);
}

// Moves the two reports to a common NTP instant, where a and v are the audio and video timestamps
// of the same moment. It then finds how long until audio a is heard and steps v back by that time.
// If a is 1600 ticks past an 8000 Hz packet playing right now, that is 200 ms, so at 90000 Hz the
// target is v - 18000.
uint32_t target_from_reports(const lipsync_t *ls, qz_time now) {
  int32_t ac = audio_clock(ls), vc = video_clock(ls);
  uint32_t a = ls->audio_rtcp.sr.rtp_timestamp, v = ls->video_rtcp.sr.rtp_timestamp;
  int64_t ta = ntp_ms(&ls->audio_rtcp.sr), tv = ntp_ms(&ls->video_rtcp.sr);
  // Both reports at the later of their two instants.
  if (ta < tv)
    a += static_cast<uint32_t>(static_cast<int64_t>(ac) * (tv - ta) / 1000);
  else
    v += static_cast<uint32_t>(static_cast<int64_t>(vc) * (ta - tv) / 1000);
  // Negative when a has already been heard; the subtraction below then moves the target past v.
  int64_t ms = ms_of(ls->audio_playout.time - now) +
               static_cast<int64_t>(static_cast<int32_t>(a - ls->audio_playout.timestamp)) * 1000 / ac;
  return v - static_cast<uint32_t>(static_cast<int64_t>(vc) * ms / 1000);
}

// Treats audio and video that arrive together as belonging together. If the newest audio came 10
// ms after the newest video, with no processing delay and 200 ms of audio playout delay, the 90000
// Hz target is the last video timestamp + 900 - 18000. A positive processing delay moves the
// target forward.
uint32_t target_from_arrival(const lipsync_t *ls, qz_time now) {
  int64_t vc = video_clock(ls);
  int64_t ms = ms_of(ls->audio_rx.last_time - ls->video_rx.last_time) + ms_of(ls->video_config.processing_delay);
  return ls->video_rx.last_timestamp + static_cast<uint32_t>(vc * ms / 1000) -
         static_cast<uint32_t>(vc * ms_of(audio_playout_delay(ls, now)) / 1000);
}

uint32_t calculate_video_target(const lipsync_t *ls, int32_t source, qz_time now) {
  if (source == LIPSYNC_SOURCE_RTCP) return target_from_reports(ls, now);
  if (source == LIPSYNC_SOURCE_RX_RTP) return target_from_arrival(ls, now);
  return 0;
}

// Whether the report-based target gives a reasonable offset; false keeps
// arrival times.
bool offset_reasonable(lipsync_t *ls, qz_time now) {
  // Without recent audio arrivals the playout delay is not measured; average and alarm keep their
  // values and the reports are accepted.
  if (ms_of(now - ls->audio_rx.last_time) >= 101) return true;
  // Computed from the reports even while arrival times are in use, so the average keeps following
  // them and the alarm can clear. The synchronisation offset is not part of this target, so an
  // intentional shift does not trigger the alarm.
  uint32_t target = target_from_reports(ls, now);
  int64_t audio_delay = ms_of(audio_playout_delay(ls, now));
  int64_t video_latency = ms_of(delay_from_video_rx_to_target(ls, target, now));
  int64_t behind = audio_delay - video_latency;
  // The first sample is taken whole and can raise the alarm at once. Later ones weigh 5%: an
  // average of 0 and a sample of 100 give 5, so one odd measurement hardly matters.
  if (!ls->behind_valid) {
    ls->behind_ms = behind;
    ls->behind_valid = true;
  } else {
    ls->behind_ms =
        static_cast<int64_t>(0.95 * static_cast<double>(ls->behind_ms) + 0.05 * static_cast<double>(behind));
  }
  // The alarm rises outside -500..300 ms but clears only within -450..250 ms, which stops the
  // source from flapping near a limit. An average of 320 raises it, 280 keeps it and 250 clears
  // it.
  if (!ls->offset_alarm) {
    if (ls->behind_ms < -500 || ls->behind_ms > 300) {
      ls->offset_alarm = true;
      QZ_WARN(DEBUG_LIPSYNC,
              "Video unreasonably offset from audio (video_behind=%lldms, audio_delay=%lldms, video_latency=%lldms)",
              static_cast<long long>(ls->behind_ms), static_cast<long long>(audio_delay),
              static_cast<long long>(video_latency));
    }
  } else if (ls->behind_ms >= -450 && ls->behind_ms <= 250) {
    ls->offset_alarm = false;
  } else {
    QZ_LOG_RATELIMIT(&ls->limiters[STILL_OFFSET], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                     "Video still unreasonably offset from audio "
                     "(video_behind=%lldms, audio_delay=%lldms, video_latency=%lldms)",
                     static_cast<long long>(ls->behind_ms), static_cast<long long>(audio_delay),
                     static_cast<long long>(video_latency));
  }
  return !ls->offset_alarm;
}

// Checks run from cheap to costly, and offset_reasonable comes last because it updates the average
// and needs two plausible reports. It expects arrivals and playout to be valid, which
// callback_with_video_target has checked.
bool reports_usable(lipsync_t *ls, qz_time now) {
  if (!ls->audio_rtcp.valid) {
    // A missing report is normal early on, so the warning waits until the stream has been arriving
    // for STALE_MS.
    if (ms_of(now - ls->audio_rx.first_time) >= STALE_MS)
      QZ_LOG_RATELIMIT(&ls->limiters[NO_RTCP_SINCE_RESET], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                       "No audio RTCP received since last reset");
    return false;
  }
  if (!ls->video_rtcp.valid) {
    if (ms_of(now - ls->video_rx.first_time) >= STALE_MS)
      QZ_LOG_RATELIMIT(&ls->limiters[NO_RTCP_SINCE_RESET], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                       "No video RTCP received since last reset");
    return false;
  }
  int64_t audio_age = ms_of(now - ls->audio_rtcp.time), video_age = ms_of(now - ls->video_rtcp.time);
  if (audio_age >= STALE_MS) {
    QZ_LOG_RATELIMIT(&ls->limiters[NO_RTCP_FOR], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                     "No audio RTCP received for %llds", static_cast<long long>(audio_age / 1000));
    return false;
  }
  if (video_age >= STALE_MS) {
    QZ_LOG_RATELIMIT(&ls->limiters[NO_RTCP_FOR], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                     "No video RTCP received for %llds", static_cast<long long>(video_age / 1000));
    return false;
  }
  // The local clock and the sender's NTP clock need not agree, so neither delta means much alone.
  // For reports on one NTP clock that offset cancels in the difference: deltas of 5000 and 6600 ms
  // give a skew of -1600, and the reports are rejected.
  int64_t audio_delta = ms_of(ls->audio_rtcp.time) - ntp_ms(&ls->audio_rtcp.sr);
  int64_t video_delta = ms_of(ls->video_rtcp.time) - ntp_ms(&ls->video_rtcp.sr);
  int64_t skew = audio_delta - video_delta;
  if (skew >= NTP_SKEW_MS || skew <= -NTP_SKEW_MS) {
    QZ_LOG_RATELIMIT(&ls->limiters[INVALID_NTP], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                     "Invalid RTCP SR NTP timestamps (audio_delta=%llds, video_delta=%llds)",
                     static_cast<long long>(audio_delta / 1000), static_cast<long long>(video_delta / 1000));
    return false;
  }
  return offset_reasonable(ls, now);
}

// Needs the lock. If an input is missing, the target is cleared without calling the callback, and
// target_time stays as it was.
void callback_with_video_target(lipsync_t *ls) {
  qz_time now = time_internal_clock();
  if (!ls->audio_rx.valid || !ls->video_rx.valid || !ls->audio_playout.valid) {
    QZ_DEBUG(DEBUG_LIPSYNC,
             "Cannot provide video target from this state (audio_rx=%i, video_rx=%i, audio_playout=%i)",
             ls->audio_rx.valid, ls->video_rx.valid, ls->audio_playout.valid);
    ls->source = LIPSYNC_SOURCE_NULL;
    ls->target = 0;
    return;
  }
  int32_t source = reports_usable(ls, now) ? LIPSYNC_SOURCE_RTCP : LIPSYNC_SOURCE_RX_RTP;
  uint32_t target = calculate_video_target(ls, source, now);
  if (ls->source != LIPSYNC_SOURCE_NULL && ls->source != source) {
    // Recomputes the old source's target at the same instant, so the logged jump shows the
    // difference between the methods and not the time passed since the last target.
    uint32_t other = calculate_video_target(ls, ls->source, now);
    int64_t jump = static_cast<int64_t>(static_cast<int32_t>(target - other)) * 1000 / video_clock(ls);
    QZ_INFO(DEBUG_LIPSYNC, "Lipsync source has changed from %s to %s (video target jumped by %lldms)",
            source_name(ls->source), source_name(source), static_cast<long long>(jump));
  }
  if (ls->offset != 0) {
    // A positive offset selects an older frame, so video is shown later: 100 ms at 90000 Hz takes
    // off 9000 ticks.
    uint32_t shifted = target - static_cast<uint32_t>(ms_of(ls->offset) * video_clock(ls) / 1000);
    QZ_LOG_RATELIMIT(&ls->limiters[SHIFTING], DEBUG_LIPSYNC, DEBUG_LEVEL_INFO,
                     "Intentionally shifting lipsync by %lldms (%u -> %u)", static_cast<long long>(ms_of(ls->offset)),
                     target, shifted);
    target = shifted;
  }
  ls->target = target;
  ls->source = source;
  ls->target_time = now;
  QZ_DEBUG(DEBUG_LIPSYNC, "[Video Playout] Ts=%10.10u ", target);
  // Called last, once target, source and target_time are consistent.
  if (ls->video_config.callback) ls->video_config.callback(target, ls->video_config.user_data);
}

// Measures the sender's real clock rate as RTP ticks per NTP millisecond between the stored report
// and the new one. It must run before the stored report is overwritten. Where it returns early the
// old rate stays in force.
void estimate_clock(lipsync_rtcp *r, const rtcp_sr_t *sr, qz_time now, const char *which) {
  int64_t ms_diff = ntp_ms(sr) - ntp_ms(&r->sr);
  if (ms_diff < 0) {
    QZ_WARN(DEBUG_LIPSYNC, "Time has gone backwards in %s RTCP sender reports (ms_diff=%lld)", which,
            static_cast<long long>(ms_diff));
    return;
  }
  // Over a short interval the millisecond rounding weighs too much: 1 ms in 500 is already 0.2%.
  // This is no error, so nothing is logged.
  if (ms_diff < 500) return;
  if (ms_diff > 60000) {
    QZ_WARN(DEBUG_LIPSYNC, "Difference in NTP ts of %s RTCP sender reports too large (ms_diff=%lld)", which,
            static_cast<long long>(ms_diff));
    return;
  }
  // If the delta changed by NTP_SKEW_MS or more, the NTP clock was stepped or a report was badly
  // delayed, so the interval is not used.
  int64_t prev_delta = ms_of(r->time) - ntp_ms(&r->sr);
  int64_t cur_delta = ms_of(now) - ntp_ms(sr);
  if (prev_delta - cur_delta >= NTP_SKEW_MS || cur_delta - prev_delta >= NTP_SKEW_MS) {
    QZ_WARN(DEBUG_LIPSYNC, "Invalid %s RTCP NTP timestamps (prev_delta=%llds, cur_delta=%llds)", which,
            static_cast<long long>(prev_delta / 1000), static_cast<long long>(cur_delta / 1000));
    return;
  }
  // With at most 60 s between reports, plausible rates stay far below 2^31 ticks, so the sign
  // reliably separates forward from backward, even across a wrap.
  int32_t ts_diff = static_cast<int32_t>(sr->rtp_timestamp - r->sr.rtp_timestamp);
  if (ts_diff == 0) {
    QZ_WARN(DEBUG_LIPSYNC, "Timestamps are unchanged between %s RTCP sender reports", which);
    return;
  }
  if (ts_diff < 0) {
    QZ_WARN(DEBUG_LIPSYNC, "Timestamps have gone backwards between %s RTCP sender reports", which);
    return;
  }
  int64_t observed = static_cast<int64_t>(ts_diff) * 1000 / ms_diff;
  if (observed < 7800 || observed > 110700) {
    QZ_WARN(DEBUG_LIPSYNC, "Invalid observed RTP clock rate %i", static_cast<int>(observed));
    return;
  }
  int64_t current = r->rtp_clock_rate;
  // Within 0.5% the difference counts as drift or jitter, and a quarter of it is applied: 90000
  // with 90100 observed becomes (90100 + 270000) / 4 = 90025. A larger difference means the
  // assumed rate is wrong, and the observed one is adopted at once.
  if (observed * 1000 >= current * 995 && observed * 1000 <= current * 1005) {
    int32_t adjusted = static_cast<int32_t>((observed + 3 * current) / 4);
    if (adjusted != current)
      QZ_INFO(DEBUG_LIPSYNC, "Adjusting %s RTP clock rate to %i (observed=%i, current=%i)", which, adjusted,
              static_cast<int>(observed), static_cast<int>(current));
    r->rtp_clock_rate = adjusted;
  } else {
    QZ_WARN(DEBUG_LIPSYNC,
            "Observed %s RTP clock rate is very different to current value "
            "(ts_diff=%lli, ms_diff=%lld, observed=%i, current=%i)",
            which, static_cast<long long>(ts_diff), static_cast<long long>(ms_diff), static_cast<int>(observed),
            static_cast<int>(current));
    r->rtp_clock_rate = static_cast<int32_t>(observed);
  }
}

// The first report only sets the starting rate, since an estimate needs two. The report is stored
// even if estimate_clock rejected the interval, so the next comparison starts from it.
void sender_report(lipsync_t *ls, lipsync_rtcp *mine, const lipsync_rtcp *other, int32_t configured,
                   const rtcp_sr_t *sr, const char *which) {
  qz_time now = time_internal_clock();
  bool was_valid = mine->valid;
  if (mine->valid) {
    estimate_clock(mine, sr, now, which);
  } else {
    mine->valid = true;
    mine->rtp_clock_rate = configured;
  }
  mine->sr = *sr;
  mine->time = now;
  // The first moment at which both streams have a report, so the target can move to them without
  // waiting for the next playout.
  if (!was_valid && other->valid) callback_with_video_target(ls);
}

}  // namespace

lipsync_t *lipsync_create() {
  auto *ls = static_cast<lipsync_t *>(small_alloc(sizeof(lipsync_t)));
  if (!ls) return nullptr;
  memset(static_cast<void *>(ls), 0, sizeof *ls);
  os_lock_init(&ls->lock);
  for (int i = 0; i < LIMITERS; i++) debug_ratelimit_init(&ls->limiters[i], qz_dur_from_secs(LIMITER_SECONDS[i]));
  ls->video_rx.ignored_timestamp = -1;
  return ls;
}

// Accepts null. It takes no lock, so no other call on ls may be running or follow.
void lipsync_destroy(lipsync_t *ls) {
  if (!ls) return;
  small_free(ls);
}

void lipsync_audio_configure(lipsync_t *ls, int32_t rtp_clock_rate) {
  QZ_ASSERT(rtp_clock_rate > 0, "Audio RTP clock rate is positive");
  os_lock_obtain(&ls->lock);
  QZ_INFO(DEBUG_LIPSYNC, "%sonfiguring audio with RTP clock of %ihz", ls->audio_configured_once ? "Re-c" : "C",
          static_cast<int>(rtp_clock_rate));
  ls->audio_configured_once = true;
  ls->audio_config.valid = true;
  ls->audio_config.rtp_clock_rate = rtp_clock_rate;
  QZ_INFO(DEBUG_LIPSYNC, "Resetting audio synchronisation state");
  reset_audio(ls);
  os_lock_release(&ls->lock);
}

void lipsync_video_configure(lipsync_t *ls, int32_t rtp_clock_rate, qz_dur processing_delay,
                             lipsync_target_callback callback, void *user_data) {
  QZ_ASSERT(rtp_clock_rate > 0, "Video RTP clock rate is positive");
  os_lock_obtain(&ls->lock);
  QZ_INFO(DEBUG_LIPSYNC, "%sonfiguring video with RTP clock of %ihz", ls->video_configured_once ? "Re-c" : "C",
          static_cast<int>(rtp_clock_rate));
  ls->video_configured_once = true;
  ls->video_config.valid = true;
  ls->video_config.rtp_clock_rate = rtp_clock_rate;
  ls->video_config.processing_delay = processing_delay;
  ls->video_config.callback = callback;
  ls->video_config.user_data = user_data;
  QZ_INFO(DEBUG_LIPSYNC, "Resetting video synchronisation state");
  reset_video(ls);
  os_lock_release(&ls->lock);
}

void lipsync_audio_reset(lipsync_t *ls) {
  os_lock_obtain(&ls->lock);
  QZ_INFO(DEBUG_LIPSYNC, "Resetting audio synchronisation state");
  reset_audio(ls);
  os_lock_release(&ls->lock);
}

void lipsync_video_reset(lipsync_t *ls) {
  os_lock_obtain(&ls->lock);
  QZ_INFO(DEBUG_LIPSYNC, "Resetting video synchronisation state");
  reset_video(ls);
  os_lock_release(&ls->lock);
}

void lipsync_audio_received(lipsync_t *ls, const rtp_header_t *header, qz_time arrival_time) {
  os_lock_obtain(&ls->lock);
  QZ_ASSERT(ls->audio_config.valid, "Audio is configured");
  bool first = !ls->audio_rx.valid;
  if (first) {
    QZ_INFO(DEBUG_LIPSYNC, "First audio packet received %lldms ago (Ts=%u)",
            static_cast<long long>(ms_of(time_internal_clock() - arrival_time)), header->timestamp);
    ls->audio_rx.valid = true;
    ls->audio_rx.first_time = arrival_time;
  }
  ls->audio_rx.last_timestamp = header->timestamp;
  ls->audio_rx.last_time = arrival_time;
  // Later audio packets only update the state; recurring targets are driven by
  // lipsync_audio_playing.
  if (first) callback_with_video_target(ls);
  os_lock_release(&ls->lock);
}

void lipsync_video_received(lipsync_t *ls, const rtp_header_t *header, qz_time arrival_time) {
  os_lock_obtain(&ls->lock);
  QZ_ASSERT(ls->video_config.valid, "Video is configured");
  bool became_valid = false;
  if (ls->video_rx.ignored_timestamp == -1) {
    QZ_INFO(DEBUG_LIPSYNC, "Ignoring first video frame (Ts=%u)", header->timestamp);
    ls->video_rx.ignored_timestamp = header->timestamp;
  }
  if (!ls->video_rx.valid) {
    // Packets of the first frame are dropped until another timestamp appears. With timestamps
    // 3000, 3000, 6000, two packets are ignored and 6000 starts the stream. A sender whose
    // timestamp never changes stays here and causes the warning.
    if (static_cast<int64_t>(header->timestamp) == ls->video_rx.ignored_timestamp) {
      if (++ls->video_rx.ignored_packets > 50)
        QZ_LOG_RATELIMIT(&ls->limiters[IGNORED_VIDEO], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                         "Ignored %u incoming video packets - invalid timestamping?",
                         static_cast<unsigned>(ls->video_rx.ignored_packets));
      os_lock_release(&ls->lock);
      return;
    }
    QZ_INFO(DEBUG_LIPSYNC, "First video frame received %lldms ago (Ts=%u, ignored=%d)",
            static_cast<long long>(ms_of(time_internal_clock() - arrival_time)), header->timestamp,
            static_cast<int>(ls->video_rx.ignored_packets));
    ls->video_rx.valid = true;
    ls->video_rx.first_time = arrival_time;
    ls->video_rx.last_timestamp = header->timestamp;
    ls->video_rx.last_time = arrival_time;
    became_valid = true;
  }
  // A frame may span several packets; its time is that of the first one received, so the rest must
  // not move last_time.
  if (header->timestamp != ls->video_rx.last_timestamp) {
    ls->video_rx.last_timestamp = header->timestamp;
    ls->video_rx.last_time = arrival_time;
  }
  // Tested on video arrival so that a pause is noticed even if lipsync_audio_playing is not being
  // called.
  if (ls->seq_seen && !ls->silence && ms_of(time_internal_clock() - ls->seq_change_time) > 100) {
    ls->silence = true;
    QZ_LOG_RATELIMIT(&ls->limiters[SILENCE_ON], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING, "Silence suppression activated");
  }
  if (became_valid) callback_with_video_target(ls);
  os_lock_release(&ls->lock);
}

void lipsync_audio_playing(lipsync_t *ls, uint16_t seq, uint32_t rtp_timestamp, qz_time play_time) {
  os_lock_obtain(&ls->lock);
  QZ_ASSERT(ls->audio_config.valid, "Audio is configured");
  qz_time now = time_internal_clock();
  if (ls->audio_playout.valid) {
    // Unsigned 16-bit arithmetic makes 65535 to 0 a step of 1. Repeats and steps up to 2 pass; a
    // larger jump, or a step back by one (65535), resets the audio. No target is then produced
    // until audio is received again.
    uint16_t step = static_cast<uint16_t>(seq - ls->audio_playout.seq);
    if (step > 2) {
      QZ_WARN(DEBUG_LIPSYNC, "Sequence numbers jumped from %5.5u to %5.5u", ls->audio_playout.seq, seq);
      reset_audio(ls);
    }
  }
  // A changed sequence number ends the silence. This has to precede the playout update below,
  // which is skipped while silence is set.
  if (!ls->seq_seen || seq != ls->audio_playout.seq) {
    if (ls->silence)
      QZ_LOG_RATELIMIT(&ls->limiters[SILENCE_OFF], DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                       "Silence suppression deactivated (last_seqno_change=%lldms ago, rtp_ts jump=%lld)",
                       static_cast<long long>(ms_of(now - ls->seq_change_time)),
                       static_cast<long long>(static_cast<int32_t>(rtp_timestamp - ls->audio_playout.timestamp)));
    ls->silence = false;
    ls->seq_seen = true;
    ls->seq_change_time = now;
  }
  // Must be taken before audio_playout is overwritten, or it would be true for new packets as
  // well.
  bool same_timestamp = ls->audio_playout.valid && rtp_timestamp == ls->audio_playout.timestamp;
  bool first = !ls->audio_playout.valid;
  if (first) {
    QZ_INFO(DEBUG_LIPSYNC, "First audio packet will be played in %lldms (rtp_ts=%u)",
            static_cast<long long>(ms_of(play_time - now)), rtp_timestamp);
    ls->audio_playout.valid = true;
  }
  // An equal timestamp refreshes the play time, while an older one is ignored. During silence the
  // last pair stays, and delays are reckoned on from it as the clock advances.
  if (!ls->silence && (first || static_cast<int32_t>(rtp_timestamp - ls->audio_playout.timestamp) >= 0)) {
    ls->audio_playout.seq = seq;
    ls->audio_playout.timestamp = rtp_timestamp;
    ls->audio_playout.time = play_time;
  }
  // A repeated timestamp recomputes the target at once; otherwise 100 ms must have passed, so with
  // new packets 20 ms apart it happens on every fifth call.
  if (same_timestamp || ms_of(now - ls->target_time) >= 100) callback_with_video_target(ls);
  os_lock_release(&ls->lock);
}

void lipsync_audio_rtcp(lipsync_t *ls, const rtcp_sr_t *sr) {
  os_lock_obtain(&ls->lock);
  QZ_DEBUG(DEBUG_LIPSYNC, "[Audio RTCP SR] Ts=%10.10u @ %lld", sr->rtp_timestamp, static_cast<long long>(ntp_ms(sr)));
  // Without configuration there is no rate from which the estimate could start.
  if (!ls->audio_config.valid)
    QZ_INFO(DEBUG_LIPSYNC, "Ignoring Audio RTCP SR (not configured)");
  else
    sender_report(ls, &ls->audio_rtcp, &ls->video_rtcp, ls->audio_config.rtp_clock_rate, sr, "audio");
  os_lock_release(&ls->lock);
}

void lipsync_video_rtcp(lipsync_t *ls, const rtcp_sr_t *sr) {
  os_lock_obtain(&ls->lock);
  QZ_DEBUG(DEBUG_LIPSYNC, "[Video RTCP SR] Ts=%10.10u @ %lld", sr->rtp_timestamp, static_cast<long long>(ntp_ms(sr)));
  if (!ls->video_config.valid)
    QZ_INFO(DEBUG_LIPSYNC, "Ignoring Video RTCP SR (not configured)");
  else
    sender_report(ls, &ls->video_rtcp, &ls->audio_rtcp, ls->video_config.rtp_clock_rate, sr, "video");
  os_lock_release(&ls->lock);
}

// Returns false and leaves the outputs untouched until both streams are configured and have data.
// Either pointer may be null. The latency is the audio delay less the wait of the video, so it is
// positive when audio is played later than the video target implies.
bool lipsync_audio_latency_required(lipsync_t *ls, bool *rtcp_source, qz_dur *latency) {
  os_lock_obtain(&ls->lock);
  bool ok = ls->audio_config.valid && ls->video_config.valid && ls->audio_rx.valid && ls->video_rx.valid &&
            ls->audio_playout.valid;
  if (ok) {
    qz_time now = time_internal_clock();
    if (rtcp_source) *rtcp_source = ls->source == LIPSYNC_SOURCE_RTCP;
    // The target names the frame due when it was computed, up to 100 ms
    // ago; the video is extrapolated to that instant, not to now, or the
    // answer would sag by the target's age between computations.
    qz_time at = ls->source == LIPSYNC_SOURCE_NULL ? now : ls->target_time;
    if (latency) *latency = audio_playout_delay(ls, now) - delay_from_video_rx_to_target(ls, ls->target, at);
  }
  os_lock_release(&ls->lock);
  return ok;
}

void lipsync_set_synchronisation_offset(lipsync_t *ls, qz_dur offset) {
  os_lock_obtain(&ls->lock);
  QZ_INFO(DEBUG_LIPSYNC, "Synchronisation offset set to %lldms", static_cast<long long>(ms_of(offset)));
  // Takes effect with the next computed target; the stored one is not shifted.
  ls->offset = offset;
  os_lock_release(&ls->lock);
}

// Copies the fields under one lock, so target, source and alarm belong to the same state.
void lipsync_get_status(lipsync_t *ls, lipsync_status_t *status) {
  os_lock_obtain(&ls->lock);
  status->target = ls->target;
  status->source = ls->source;
  status->audio_clock_estimate = ls->audio_rtcp.valid ? ls->audio_rtcp.rtp_clock_rate : 0;
  status->video_clock_estimate = ls->video_rtcp.valid ? ls->video_rtcp.rtp_clock_rate : 0;
  status->offset_alarm = ls->offset_alarm;
  status->behind_ms = ls->behind_ms;
  os_lock_release(&ls->lock);
}
