// Insertion, ordering and playout timing of the video jitter buffer.

#include "codecs/video/generic/video_jitter_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

qz_dur dur_ms(int64_t n) { return qz_dur_from_ms(n); }

uint16_t packet_seq(const rtp_packet_t *p) { return static_cast<uint16_t>(p->data[2] << 8 | p->data[3]); }
uint32_t packet_ts(const rtp_packet_t *p) {
  return static_cast<uint32_t>(p->data[4]) << 24 | static_cast<uint32_t>(p->data[5]) << 16 |
         static_cast<uint32_t>(p->data[6]) << 8 | p->data[7];
}
qz_time packet_arrival(const rtp_packet_t *p) { return static_cast<qz_time>(p->time); }

bool packet_less(const void *a, const void *b) {
  return rtp_packet_less_than(static_cast<const rtp_packet_t *>(a), static_cast<const rtp_packet_t *>(b));
}

// Remembers the arrival and finds by how long this packet was overtaken.
void vjb_reorder_list_append(video_jitter_buffer_t *jb, uint16_t seq, qz_time arrival) {
  if (jb->reorder_count == VJB_REORDER_NODES) jb->reorder_count--;  // the oldest node is reused
  if (jb->reorder_count > 0 && vjb_seq_before(seq, jb->last_appended_seq) &&
      std::abs(vjb_seq_distance(seq, jb->last_appended_seq)) <= 16) {
    // Newest first: the node appended right after the first one that comes
    // before this packet is the first packet that overtook it.
    int overtaker = jb->reorder_head, stop = -1;
    for (int i = 0; i < jb->reorder_count; i++) {
      const int at = (jb->reorder_head + i) % VJB_REORDER_NODES;
      if (vjb_seq_before(jb->reorder_nodes[at].seq, seq)) {
        stop = at;
        break;
      }
      overtaker = at;
    }
    const vjb_reorder_node_t &found = jb->reorder_nodes[overtaker];
    const uint16_t found_seq = jb->reorder_nodes[stop >= 0 ? stop : overtaker].seq;
    const qz_dur m = arrival - found.arrival;
    const qz_dur m1 = m + dur_ms(1);
    QZ_DEBUG(DEBUG_VIDEO, "Found re-order between sequences: %hu-%hu time diff %p{qz_dur}", found_seq,
             jb->last_appended_seq, &m1);
    const qz_dur v = std::min(dur_ms(30), m1);
    jb->reorder_floor = std::max(jb->reorder_floor, v + dur_ms(1));
    if (v > jb->reorder_wait) {
      jb->reorder_wait = v;
      jb->reorder_reference = arrival;
      jb->reorder_floor = 0;
      QZ_INFO(DEBUG_VIDEO, "Using a re-ordering delay of %p{qz_dur} due to a re-ordering of %p{qz_dur} between seqs %hu-%hu",
              &v, &m, found_seq, jb->last_appended_seq);
    }
  }
  if (jb->reorder_wait > 0 && arrival - jb->reorder_reference > qz_dur_from_secs(10)) {
    const qz_dur step = std::min(dur_ms(2), jb->reorder_wait - jb->reorder_floor);
    if (step > 0) {
      const qz_dur lowered = jb->reorder_wait - step;
      QZ_WARN(DEBUG_VIDEO, "Decaying reorder wait from %p{qz_dur} to %p{qz_dur}", &jb->reorder_wait, &lowered);
      jb->reorder_wait = lowered;
    }
    jb->reorder_floor = 0;
    jb->reorder_reference = arrival;
  }
  jb->last_appended_seq = seq;
  jb->reorder_head = (jb->reorder_head + VJB_REORDER_NODES - 1) % VJB_REORDER_NODES;
  jb->reorder_nodes[jb->reorder_head] = vjb_reorder_node_t{arrival, seq};
  jb->reorder_count++;
}

// Pops the top packet and judges it against the expected sequence number.
error_code release_top(video_jitter_buffer_t *jb, rtp_packet_t **out, qz_time now) {
  auto *p = static_cast<rtp_packet_t *>(binheap_pop(&jb->heap));
  const uint16_t s = packet_seq(p);
  const uint32_t ts = packet_ts(p);
  error_code result = ERROR_SUCCESS;
  if (s == jb->next_seq) {
    jb->next_seq = static_cast<uint16_t>(s + 1);
  } else if (vjb_seq_before(jb->next_seq, s)) {
    result = ERROR_SEQUENCE_GAP;
    jb->next_seq = static_cast<uint16_t>(s + 1);
  } else {
    result = ERROR_OLD_SEQUENCE;
  }
  jb->last_output_ts = ts;
  QZ_TRACE(DEBUG_VIDEO, "Returning packet: sequence is %hu, next is %hu, error is %d.", s, jb->next_seq,
           static_cast<int>(result));
  const qz_dur packet_delay = now - packet_arrival(p);
  const qz_dur target_delay = now - (vjb_rtp_ticks(ts) + jb->target_offset);
  time_measure_add_value_at(&jb->packet_delay, packet_delay, now);
  time_measure_add_value_at(&jb->target_delay, target_delay, now);
  jb->packet_delay_min = std::min(jb->packet_delay_min, packet_delay);
  jb->packet_delay_max = std::max(jb->packet_delay_max, packet_delay);
  jb->target_delay_min = std::min(jb->target_delay_min, target_delay);
  jb->target_delay_max = std::max(jb->target_delay_max, target_delay);
  if (now - jb->last_delay_log > qz_dur_from_secs(60)) {
    const qz_dur p1 = time_measure_rolling_average_over(&jb->packet_delay, qz_dur_from_secs(1));
    const qz_dur p10 = time_measure_rolling_average_over(&jb->packet_delay, qz_dur_from_secs(10));
    const qz_dur t1 = time_measure_rolling_average_over(&jb->target_delay, qz_dur_from_secs(1));
    const qz_dur t10 = time_measure_rolling_average_over(&jb->target_delay, qz_dur_from_secs(10));
    QZ_INFO(DEBUG_VIDEO,
            "Delay { packet %p{qz_dur} last 1s %p{qz_dur} last 10s %p{qz_dur} }  Target { packet %p{qz_dur} last 1s "
            "%p{qz_dur} last 10s %p{qz_dur} }.",
            &packet_delay, &p1, &p10, &target_delay, &t1, &t10);
    jb->last_delay_log = now;
  }
  *out = p;
  return result;
}

// Waits on the condition for a duration; the injected clock may not be the
// condition's, so the deadline is taken on the internal clock.
error_code wait_for(video_jitter_buffer_t *jb, qz_dur wait) {
  return os_cond_wait_timeout(&jb->cond, time_internal_clock() + wait);
}

}  // namespace

error_code video_jitter_buffer_init(video_jitter_buffer_t *jb, void *heap_memory, size_t heap_size,
                                    time_clock_function clock) {
  memset(static_cast<void *>(jb), 0, sizeof *jb);
  jb->max_wait = qz_dur_from_secs(1);
  jb->wacko_limit = 5;
  os_cond_init(&jb->cond);
  const int32_t capacity = binheap_init(&jb->heap, heap_memory, heap_size, packet_less);
  jb->max_entries = std::min<int32_t>(capacity, VJB_MAX_ENTRIES);
  jb->clock = clock != nullptr ? clock : time_internal_clock;
  debug_ratelimit_init(&jb->ratelimit, qz_dur_from_secs(3));
  time_measure_init_static(&jb->packet_delay, jb->packet_delay_buckets, VJB_METER_BUCKETS, dur_ms(100));
  time_measure_init_static(&jb->target_delay, jb->target_delay_buckets, VJB_METER_BUCKETS, dur_ms(100));
  jb->packet_delay_min = jb->target_delay_min = qz_dur_from_secs(10);
  jb->state = VJB_STATE_NOTHING_YET;
  QZ_INFO(DEBUG_VIDEO, "Video jitter buffer initialised with %d entries (of %d heap size).", jb->max_entries, capacity);
  return ERROR_SUCCESS;
}

error_code video_jitter_buffer_insert(video_jitter_buffer_t *jb, rtp_packet_t *packet) {
  if (packet == nullptr || packet->data == nullptr) {
    QZ_WARN(DEBUG_VIDEO, "Null pointer passed (%s).", packet == nullptr ? "packet" : "data");
    return ERROR_INVALID_ARGUMENT;
  }
  // The sequence number and timestamp are read from the header: a shorter
  // packet would be read past its end.
  if (packet->length < static_cast<int32_t>(RTP_FIXED_HEADER_SIZE)) {
    QZ_WARN(DEBUG_VIDEO, "Packet too short for an RTP header (%d bytes).", packet->length);
    return ERROR_INVALID_ARGUMENT;
  }
  const uint16_t seq = packet_seq(packet);
  const uint32_t ts = packet_ts(packet);
  const qz_time arrival = packet_arrival(packet);
  QZ_TRACE(DEBUG_VIDEO, "Insert packet: size %d received %p{qz_reltime}, seq %d ts %u.", packet->length, &arrival,
           static_cast<int>(seq), ts);
  os_cond_obtain(&jb->cond);
  error_code result = ERROR_SUCCESS;
  const int32_t state = jb->state;
  if (state != VJB_STATE_NOTHING_YET && state != VJB_STATE_FIRST_WAIT && state != VJB_STATE_NORMAL) {
    QZ_WARN(DEBUG_VIDEO, "Insert called in non-receiving state (%d).", state);
    result = ERROR_INVALID_ARGUMENT;
  } else if (binheap_count(&jb->heap) >= jb->max_entries) {
    jb->overflow_count++;
    result = ERROR_OUT_OF_MEMORY;
  } else {
    if (state != VJB_STATE_NOTHING_YET) {
      const int32_t d = vjb_seq_distance(jb->wacko_reference, seq);
      if (d >= -256 && d <= 256) {
        jb->wacko_count = 0;
      } else {
        QZ_INFO(DEBUG_VIDEO,
                "Wacko packet: want packet around %hu but got %hu (jitter buffer currently contains %d packets).",
                jb->wacko_reference, seq, binheap_count(&jb->heap));
        jb->wacko_count++;
        if (binheap_count(&jb->heap) > 0 || jb->wacko_count < jb->wacko_limit) {
          result = ERROR_SEQUENCE_GAP;
        } else {
          QZ_INFO(DEBUG_VIDEO, "Seen %d wacko packets, assuming sender change.", jb->wacko_count);
          jb->next_seq = seq;
        }
      }
      if (result == ERROR_SUCCESS) jb->wacko_reference = seq;
    }
    if (result == ERROR_SUCCESS) {
      vjb_reorder_list_append(jb, seq, arrival);
      result = binheap_insert(&jb->heap, packet, nullptr);
      if (result != ERROR_SUCCESS) {
        QZ_INFO(DEBUG_VIDEO, "Heap insert failed with error %d.", static_cast<int>(result));
      } else {
        if (state == VJB_STATE_NOTHING_YET) {
          jb->state = VJB_STATE_FIRST_WAIT;
          jb->first_packet_time = jb->clock();
          jb->wacko_reference = seq;
          QZ_INFO(DEBUG_VIDEO, "Got first packet, entering FIRST_WAIT state at %p{qz_time}.", &jb->first_packet_time);
        }
        jb->last_inserted_ts = ts;
        os_cond_signal(&jb->cond);
      }
    }
  }
  os_cond_release(&jb->cond);
  return result;
}

error_code video_jitter_buffer_get_next(video_jitter_buffer_t *jb, rtp_packet_t **packet, int non_blocking,
                                        qz_dur *wait) {
  if (packet == nullptr) {
    QZ_WARN(DEBUG_VIDEO, "Null pointer passed as packet.");
    return ERROR_INVALID_ARGUMENT;
  }
  const qz_dur P = vjb_rtp_ticks(int64_t{1} << 32);
  const qz_dur Q = vjb_rtp_ticks((int64_t{1} << 32) - (int64_t{1} << 24));
  os_cond_obtain(&jb->cond);
  error_code result = ERROR_SUCCESS;
  for (;;) {
    const int32_t state = jb->state;
    if (state == VJB_STATE_NOTHING_YET) {
      QZ_DEBUG(DEBUG_VIDEO, "State is NOTHING_YET: waiting for something to turn up.");
      if (non_blocking) {
        result = ERROR_NO_DATA;
        break;
      }
      os_cond_wait(&jb->cond);
      continue;
    }
    if (state == VJB_STATE_FIRST_WAIT) {
      const qz_time now = jb->clock();
      const qz_dur remaining = jb->first_packet_time + jb->first_wait - now;
      if (remaining > 0) {
        QZ_DEBUG(DEBUG_VIDEO, "State is FIRST_WAIT: still inside wait time (%p{qz_dur} remaining).", &remaining);
        if (non_blocking) {
          if (wait != nullptr) *wait = remaining;
          result = ERROR_NO_DATA_YET;
          break;
        }
        wait_for(jb, remaining);
        continue;
      }
      const auto *top = static_cast<const rtp_packet_t *>(binheap_peek(&jb->heap));
      const uint32_t ts = packet_ts(top);
      jb->next_seq = packet_seq(top);
      __atomic_store_n(&jb->target_offset, now - jb->first_wait - vjb_rtp_ticks(ts), __ATOMIC_RELAXED);
      jb->last_output_ts = ts;
      __atomic_store_n(&jb->state, VJB_STATE_NORMAL, __ATOMIC_RELAXED);
      const qz_time first_target = vjb_rtp_ticks(ts) + jb->target_offset;
      QZ_INFO(DEBUG_VIDEO,
              "First wait over: start sequence at %hu, first target offset is %p{qz_dur} (from RTP %u -> %p{qz_time}).",
              jb->next_seq, &jb->target_offset, ts, &first_target);
      continue;
    }
    if (state == VJB_STATE_END) {
      QZ_DEBUG(DEBUG_VIDEO, "State is END, size is %d.", binheap_count(&jb->heap));
      result = binheap_count(&jb->heap) > 0 ? release_top(jb, packet, jb->clock()) : ERROR_END_OF_FILE;
      break;
    }
    if (state != VJB_STATE_NORMAL) {
      QZ_WARN(DEBUG_VIDEO, "In bad state %d.", state);
      result = ERROR_INVALID_ARGUMENT;
      break;
    }
    QZ_TRACE(DEBUG_VIDEO, "State is NORMAL, size is %d.", binheap_count(&jb->heap));
    if (binheap_count(&jb->heap) == 0) {
      QZ_TRACE(DEBUG_VIDEO, "Buffer empty, waiting.");
      if (non_blocking) {
        result = ERROR_NO_DATA;
        break;
      }
      os_cond_wait(&jb->cond);
      continue;
    }
    const auto *top = static_cast<const rtp_packet_t *>(binheap_peek(&jb->heap));
    const qz_time a = packet_arrival(top);
    const uint32_t ts = packet_ts(top);
    const uint16_t s = packet_seq(top);
    qz_time target = vjb_rtp_ticks(ts) + jb->target_offset;
    const qz_time now = jb->clock();
    QZ_TRACE(DEBUG_VIDEO, "Buffer nonempty, min packet seq %hu ts %u received %p{qz_reltime} -> target %p{qz_reltime}.",
             s, ts, &a, &target);
    if (ts <= 0xFFFFF && target + Q < now) {
      const qz_time before = target;
      __atomic_store_n(&jb->target_offset, jb->target_offset + P, __ATOMIC_RELAXED);
      jb->wraps++;
      target += P;
      QZ_INFO(DEBUG_VIDEO, "Timestamp wrapping detected (raw ts %u target %p{qz_reltime} -> %p{qz_reltime}).", ts,
              &before, &target);
    } else if (ts > 0xFFF00000u && now < target - Q) {
      const qz_time before = target;
      __atomic_store_n(&jb->target_offset, jb->target_offset - P, __ATOMIC_RELAXED);
      jb->wraps--;
      target -= P;
      QZ_INFO(DEBUG_VIDEO, "Timestamp unwrapping detected (raw ts %u target %p{qz_reltime} -> %p{qz_reltime}).", ts,
              &before, &target);
    }
    if (vjb_seq_before(s, jb->next_seq)) {
      QZ_DEBUG(DEBUG_VIDEO, "Have old packet, returning it immediately.");
      result = release_top(jb, packet, now);
      break;
    }
    const qz_dur waited = now - a;
    qz_dur min_wait = 0;
    if (jb->min_delay > 0 && waited < jb->min_delay) {
      min_wait = jb->min_delay - waited;
      QZ_TRACE(DEBUG_VIDEO, "Packet delay %p{qz_dur} (received %p{qz_reltime}) < minimum delay %p{qz_dur}: min wait %p{qz_dur}.",
               &waited, &a, &jb->min_delay, &min_wait);
    }
    if (jb->reorder_wait > 0) {
      const qz_dur r = jb->reorder_wait - waited;
      if (r > 0) {
        QZ_DEBUG(DEBUG_VIDEO, "Reorder wait on seq %hu (next %hu) for %p{qz_dur}.", s, jb->next_seq, &r);
        min_wait = std::max(min_wait, r);
      }
    }
    qz_dur target_wait = target - jb->display_latency - now;
    if (target_wait < jb->min_target_wait) {
      QZ_TRACE(DEBUG_VIDEO, "Target wait too short: %p{qz_dur} from target %p{qz_reltime}.", &target_wait, &target);
      target_wait = 0;
    } else {
      QZ_TRACE(DEBUG_VIDEO, "Target wait normal: %p{qz_dur} from target %p{qz_reltime}.", &target_wait, &target);
    }
    const qz_dur max_left = a + jb->max_wait - now;
    if (max_left <= 0) {
      QZ_LOG_RATELIMIT(&jb->ratelimit, DEBUG_VIDEO, DEBUG_LEVEL_INFO,
                       "Maximum wait exceeded (%p{qz_dur}): packet received %p{qz_reltime}, return it now.", &max_left,
                       &a);
      result = release_top(jb, packet, now);
      break;
    }
    qz_dur w = std::max(min_wait, target_wait);
    if (w > max_left) {
      w = max_left;
    } else if (w <= 0) {
      QZ_TRACE(DEBUG_VIDEO, "Wait %p{qz_dur} is nonpositive.", &w);
      result = release_top(jb, packet, now);
      break;
    }
    QZ_DEBUG(DEBUG_VIDEO, "Now wait at most %p{qz_dur} (from min %p{qz_dur} target %p{qz_dur} max %p{qz_dur}).", &w,
             &min_wait, &target_wait, &max_left);
    if (non_blocking) {
      if (wait != nullptr) *wait = w;
      result = ERROR_NO_DATA_YET;
      break;
    }
    if (wait_for(jb, w) == ERROR_TIMEOUT) {
      QZ_TRACE(DEBUG_VIDEO, "Wait returned timeout after %p{qz_dur}, giving up.", &w);
      result = release_top(jb, packet, jb->clock());
      break;
    }
    QZ_TRACE(DEBUG_VIDEO, "Wait returned before timeout, trying again.");
  }
  os_cond_release(&jb->cond);
  return result;
}
