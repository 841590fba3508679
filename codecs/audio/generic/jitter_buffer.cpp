// The audio jitter buffer: adding, choosing the next packet and fetching.
// Sequence numbers and timestamps from the peer are compared in serial
// arithmetic everywhere, so wraps and jumps never turn into huge distances.

#include "codecs/audio/generic/jitter_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "codecs/audio/generic/audio_codec_param.h"

namespace {

constexpr qz_dur RATE_LIMIT_S = 2;

int32_t seq_distance(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

bool read_number(audio_codec_t *decoder, const char *name, int64_t *value) {
  char text[64];
  if (audio_decoder_get_parameter(decoder, name, text, sizeof text) != ERROR_SUCCESS) return false;
  text[sizeof text - 1] = 0;
  return audio_codec_param_number(text, value);
}

// The first held slot that `match` accepts, or -1. Packets fill the lowest
// free slots, so the walk ends after the last one held rather than at the
// slot limit: every fetch looks up a packet, and an empty buffer or a
// short queue costs a few steps.
template <typename Match>
int32_t find_held(const audio_jitter_buffer_t *jb, Match &&match) {
  uint32_t left = jb->held;
  for (uint32_t i = 0; left > 0 && i < jb->slot_limit; i++) {
    if (!jb->slots[i].in_use) continue;
    if (match(jb->slots[i].header.sequence_number)) return static_cast<int32_t>(i);
    left--;
  }
  return -1;
}

int32_t find_seq(const audio_jitter_buffer_t *jb, uint16_t seq) {
  return find_held(jb, [seq](uint16_t s) { return s == seq; });
}

bool any_ahead(const audio_jitter_buffer_t *jb) {
  const uint16_t expected = jb->expected_seq;
  return find_held(jb, [expected](uint16_t s) { return seq_distance(s, expected) > 0; }) >= 0;
}

void hand_back(audio_jitter_buffer_t *jb, const jb_slot_t &slot) { jb->free_packet(slot.owner, slot.packet); }

void free_all(audio_jitter_buffer_t *jb) {
  for (uint32_t i = 0; i < jb->capacity; i++) {
    if (!jb->slots[i].in_use) continue;
    jb->slots[i].in_use = false;
    if (jb->free_packet != nullptr) hand_back(jb, jb->slots[i]);
  }
  jb->held = 0;
}

// Runs of consecutive conceals or drops: a growing run moves up one bin.
void run_grow(uint32_t *runs, uint32_t *length) {
  if (*length > 0 && runs[*length - 1] > 0) runs[*length - 1]--;
  *length = std::min<uint32_t>(*length + 1, JB_HISTOGRAM_BINS);
  runs[*length - 1]++;
}

int32_t conceal(audio_jitter_buffer_t *jb) {
  jb->counters.concealed++;
  run_grow(jb->counters.conceal_runs, &jb->conceal_run);
  jb->counters.conceal_bin = jb->conceal_run;
  return JB_FETCH_ACTION_CONCEAL;
}

int32_t take(audio_jitter_buffer_t *jb, int32_t idx, jb_slot_t *out) {
  *out = jb->slots[idx];
  jb->slots[idx].in_use = false;
  jb->held--;
  jb->expected_seq++;
  jb->waiting = false;
  jb->counters.latency_at_play = static_cast<uint32_t>(std::max(jb->current_latency_ms, 0));
  const bool may_drop = jb->drop_rate != -1 && jb->adapted && !jb->processing_dtmf;
  if (may_drop && jb->current_latency_ms > static_cast<int64_t>(jb->target_ms) + jb->ms_per_packet + 10) {
    if (jb->drop_counter < 16) {
      jb->drop_counter += jb->current_latency_ms >= 241 ? 3 : 1;
      QZ_TRACE(DEBUG_AUDIO, "increasing drop count to %d", jb->drop_counter);
    } else {
      jb->drop_counter = 0;
      jb->stats.tdrop++;
      jb->counters.dropped++;
      run_grow(jb->counters.drop_runs, &jb->drop_run);
      jb->counters.drop_bin = jb->drop_run;
      return JB_FETCH_ACTION_DROP;
    }
  } else if (jb->drop_counter != 0) {
    QZ_TRACE(DEBUG_AUDIO, "resetting drop count to zero");
    jb->drop_counter = 0;
  }
  jb->conceal_run = jb->drop_run = 0;
  jb->counters.conceal_bin = jb->counters.drop_bin = 0;
  return JB_FETCH_ACTION_OK;
}

int32_t choose_next(audio_jitter_buffer_t *jb, jb_slot_t *out, bool nested) {
  jb->counters.fetches++;
  jb->counters.fetches_since_add++;
  if (!nested) jb->processing_dtmf = false;
  int32_t idx = find_seq(jb, jb->expected_seq);
  if (idx < 0 && !nested && jb_dtmf_has_sequence_number(&jb->dtmf, jb->expected_seq)) {
    jb->expected_seq++;
    if (find_seq(jb, jb->expected_seq) >= 0) {
      // The audio after an event packet goes through the whole choice, drop
      // test included.
      const int32_t action = choose_next(jb, out, true);
      jb->processing_dtmf = true;
      QZ_TRACE(DEBUG_AUDIO, "processing DTMF with seq %u (%s)", jb->expected_seq,
               action == JB_FETCH_ACTION_OK ? "OK" : "Concealing");
      return action;
    }
    jb->processing_dtmf = true;
    QZ_TRACE(DEBUG_AUDIO, "processing DTMF with concealed audio");
    return conceal(jb);
  }
  if (!jb->started) {
    const int64_t threshold = std::max<int64_t>(jb->min_target_ms, jb->instant_target_ms);
    if (jb->current_latency_ms < threshold) {
      if (jb->held == 0)
        jb->stats.emp++;
      else
        jb->stats.sil++;
      return conceal(jb);
    }
    jb->started = true;
    jb->underrun = false;
  }
  if (static_cast<int64_t>(jb->target_ms) > jb->current_latency_ms && jb->drop_rate != -1 && jb->adapted &&
      !jb->resync) {
    jb->drop_counter = 0;
    if (jb->insert_counter >= 11) {
      jb->insert_counter = 0;
      jb->stats.tadd++;
      jb->counters.inserted++;
      return conceal(jb);
    }
    jb->insert_counter++;
    QZ_TRACE(DEBUG_AUDIO, "increasing conceal count to %d", jb->insert_counter);
  } else {
    jb->insert_counter = 0;
  }
  if (jb->held == 0) jb->underrun = true;
  if (idx >= 0) return take(jb, idx, out);
  if (!jb->waiting) {
    jb->waiting = true;
    jb->counters.waits++;
    jb->stats.emp++;
    return conceal(jb);
  }
  if (!any_ahead(jb)) {
    jb->stats.emp++;
    return conceal(jb);
  }
  jb->lost_list[jb->lost_index] = jb->expected_seq;
  jb->lost_index = (jb->lost_index + 1) % JB_LOST_LIST;
  jb->expected_seq++;
  jb->waiting = false;
  jb->stats.ll++;
  jb->counters.lost++;
  idx = find_seq(jb, jb->expected_seq);
  if (idx >= 0) return take(jb, idx, out);
  jb->waiting = true;
  jb->stats.sil++;
  return conceal(jb);
}

void decode_silence(audio_jitter_buffer_t *jb, uint32_t samples) {
  const uint32_t n = std::min<uint32_t>(samples, JB_DECODE_SAMPLES);
  memset(jb->decode.samples, 0, n * sizeof(int16_t));
  jb->decode.size = n;
}

void decode_into(audio_jitter_buffer_t *jb, const uint8_t *payload, size_t length) {
  audio_frame_t f{};
  audio_make(&f, jb->sample_rate, JB_DECODE_SAMPLES, jb->decode.samples);
  size_t len = length;
  const error_code rc = audio_decoder_decode(jb->decoder, payload, &len, &f);
  if (rc != ERROR_SUCCESS || f.number_of_samples > JB_DECODE_SAMPLES) {
    QZ_LOG_RATELIMIT(&jb->rl_decode, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "could not decode audio, error %d",
                     static_cast<int>(rc));
    decode_silence(jb, jb->samples_per_frame);
    return;
  }
  jb->decode.size = static_cast<uint32_t>(f.number_of_samples);
}

// A dropped packet still goes through the decoder, output thrown away: a
// decoder that predicts from what it decoded before (G.722's ADPCM) would
// otherwise go on from a state the sender's encoder never had, and play
// the packets after the drop distorted until it adapts again, for about a
// fifth of a second, where the drop was meant to cost 20 ms.
void decode_dropped(audio_jitter_buffer_t *jb, const jb_slot_t &slot, uint32_t frames) {
  for (uint32_t i = 0; i < frames; i++) {
    audio_frame_t f{};
    audio_make(&f, jb->sample_rate, JB_DECODE_SAMPLES, jb->dropped);
    size_t len = i == 0 ? slot.packet_length - slot.header_length : 0;
    const uint8_t *payload = i == 0 ? slot.packet + slot.header_length : nullptr;
    if (audio_decoder_decode(jb->decoder, payload, &len, &f) != ERROR_SUCCESS) return;
  }
}

uint32_t packet_span(const audio_jitter_buffer_t *jb) {
  const uint64_t frames = jb->frames_per_packet > 0 ? static_cast<uint64_t>(jb->frames_per_packet) : 1;
  return static_cast<uint32_t>(frames * jb->rtp_clock_rate * jb->samples_per_frame / jb->sample_rate);
}

// Decodes the next frame into the empty decode buffer.
void next_frame(audio_jitter_buffer_t *jb) {
  const uint32_t frames = jb->frames_per_packet > 0 ? static_cast<uint32_t>(jb->frames_per_packet) : 1;
  jb_slot_t slot{};
  bool first = false;
  if (jb->frames_left == 0) {
    const uint16_t expected_before = jb->expected_seq;
    int32_t action;
    for (;;) {
      action = choose_next(jb, &slot, false);
      if (action != JB_FETCH_ACTION_DROP) break;
      int32_t suppressed = 0;
      long long since = 0;
      // Reachable from packets once DTMF records are on: the packet is
      // skipped like any drop, with the packet log for the post-mortem.
      if (jb->processing_dtmf && debug_ratelimit_pass(&jb->rl_dtmf_drop, &suppressed, &since)) {
        QZ_WARN(DEBUG_AUDIO,
                "drop while processing DTMF, skipping seq %u (%d lines suppressed since last line %lld ms ago)",
                slot.header.sequence_number, suppressed, since);
        print_mini_pcap(jb, DEBUG_LEVEL_DEBUG);
      }
      decode_dropped(jb, slot, frames);
      hand_back(jb, slot);
    }
    if (action == JB_FETCH_ACTION_CONCEAL) {
      jb->consecutive_conceal++;
      if (jb->expected_seq != expected_before || jb->processing_dtmf) {
        if (jb->playing_seq >= 0) jb->playing_seq = (jb->playing_seq + 1) & 0xffff;
        jb->frame_start_ts += packet_span(jb);
      }
      jb->read_ts = jb->frame_start_ts;
    } else {
      jb->consecutive_conceal = 0;
    }
    jb->last_action = action;
    jb->frames_left = frames;
    first = true;
  }
  if (jb->last_action == JB_FETCH_ACTION_OK) {
    if (first) {
      jb->playing_seq = slot.header.sequence_number;
      jb->frame_start_ts = jb->processing_dtmf ? jb->frame_start_ts + packet_span(jb) : slot.header.timestamp;
      jb->read_ts = jb->frame_start_ts;
      decode_into(jb, slot.packet + slot.header_length, slot.packet_length - slot.header_length);
      hand_back(jb, slot);
    } else {
      decode_into(jb, nullptr, 0);
    }
  } else if (jb->can_conceal) {
    audio_decoder_set_parameter(jb->decoder, "conceal", "true");
    decode_into(jb, nullptr, 0);
  } else {
    const uint32_t n = std::min<uint32_t>(jb->samples_per_frame, JB_DECODE_SAMPLES);
    // Speech runs on best when its last frame is played backwards once.
    if (jb->consecutive_conceal == 1 && jb->started && jb->decode.size == n) {
      std::reverse(jb->decode.samples, jb->decode.samples + n);
    } else {
      decode_silence(jb, n);
    }
    jb->decode.size = n;
    if (first) jb->consecutive_conceal++;
  }
  jb->frames_left--;
  jb->decode.offset = 0;
}

}  // namespace

audio_jitter_buffer_t *audio_jitter_buffer_new(uint32_t min_packets, uint32_t max_packets) {
  QZ_ASSERT(min_packets >= 1, "min_packets=%u", min_packets);
  QZ_ASSERT(min_packets <= max_packets, "min_packets=%u, max_packet=%u", min_packets, max_packets);
  auto *jb = new (std::nothrow) audio_jitter_buffer_t{};
  if (jb == nullptr) return nullptr;
  jb->slots = new (std::nothrow) jb_slot_t[max_packets]{};
  if (jb->slots == nullptr) {
    delete jb;
    return nullptr;
  }
  os_lock_init(&jb->lock);
  jb->creation_min_ms = min_packets * 10;
  jb->min_target_ms = jb->creation_min_ms;
  jb->capacity = max_packets;
  for (int32_t &v : jb->lost_list) v = -1;
  jb->playing_seq = -1;
  jb_dtmf_init(&jb->dtmf);
  return jb;
}

void audio_jitter_buffer_free(audio_jitter_buffer_t *jb) {
  if (jb == nullptr) return;
  free_all(jb);
  os_lock_deinit(&jb->lock);
  delete[] jb->slots;
  delete jb;
}

error_code audio_jitter_buffer_init(audio_jitter_buffer_t *jb, audio_codec_t *decoder, audio_resampler_t *resampler,
                                    audio_jitter_buffer_free_fn free_packet) {
  free_all(jb);
  static_assert(offsetof(audio_jitter_buffer_t, init) > offsetof(audio_jitter_buffer_t, slots));
  memset(reinterpret_cast<char *>(jb) + offsetof(audio_jitter_buffer_t, init), 0,
         sizeof *jb - offsetof(audio_jitter_buffer_t, init));
  jb->min_target_ms = jb->creation_min_ms;
  jb_dtmf_init(&jb->dtmf);
  jb->playing_seq = -1;
  for (int32_t &v : jb->lost_list) v = -1;
  jb->decoder = decoder;
  jb->resampler = resampler;
  jb->free_packet = free_packet;
  jb->underrun = true;
  jb->counters.period_s = 30;
  jb->counters.period_start_ms = jb_now_ms();

  int64_t clock = 0, pt = 0, rate = 0, spf = 0, fpp = -1;
  const bool readable = read_number(decoder, "rtp_clock_rate", &clock) &&
                        read_number(decoder, "rtp_payload_type", &pt) && read_number(decoder, "sample_rate", &rate) &&
                        read_number(decoder, "samples_per_frame", &spf);
  if (!read_number(decoder, "frames_per_packet", &fpp)) fpp = -1;
  // The codecs refuse hostile values already; this is the second guard, so
  // that no product below overflows and the buffer keeps at least a slot.
  if (!readable || clock <= 0 || clock > 1000000 || pt < 0 || pt > 127 || rate <= 0 || rate > 1000000 || spf <= 0 ||
      spf > JB_DECODE_SAMPLES || fpp == 0 || fpp < -1 || fpp > 1000) {
    QZ_ERROR(DEBUG_AUDIO,
             "jitter buffer not initialised: decoder parameters unusable (readable=%d, rtp_clock_rate=%lld, "
             "sample_rate=%lld, samples_per_frame=%lld, frames_per_packet=%lld)",
             readable ? 1 : 0, static_cast<long long>(clock), static_cast<long long>(rate),
             static_cast<long long>(spf), static_cast<long long>(fpp));
    return ERROR_INVALID_ARGUMENT;
  }
  char text[16] = {};
  jb->can_conceal = audio_decoder_get_parameter(decoder, "can_conceal", text, sizeof text) == ERROR_SUCCESS &&
                    strcmp(text, "true") == 0;
  jb->rtp_clock_rate = static_cast<uint64_t>(clock);
  jb->payload_type = static_cast<uint8_t>(pt);
  jb->sample_rate = static_cast<uint64_t>(rate);
  jb->samples_per_frame = static_cast<uint32_t>(spf);
  jb->frames_per_packet = static_cast<int32_t>(fpp);
  const uint64_t frame_ms = uint64_t{jb->samples_per_frame} * 1000 / jb->sample_rate;
  const uint64_t packet_ms = jb->frames_per_packet > 0 ? frame_ms * static_cast<uint64_t>(jb->frames_per_packet)
                                                       : frame_ms;
  jb->ms_per_frame = static_cast<uint32_t>(std::clamp<uint64_t>(frame_ms, 1, JB_MAX_PACKET_MS));
  jb->ms_per_packet = static_cast<uint32_t>(std::clamp<uint64_t>(packet_ms, 1, JB_MAX_PACKET_MS));
  jb->slot_limit = std::clamp<uint32_t>(JB_MAX_PACKET_MS / jb->ms_per_packet, 1, jb->capacity);
  QZ_TRACE(DEBUG_AUDIO, "Set max_packets to %u", jb->slot_limit);
  jb_adapt_reset_all(jb);
  for (debug_ratelimit *rl : {&jb->rl_packet, &jb->rl_duplicate, &jb->rl_empty, &jb->rl_fpp, &jb->rl_decode,
                              &jb->rl_late, &jb->rl_adapt, &jb->rl_dtmf_drop})
    debug_ratelimit_init(rl, qz_dur_from_secs(RATE_LIMIT_S));
  debug_ratelimit_init(&jb->rl_fetches, qz_dur_from_secs(5));
  jb->init = true;
  return ERROR_SUCCESS;
}

error_code audio_jitter_buffer_enable_dtmf(audio_jitter_buffer_t *jb, uint32_t payload_type,
                                           uint64_t dtmf_clock_rate) {
  return jb_dtmf_enable_dtmf(&jb->dtmf, payload_type, dtmf_clock_rate, jb->rtp_clock_rate);
}

int32_t audio_jitter_buffer_add_packet(audio_jitter_buffer_t *jb, uint8_t *packet, size_t length, void *owner) {
  QZ_ASSERT(jb->free_packet != nullptr, "jb->init");
  if (!jb->init) {
    jb->free_packet(owner, packet);
    return 0;
  }
  os_lock_obtain(&jb->lock);
  jb->stats.pkts++;
  jb->counters.received++;
  rtp_header_t h{};
  size_t header_length = length;
  const error_code rc = rtp_header_read(&h, packet, &header_length);
  bool keep = false;
  if (rc != ERROR_SUCCESS || header_length > length) {
    QZ_LOG_RATELIMIT(&jb->rl_packet, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "could not decode rtp header (error=%d)",
                     static_cast<int>(rc));
  } else if (jb_log_packet(jb, &h), h.payload_type != jb->payload_type) {
    const error_code drc = jb_dtmf_add_packet(&jb->dtmf, packet, length, &h, header_length);
    if (drc == ERROR_NOT_SUPPORT)
      QZ_LOG_RATELIMIT(&jb->rl_packet, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "ignoring malformed dtmf packet");
    else if (drc != ERROR_SUCCESS)
      QZ_LOG_RATELIMIT(&jb->rl_packet, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                       "ignoring packet with bad rtp payload type (pt=%u, expected %u, dtmf=%u)", h.payload_type,
                       jb->payload_type, jb_dtmf_rtp_payload_type(&jb->dtmf));
  } else {
    jb_dtmf_record_non_dtmf_packet(&jb->dtmf, &h);
    keep = true;
  }
  if (!keep) {
    os_lock_release(&jb->lock);
    jb->free_packet(owner, packet);
    return 0;
  }
  const uint16_t seq = h.sequence_number;
  const char *refusal = nullptr;
  if (find_seq(jb, seq) >= 0) {
    QZ_LOG_RATELIMIT(&jb->rl_duplicate, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "duplicate packet, seq %u", seq);
    refusal = "duplicate";
  }
  if (refusal == nullptr && jb->held == 0 && jb->underrun) {
    jb->reference = h;
    if (jb->started) {
      jb->counters.restarts++;
      QZ_LOG_RATELIMIT(&jb->rl_empty, DEBUG_AUDIO, DEBUG_LEVEL_INFO, "Jitter buffer is empty, allow any packet");
      jb->started = false;
    }
    if (jb->ssrc_known && jb->expected_ssrc == h.ssrc) {
      const uint16_t gap = static_cast<uint16_t>(seq - jb->expected_seq);
      if (gap < 32767) jb->stats.ll += gap;
    } else if (jb->ssrc_known) {
      QZ_INFO(DEBUG_AUDIO, "Changing expected ssrc from %8.8X to %8.8X", jb->expected_ssrc, h.ssrc);
      jb_adapt_reset(jb);
    }
    jb->ssrc_known = true;
    jb->expected_ssrc = h.ssrc;
    jb->expected_seq = seq;
    jb_dtmf_reset(&jb->dtmf);
  } else if (refusal == nullptr && jb->held > 0 && !jb->started) {
    jb_check_frames_per_packet(jb, &h);
  }
  if (refusal == nullptr && h.ssrc != jb->expected_ssrc) {
    QZ_LOG_RATELIMIT(&jb->rl_packet, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "unexpected ssrc %8.8X, expecting %8.8X",
                     h.ssrc, jb->expected_ssrc);
    jb->started = jb->resync = true;
    jb->counters.rejected++;
    refusal = "ssrc";
  }
  if (refusal == nullptr) {
    jb->resync = false;
    if (jb->counters.fetches_since_add >= 10)
      QZ_LOG_RATELIMIT(&jb->rl_fetches, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                       "%i fetches since last add (expected seq %hu, actual seq %hu)",
                       static_cast<int>(jb->counters.fetches_since_add), jb->expected_seq, seq);
    jb->counters.fetches_since_add = 0;
    const int32_t d = seq_distance(seq, jb->expected_seq);
    if (d >= static_cast<int32_t>(jb->slot_limit + 5000 / jb->ms_per_packet)) {
      jb->counters.rejected++;
      jb->started = jb->resync = true;
      refusal = "far ahead";
    } else if (d < 0) {
      jb->stats.late++;
      jb->counters.late++;
      int32_t *lost = std::find(jb->lost_list, jb->lost_list + JB_LOST_LIST, static_cast<int32_t>(seq));
      if (lost != jb->lost_list + JB_LOST_LIST) {
        *lost = -1;
        adapt_to_jitter(jb, h.timestamp, nullptr);
        jb->drop_counter = 0;
      } else {
        QZ_LOG_RATELIMIT(&jb->rl_duplicate, DEBUG_AUDIO, DEBUG_LEVEL_WARNING,
                         "assumed duplicated packet, expected seq %u, actual seq %u", jb->expected_seq, seq);
        jb->started = true;
      }
      refusal = "behind";
    }
  }
  int64_t j = 0;
  if (refusal == nullptr) {
    adapt_to_jitter(jb, h.timestamp, &j);
    if (j >= 501) {
      QZ_LOG_RATELIMIT(&jb->rl_late, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "Late packet: packet jitter %d ms",
                       static_cast<int>(j));
      jb->stats.late++;
      jb->counters.late++;
      jb->drop_counter = 0;
      refusal = "late";
    }
  }
  if (refusal != nullptr) {
    os_lock_release(&jb->lock);
    jb->free_packet(owner, packet);
    return 0;
  }

  int32_t free_slot = -1;
  for (uint32_t i = 0; i < jb->slot_limit && free_slot < 0; i++)
    if (!jb->slots[i].in_use) free_slot = static_cast<int32_t>(i);
  if (free_slot < 0) {
    int32_t oldest = 0;
    for (uint32_t i = 1; i < jb->slot_limit; i++)
      if (seq_distance(jb->slots[i].header.sequence_number, jb->slots[oldest].header.sequence_number) < 0)
        oldest = static_cast<int32_t>(i);
    hand_back(jb, jb->slots[oldest]);
    jb->slots[oldest].in_use = false;
    jb->expected_seq++;
    jb->stats.late++;
    jb->counters.late++;
    jb->stats.ll++;
    jb->drop_counter = 0;
    free_slot = oldest;
  } else {
    jb->held++;
  }
  jb_slot_t &slot = jb->slots[free_slot];
  slot.in_use = true;
  slot.header = h;
  slot.packet_length = static_cast<uint32_t>(length);
  slot.header_length = static_cast<uint32_t>(header_length);
  slot.packet = packet;
  slot.owner = owner;
  jb->counters.stored++;

  const int64_t now = jb_now_ms();
  const int64_t since_fetch = jb->fetched ? now - jb->last_fetch_ms : 0;
  const int64_t latency = int64_t{jb->held} * jb->ms_per_packet +
                          int64_t{jb->decode.size - jb->decode.offset} * 1000 / static_cast<int64_t>(jb->sample_rate) +
                          j - since_fetch;
  jb->current_latency_ms = static_cast<int32_t>(std::clamp<int64_t>(latency, 0, INT32_MAX));
  jb->counters.latency_sum += jb->current_latency_ms;
  jb->counters.latency_count++;
  os_lock_release(&jb->lock);
  return 1;
}

int32_t audio_jitter_buffer_fetch_audio(audio_jitter_buffer_t *jb, audio_frame_t *frame, uint32_t *timestamp,
                                        dtmf_event_t *dtmf_event) {
  if (dtmf_event != nullptr) *dtmf_event = DTMF_NO_EVENT;
  if (!jb->init || frame->sample_rate == 0) {
    audio_silence(frame);
    if (timestamp != nullptr) *timestamp = 0;
    return -1;
  }
  const bool direct = frame->sample_rate == jb->sample_rate;
  QZ_ASSERT(direct || jb->resampler != nullptr, "jb->resampler: jb->sample_rate=%lu, audio->sample_rate=%lu",
            static_cast<unsigned long>(jb->sample_rate), static_cast<unsigned long>(frame->sample_rate));
  int16_t *out = direct ? frame->samples : jb->staging;
  os_lock_obtain(&jb->lock);
  jb_stats_sample(&jb->stats.fill, uint64_t{jb->ms_per_packet} * jb->held +
                                       uint64_t{jb->decode.size - jb->decode.offset} * 1000 / jb->sample_rate);
  jb_stats_sample(&jb->stats.ls, jb->min_target_ms);
  jb_stats_sample(&jb->stats.lat, static_cast<uint64_t>(std::max(jb->current_latency_ms, 0)));
  uint64_t needed = direct ? frame->number_of_samples : jb->sample_rate * frame->number_of_samples / frame->sample_rate;
  if (!direct) needed = std::min<uint64_t>(needed, JB_STAGING_SAMPLES);
  uint64_t copied = 0;
  int32_t result = -1;
  bool have_ts = false;
  uint32_t out_ts = 0;
  for (;;) {
    const uint32_t remaining = jb->decode.size - jb->decode.offset;
    if (remaining > 0) {
      if (!have_ts) {
        result = jb->playing_seq;
        out_ts = jb->read_ts;
        have_ts = true;
        jb->read_ts += static_cast<uint32_t>(frame->number_of_samples * jb->rtp_clock_rate / frame->sample_rate);
      }
      const uint64_t n = std::min<uint64_t>(remaining, needed - copied);
      memcpy(out + copied, jb->decode.samples + jb->decode.offset, n * sizeof(int16_t));
      jb->decode.offset += static_cast<uint32_t>(n);
      copied += n;
    }
    if (copied == needed) break;
    QZ_ASSERT(jb->decode.offset == jb->decode.size, "offset=%u, size=%u", jb->decode.offset, jb->decode.size);
    next_frame(jb);
  }
  if (!direct) {
    audio_frame_t in{};
    audio_make(&in, jb->sample_rate, needed, jb->staging);
    const uint64_t capacity = frame->number_of_samples;
    if (audio_resampler_next(jb->resampler, &in, frame) != ERROR_SUCCESS) {
      QZ_LOG_RATELIMIT(&jb->rl_decode, DEBUG_AUDIO, DEBUG_LEVEL_WARNING, "could not resample audio");
      frame->number_of_samples = capacity;
      audio_silence(frame);
    }
  }
  jb_dtmf_process_output(&jb->dtmf, out_ts, frame, dtmf_event);
  jb->last_output_ts = out_ts;
  jb->last_fetch_ms = jb_now_ms();
  jb->fetched = true;
  os_lock_release(&jb->lock);
  if (timestamp != nullptr) *timestamp = out_ts;
  return result;
}

uint32_t audio_jitter_buffer_get_current_target_ms(audio_jitter_buffer_t *jb) {
  os_lock_obtain(&jb->lock);
  const uint32_t v = jb->target_ms;
  os_lock_release(&jb->lock);
  return v;
}

int32_t audio_jitter_buffer_get_current_latency_ms(audio_jitter_buffer_t *jb) {
  os_lock_obtain(&jb->lock);
  const int32_t v = jb->init ? jb->current_latency_ms : 0;
  os_lock_release(&jb->lock);
  return v;
}

void audio_jitter_buffer_set_minimum_latency_ms(audio_jitter_buffer_t *jb, uint32_t ms) {
  os_lock_obtain(&jb->lock);
  jb->min_target_ms = std::max(jb->creation_min_ms, ms);
  os_lock_release(&jb->lock);
}

void audio_jitter_buffer_set_drop_rate(audio_jitter_buffer_t *jb, int32_t rate) {
  jb->drop_rate = rate;
  QZ_DEBUG(DEBUG_AUDIO, "Setting jitter buffer drop rate to %i", rate);
}

bool audio_jitter_buffer_empty(audio_jitter_buffer_t *jb) {
  os_lock_obtain(&jb->lock);
  const bool v = jb->held == 0 && jb->underrun;
  os_lock_release(&jb->lock);
  return v;
}

bool jitter_buffer_ready(audio_jitter_buffer_t *jb) {
  os_lock_obtain(&jb->lock);
  const bool v = jb->init;
  os_lock_release(&jb->lock);
  return v;
}
