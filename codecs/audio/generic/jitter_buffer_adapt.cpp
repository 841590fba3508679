// The measuring half of the audio jitter buffer: transit delay against the
// recent minimum, the peak jitter over about two seconds, the target delay,
// the frames-per-packet check while buffering, statistics and the packet
// log.

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/hash/hex.h"
#include "codecs/audio/generic/jitter_buffer.h"
#include "codecs/audio/generic/stream_mux_config.h"

namespace {

// Stands for a minimum not yet measured. Being the largest value, it loses to a real delay in
// std::min, so unfilled slots never pull the baseline.
constexpr int64_t EMPTY = INT64_MAX;
// Applied twice: to one packet's delay against the offset, and to the spread between that delay
// and the recent minimum.
constexpr int64_t BAD_DELAY_MS = 5000;
constexpr int64_t HIGH_JITTER_MS = 151;
constexpr int64_t HIGH_JITTER_RESET_MS = 3000;
constexpr uint32_t BUCKET_SPAN_MS = 100;
constexpr uint32_t MAX_TARGET_MS = 240;
// One millisecond in the 16.16 fixed point of smoothed.
constexpr uint64_t UNITY = 65536;

// Packets in about one second, capped at 100: 20 ms packets give 50, while 5 ms packets would give
// 200 and stop at 100, half a second. Divides by ms_per_packet, so that must stay at least 1.
uint32_t group_size(const audio_jitter_buffer_t *jb) {
  return std::clamp<uint32_t>(1000 / jb->ms_per_packet, 1, JB_GROUP_ENTRIES);
}

// Abandons the unfinished group without storing its minimum in the ring.
void restart_group(audio_jitter_buffer_t *jb) {
  jb->group_count = 0;
  jb->group_min = EMPTY;
}

// Leaves min_delay to the caller. With no minima left, the next packet's own delay becomes the new
// baseline.
void empty_history(audio_jitter_buffer_t *jb) {
  restart_group(jb);
  for (int64_t &v : jb->group_minima) v = EMPTY;
  jb->group_minima_index = 0;
  jb->minima_min = EMPTY;
}

// What a statistics read with reset zeroes.
void counters_reset(audio_jitter_buffer_counters_t *k) {
  // The reporting period and the latency sum and count are left as they are, so a reset does not
  // disturb the report schedule.
  memset(k->conceal_runs, 0, sizeof k->conceal_runs);
  memset(k->drop_runs, 0, sizeof k->drop_runs);
  k->received = k->lost = k->concealed = k->restarts = k->dropped = k->fetches = k->stored = 0;
  k->late = k->rejected = k->inserted = 0;
}

// Logs and clears the statistics once period_s has elapsed; a period of 0 turns this off. It is
// driven by adapt_to_jitter, so a report waits for the next measured packet after the period ends.
void period_check(audio_jitter_buffer_t *jb, int64_t now) {
  audio_jitter_buffer_counters_t &k = jb->counters;
  if (k.period_s == 0 || now < k.period_start_ms + k.period_s * 1000) return;
  const audio_jitter_buffer_stats_t &s = jb->stats;
  // The subtraction is unsigned, so it is floored at zero: ll 5 and late 2 give 2 less than 5,
  // that is 3, while ll 2 and late 5 give 0.
  const uint32_t lost = s.ll > s.late ? s.ll - s.late : 0;
  auto avg = [](const audio_jitter_buffer_group_t &g) {
    return static_cast<unsigned>(g.count ? g.total / g.count : 0);
  };
  QZ_INFO(DEBUG_AUDIO, "js: pkts %u late %u emp %u sil %u ll %u lost %u tdrop %u tadd %u", s.pkts, s.late, s.emp,
          s.sil, s.ll, lost, s.tdrop, s.tadd);
  QZ_INFO(DEBUG_AUDIO, "js: lat %u %u %u fill %u %u %u ls %u %u %u jitt %u %u %u", s.lat.min, avg(s.lat), s.lat.max,
          s.fill.min, avg(s.fill), s.fill.max, s.ls.min, avg(s.ls), s.ls.max, s.jitt.min, avg(s.jitt), s.jitt.max);
  QZ_INFO(DEBUG_AUDIO, "js: ccon %d %d %d %d %d cdro %d %d %d %d %d", k.conceal_runs[0], k.conceal_runs[1],
          k.conceal_runs[2], k.conceal_runs[3], k.conceal_runs[4], k.drop_runs[0], k.drop_runs[1], k.drop_runs[2],
          k.drop_runs[3], k.drop_runs[4]);
  jb->stats = audio_jitter_buffer_stats_t{};
  counters_reset(&k);
  k.period_start_ms = now;
}

// Reads the decoder's configuration as hex, changes only the frame count and writes it back. The
// set call comes last, so a failure in an earlier step leaves the decoder's configuration
// untouched.
void rewrite_stream_mux_config(audio_jitter_buffer_t *jb, uint32_t frames) {
  char hex[130];
  if (audio_decoder_get_parameter(jb->decoder, "stream_mux_config", hex, sizeof hex) != ERROR_SUCCESS) return;
  const size_t hex_len = strnlen(hex, sizeof hex);
  // The 64-byte array holds at most 128 digits. This also turns away a string with no terminator,
  // for which strnlen returns 130, before the hex parser reads it.
  if (hex_len > 128 || hex_len % 2 != 0) return;
  uint8_t bytes[64];
  if (hex_string_to_binary(bytes, sizeof bytes, hex) != ERROR_SUCCESS) return;
  stream_mux_config_t smc{};
  if (aac_parse_stream_mux_config(bytes, hex_len / 2, &smc) != ERROR_SUCCESS) return;
  smc.frames_per_packet = frames;
  uint8_t out[64];
  size_t out_len = 0;
  if (aac_write_stream_mux_config(&smc, out, sizeof out, &out_len) != ERROR_SUCCESS) return;
  char text[130];
  if (binary_to_hex_string(text, sizeof text, out, out_len) != ERROR_SUCCESS) return;
  audio_decoder_set_parameter(jb->decoder, "stream_mux_config", text);
}

}  // namespace

int64_t jb_now_ms() { return qz_dur_to_ms(time_internal_clock()); }

// Values above 32 bits are held at the maximum. The first sample must set both ends, since a
// zeroed group would otherwise keep a minimum of 0.
void jb_stats_sample(audio_jitter_buffer_group_t *g, uint64_t value) {
  const uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
  if (g->count == 0) {
    g->min = g->max = v;
  } else {
    g->min = std::min(g->min, v);
    g->max = std::max(g->max, v);
  }
  g->total += v;
  g->count++;
}

// Forgets the delay history but keeps the timestamp unwrapping, the tuning values and the smoothed
// target. The old target therefore stays in force while measurement warms up again for over a
// second.
void jb_adapt_reset(audio_jitter_buffer_t *jb) {
  jb->adapted = false;
  jb->measured_ms = 0;
  jb->min_delay = 0;
  jb->offset_valid = false;
  empty_history(jb);
  jb->bucket_max = 0;
  jb->bucket_ms = 0;
  jb->window_peak = 0;
  memset(jb->bucket_maxima, 0, sizeof jb->bucket_maxima);
  jb->bucket_index = 0;
  jb->high_jitter = false;
}

// For a new stream. The defaults ask for 1.2 times the peak jitter plus 20 ms, approached slowly.
// Clearing ts_known matters because a step from the former stream's last timestamp would be
// meaningless.
void jb_adapt_reset_all(audio_jitter_buffer_t *jb) {
  jb_adapt_reset(jb);
  jb->ts_known = false;
  jb->m = 12;
  jb->c = 20;
  jb->a = 25;
  jb->params_changed = false;
  jb->smoothed = 0;
  jb->target_ms = 0;
  jb->target_packets = 0;
  jb->instant_target_ms = 0;
}

// Turns one packet's arrival into a delay, compares it with the least delay of recent groups, and
// derives the target from the peak of that jitter. The output stays 0 during warm-up and when the
// state is reset. Needs a nonzero rtp_clock_rate and ms_per_packet.
void adapt_to_jitter(audio_jitter_buffer_t *jb, uint32_t rtp_timestamp, int64_t *jitter) {
  if (jitter != nullptr) *jitter = 0;
  const int64_t now = jb_now_ms();
  // Serial arithmetic: a timestamp wrap is a small step, not 2^32 units.
  if (!jb->ts_known) {
    jb->ext_ts = rtp_timestamp;
    jb->ts_known = true;
  } else {
    // From 4294967200 to 64 the unsigned difference is 160, so the extended time moves on by 160.
    // A reordered packet gives a negative step and moves it back.
    jb->ext_ts += static_cast<int32_t>(rtp_timestamp - jb->last_ts);
  }
  jb->last_ts = rtp_timestamp;
  // Arrival time minus media time. The two clocks have unrelated origins, so only changes in this
  // value mean anything.
  const int64_t f = now - jb->ext_ts * 1000 / static_cast<int64_t>(jb->rtp_clock_rate);
  int64_t d;
  if (!jb->offset_valid) {
    // The first packet defines zero delay. If its f is 7000, a later f of 7030 is a delay of 30,
    // and 6990 is -10, which becomes the new minimum.
    jb->offset = -f;
    d = 0;
    restart_group(jb);
    jb->offset_valid = true;
  } else {
    d = f + jb->offset;
    if (d > BAD_DELAY_MS || d < -BAD_DELAY_MS) {
      QZ_LOG_RATELIMIT(&jb->rl_adapt, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                       "Measured RTP delay of %lldms, assume RTP timestamp wrap", static_cast<long long>(d));
      // Moves the offset so that this packet lands exactly on the known minimum and counts as on
      // time. The stored minima remain comparable with delays measured from the new offset.
      jb->offset = jb->min_delay - f;
      d = jb->min_delay;
      restart_group(jb);
    }
  }
  jb->group_count++;
  jb->group_min = std::min(jb->group_min, d);
  jb->last_delay = d;
  // Already includes this packet's delay, so the minimum derived from it cannot exceed last_delay
  // and the jitter below does not come out negative.
  const int64_t m = jb->group_min;
  if (jb->group_count >= group_size(jb)) {
    // The ring keeps 30 groups, about 30 seconds at 20 ms a packet. Older minima fall out, which
    // lets the baseline rise when the path becomes slower for good.
    jb->group_minima[jb->group_minima_index] = m;
    jb->group_minima_index = (jb->group_minima_index + 1) % JB_GROUP_MINIMA;
    restart_group(jb);
    // The minimum overwritten may have been the least: look again, once a group.
    jb->minima_min = *std::min_element(jb->group_minima, jb->group_minima + JB_GROUP_MINIMA);
  }
  jb->min_delay = std::min(m, jb->minima_min);

  if (!jb->adapted) {
    // With 20 ms packets the 51st brings this to 1020 and ends the warm-up. Until then the targets
    // are not touched.
    jb->measured_ms += jb->ms_per_packet;
    if (jb->measured_ms > 1000) jb->adapted = true;
  }
  if (jb->adapted) {
    const int64_t j = jb->last_delay - jb->min_delay;
    // Each delay is within 5000 ms of zero, but the spread can be larger: a delay of 4000 over a
    // minimum of -2000 gives 6000 and a reset.
    if (j > BAD_DELAY_MS || j < 0) {
      QZ_LOG_RATELIMIT(&jb->rl_adapt, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                       "Detected bad packet delay %lldms: resetting adaptive state", static_cast<long long>(j));
      jb_adapt_reset(jb);
    } else {
      // A single packet below the threshold ends the run. Only jitter that stays high for more
      // than three seconds is taken as a lasting change of delay rather than a spike.
      if (j < HIGH_JITTER_MS) {
        jb->high_jitter = false;
      } else if (!jb->high_jitter) {
        jb->high_jitter = true;
        jb->high_jitter_start_ms = now;
      } else if (now - jb->high_jitter_start_ms > HIGH_JITTER_RESET_MS) {
        QZ_LOG_RATELIMIT(&jb->rl_adapt, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                         "Reset delay history in response to prolonged high jitter");
        // The next packet sets a fresh baseline. This packet still goes through with the jitter
        // already computed, and the peak window is kept, so old peaks leave only as their buckets
        // are replaced.
        jb->min_delay = 0;
        empty_history(jb);
        jb->high_jitter = false;
      }
      jb_stats_sample(&jb->stats.jitt, static_cast<uint64_t>(j));
      if (jitter != nullptr) *jitter = j;

      // The peak rises at once with a larger jitter but can fall only when a bucket closes.
      jb->window_peak = std::max(jb->window_peak, j);
      jb->bucket_max = std::max(jb->bucket_max, j);
      jb->bucket_ms += jb->ms_per_packet;
      // Five 20 ms packets fill a bucket; 30 ms packets need four and span 120 ms. Twenty buckets
      // therefore cover two seconds or somewhat more.
      if (jb->bucket_ms >= BUCKET_SPAN_MS) {
        const int64_t replaced = jb->bucket_maxima[jb->bucket_index];
        jb->bucket_maxima[jb->bucket_index] = jb->bucket_max;
        // A rescan is needed only if the overwritten bucket held the peak; otherwise the peak is
        // still in the ring. The new bucket is stored first so that the scan sees it.
        if (replaced == jb->window_peak) {
          int64_t peak = 0;
          for (int64_t v : jb->bucket_maxima) peak = std::max(peak, v);
          jb->window_peak = peak;
        }
        jb->bucket_index = (jb->bucket_index + 1) % JB_BUCKETS;
        jb->bucket_max = 0;
        jb->bucket_ms = 0;
      }
      jb_stats_sample(&jb->stats.jitt, static_cast<uint64_t>(jb->window_peak));

      // Counted in tenths of a millisecond, as m is in tenths. A peak of 40 with m 12 and c 20
      // gives 480 + 200 = 680, or 68 ms. Dividing after scaling by UNITY keeps the fraction in w
      // that raw loses.
      const uint64_t sum = uint64_t{jb->m} * static_cast<uint64_t>(jb->window_peak) + 10 * uint64_t{jb->c};
      const uint64_t raw = sum / 10;
      const uint64_t w = sum * UNITY / 10;
      const int64_t b = static_cast<int64_t>(std::min<uint64_t>(raw, JB_MAX_PACKET_MS));
      // Too little delay causes gaps, so jitter above the smoothed value jumps straight to the new
      // one. A changed tuning value takes effect the same way, once.
      if (static_cast<uint64_t>(j) * UNITY > jb->smoothed || jb->params_changed) {
        jb->smoothed = w;
        jb->params_changed = false;
      } else if (w + 80 * UNITY < jb->smoothed) {
        // Limits the excess to 80 ms: with w at 68 ms, a smoothed value of 200 drops to 148 at
        // once and glides down from there.
        jb->smoothed = w + 80 * UNITY;
      } else {
        // Larger weights would turn the approach negative.
        const uint64_t e = std::min<uint64_t>(uint64_t{jb->a} * jb->ms_per_packet / 10, UNITY);
        // With a 25 and 20 ms packets e is 50, so each packet closes 50/65536 of the gap, about
        // 0.06 ms of an 80 ms gap. The weight grows with packet length, so the speed over time is
        // much the same for short and long packets.
        jb->smoothed = (w * e + jb->smoothed * (UNITY - e)) / UNITY;
      }
      uint64_t target = jb->smoothed / UNITY;
      if (target < jb->min_target_ms)
        target = jb->min_target_ms;
      else if (target > MAX_TARGET_MS)
        target = MAX_TARGET_MS;
      jb->target_ms = static_cast<uint32_t>(target);
      // The extra one rounds up and keeps the result at 1 or more: 68 ms at 20 ms a packet gives
      // 4.
      jb->target_packets = jb->target_ms / jb->ms_per_packet + 1;
      // Follows the present peak without smoothing. It is never below target_ms and may pass the
      // 240 ms cap, since b is limited only to 500.
      jb->instant_target_ms = static_cast<int32_t>(std::max<int64_t>(jb->target_ms, b));
    }
  }
  // Runs during warm-up and after a reset too, so reports do not depend on the adaptive state.
  period_check(jb, now);
}

// Infers the packet length from the timestamp step per sequence number between the reference and
// this packet. Sequence 10 to 12 with timestamps 1000 to 2920 gives 960 a packet; at equal clocks
// and 480 samples a frame, that is 2 frames. An accepted pair keeps the reference; a rejected one
// replaces it.
void jb_check_frames_per_packet(audio_jitter_buffer_t *jb, const rtp_header_t *h) {
  const rtp_header_t &ref = jb->reference;
  // Not wrapped: 65535 to 0 gives -65535, the quotient below becomes 0, and the pair is rejected.
  // This packet then becomes the reference, so checking resumes past the wrap.
  const int32_t seq_diff = static_cast<int32_t>(h->sequence_number) - static_cast<int32_t>(ref.sequence_number);
  const uint32_t ts1 = ref.timestamp, ts2 = h->timestamp;
  bool rejected = true;
  if (seq_diff == 0) {
    QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                     "Cannot validate frames_per_packet - duplicate packet (seq_number=%i)", h->sequence_number);
  } else {
    const int32_t ts_diff = static_cast<int32_t>(ts2 - ts1);
    // A reordered packet makes both differences negative and still gives a positive step. A
    // remainder means the packets between were not of equal length, so nothing can be concluded.
    const int32_t ts_diff_pp = ts_diff / seq_diff;
    if (ts_diff == 0 || ts_diff_pp <= 0 || ts_diff % seq_diff != 0) {
      QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                       "Cannot validate frames_per_packet - invalid timestamps (ts1=%u, ts2=%u, seq_diff=%i, "
                       "ts_diff=%i, ts_diff_pp=%i)",
                       ts1, ts2, seq_diff, ts_diff, ts_diff_pp);
    } else {
      // Converts RTP clock units to audio samples, as the two rates may differ: 480 units at 24000
      // Hz are 960 samples at 48000 Hz. The product is 64-bit to avoid overflow.
      const int64_t samples_pp64 = int64_t{ts_diff_pp} * static_cast<int64_t>(jb->sample_rate) /
                                   static_cast<int64_t>(jb->rtp_clock_rate);
      const int32_t samples_pp = static_cast<int32_t>(std::min<int64_t>(samples_pp64, INT32_MAX));
      const unsigned long sr = static_cast<unsigned long>(jb->sample_rate);
      const unsigned long clock = static_cast<unsigned long>(jb->rtp_clock_rate);
      if (jb->frames_per_packet > 0) {
        if (samples_pp == 0 || samples_pp % static_cast<int32_t>(jb->samples_per_frame) != 0) {
          QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                           "Cannot validate frames_per_packet - invalid samples per packet (ts1=%u, ts2=%u, "
                           "seq_diff=%i, ts_diff=%i, ts_diff_pp=%i, sr=%lu, clock=%lu, samples_pp=%i)",
                           ts1, ts2, seq_diff, ts_diff, ts_diff_pp, sr, clock, samples_pp);
        } else {
          const int32_t frames_pp = samples_pp / static_cast<int32_t>(jb->samples_per_frame);
          if (frames_pp < 1 || frames_pp > 4) {
            QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                             "Invalid observed frames per packet (ts1=%u, ts2=%u, seq_diff=%i, ts_diff=%i, "
                             "ts_diff_pp=%i, sr=%lu, clock=%lu, samples_pp=%i, frames_pp=%i)",
                             ts1, ts2, seq_diff, ts_diff, ts_diff_pp, sr, clock, samples_pp, frames_pp);
          } else {
            rejected = false;
            if (frames_pp != jb->frames_per_packet) {
              QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                               "Observed frames per packet differs from expected (seen=%i, expected=%i)", frames_pp,
                               jb->frames_per_packet);
              jb->frames_per_packet = frames_pp;
              // The group size, bucket timing and packet target all use this length. The lower
              // bound of 1 protects the divisions by it.
              jb->ms_per_packet = std::clamp<uint32_t>(frames_pp * jb->ms_per_frame, 1, JB_MAX_PACKET_MS);
              jb->frames_left = 0;
              // For these decoders the frame count is also part of their own configuration, which
              // must agree with the observed value.
              if (jb->decoder->id == AUDIO_CODEC_AAC || jb->decoder->id == AUDIO_CODEC_AAC_ELD)
                rewrite_stream_mux_config(jb, static_cast<uint32_t>(frames_pp));
            }
          }
        }
      } else {
        // The decoder gives no frame count here, so the whole packet is treated as one frame. Only
        // 10 to 40 ms in steps of 5 is believed: 960 units at 48000 Hz give 20 ms and pass.
        const int64_t ms_pp = int64_t{ts_diff_pp} * 1000 / static_cast<int64_t>(jb->rtp_clock_rate);
        if (ms_pp >= 10 && ms_pp <= 40 && ms_pp % 5 == 0) {
          rejected = false;
          // The upper limit is the size of the decode arrays. A length outside it leaves the
          // current sizes unchanged.
          if (samples_pp != static_cast<int32_t>(jb->samples_per_frame) && samples_pp > 0 &&
              samples_pp <= JB_DECODE_SAMPLES) {
            QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                             "Observed samples per packet differs from expected (seen=%i, expected=%i)", samples_pp,
                             static_cast<int>(jb->samples_per_frame));
            jb->samples_per_frame = static_cast<uint32_t>(samples_pp);
            jb->ms_per_frame = std::clamp<uint32_t>(
                static_cast<uint32_t>(uint64_t{jb->samples_per_frame} * 1000 / jb->sample_rate), 1, JB_MAX_PACKET_MS);
            jb->ms_per_packet = jb->ms_per_frame;
          }
        } else {
          QZ_LOG_RATELIMIT(&jb->rl_fpp, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                           "Invalid observed samples per packet (ts1=%u, ts2=%u, seq_diff=%i, ts_diff=%i, "
                           "ts_diff_pp=%i, sr=%lu, clock=%lu, samples_pp=%i, ms_pp=%i)",
                           ts1, ts2, seq_diff, ts_diff, ts_diff_pp, sr, clock, samples_pp, static_cast<int>(ms_pp));
        }
      }
    }
  }
  // Comparing against the newest packet next time keeps one bad reference from failing every later
  // check.
  if (rejected) jb->reference = *h;
}

// Overwrites the oldest entry once 1024 are held. The expected sequence number, held count and
// target are those at the moment of the call, so where the caller logs decides what they show.
void jb_log_packet(audio_jitter_buffer_t *jb, const rtp_header_t *h) {
  jb_log_entry_t &e = jb->packet_log[jb->packet_log_index];
  e.payload_type = h->payload_type;
  e.sequence_number = h->sequence_number;
  e.timestamp = h->timestamp;
  e.ssrc = h->ssrc;
  e.marker = h->marker;
  e.expected_sequence_number = jb->expected_seq;
  e.expected_ssrc = jb->expected_ssrc;
  e.held = jb->held;
  e.target_packets = jb->target_packets;
  jb->packet_log_index = (jb->packet_log_index + 1) % JB_PACKET_LOG;
  if (jb->packet_log_count < JB_PACKET_LOG) jb->packet_log_count++;
}

void print_mini_pcap(audio_jitter_buffer_t *jb, int32_t level) {
  for (uint32_t i = 1; i <= jb->packet_log_count; i++) {
    // Steps back from the next write position; adding the ring size keeps the index from going
    // below zero. With the index at 3, the first entry is 2 and the fourth is 1023.
    const jb_log_entry_t &e = jb->packet_log[(jb->packet_log_index + JB_PACKET_LOG - i) % JB_PACKET_LOG];
    QZ_LOG(DEBUG_AUDIO, level, "PCAP: %u %u %u %u %u %u %u %u %s", e.sequence_number, e.timestamp, e.ssrc,
           e.payload_type, e.expected_sequence_number, e.expected_ssrc, e.held, e.target_packets,
           e.marker ? "Mark" : "");
  }
}

// In tenths, so 1 to 50 means 0.1 to 5 times the peak. The flag makes the next adapted packet
// adopt the new result without smoothing.
void audio_jitter_buffer_set_m(audio_jitter_buffer_t *jb, uint32_t m) {
  if (m < 1 || m > 50) {
    QZ_ERROR(DEBUG_AUDIO, "m value out of range: %d", static_cast<int>(m));
    return;
  }
  jb->m = m;
  QZ_INFO(DEBUG_AUDIO, "Changing algorithm_m to %d", static_cast<int>(m));
  jb->params_changed = true;
}

// Milliseconds added on top of the scaled peak; 0 is allowed and adds nothing.
void audio_jitter_buffer_set_c(audio_jitter_buffer_t *jb, uint32_t c) {
  if (c > 500) {
    QZ_ERROR(DEBUG_AUDIO, "c value out of range: %d", static_cast<int>(c));
    return;
  }
  jb->c = c;
  QZ_INFO(DEBUG_AUDIO, "Changing algorithm_c to %d", static_cast<int>(c));
  jb->params_changed = true;
}

// Scales how fast the smoothed target approaches the computed one. At 0 the gradual approach
// stops, leaving only the jumps; at 20 ms packets, 32768 or more reaches full weight and follows w
// directly.
void audio_jitter_buffer_set_a(audio_jitter_buffer_t *jb, uint32_t a) {
  if (a > 65536) {
    QZ_ERROR(DEBUG_AUDIO, "a value out of range: %d", static_cast<int>(a));
    return;
  }
  jb->a = a;
  QZ_INFO(DEBUG_AUDIO, "Changing algorithm_a to %d", static_cast<int>(a));
  jb->params_changed = true;
}

void audio_jitter_buffer_change_stats_duration(audio_jitter_buffer_t *jb, int64_t seconds) {
  if (!jb->init) {
    QZ_WARN(DEBUG_AUDIO, "Jitter buffer must be initialised to set stats duration");
    return;
  }
  os_lock_obtain(&jb->lock);
  // Starts a new period from now without clearing what has been counted, so the first report also
  // covers earlier packets. Zero seconds stops the reports.
  jb->counters.period_s = seconds;
  jb->counters.period_start_ms = jb_now_ms();
  os_lock_release(&jb->lock);
  QZ_INFO(DEBUG_AUDIO, "Setting stats duration to %lld seconds", static_cast<long long>(seconds));
}

void audio_jitter_buffer_get_stats(audio_jitter_buffer_t *jb, audio_jitter_buffer_counters_t *counters, bool reset) {
  os_lock_obtain(&jb->lock);
  audio_jitter_buffer_counters_t &k = jb->counters;
  // Done on each read, with or without reset, so reading puts off the next periodic report by a
  // full period.
  k.period_start_ms = jb_now_ms();
  *counters = k;
  if (reset) counters_reset(&k);
  os_lock_release(&jb->lock);
}

void audio_jitter_buffer_get_stats2(audio_jitter_buffer_t *jb, audio_jitter_buffer_stats_t *stats, bool reset) {
  os_lock_obtain(&jb->lock);
  *stats = jb->stats;
  if (reset) jb->stats = audio_jitter_buffer_stats_t{};
  os_lock_release(&jb->lock);
  // Derived on the caller's copy after the lock is released, so the live statistics hold only raw
  // sums. An empty group gets an average of 0 instead of a division by zero.
  stats->lost = stats->ll > stats->late ? stats->ll - stats->late : 0;
  for (audio_jitter_buffer_group_t *g : {&stats->lat, &stats->fill, &stats->ls, &stats->jitt})
    g->average = g->count ? g->total / g->count : 0;
}
