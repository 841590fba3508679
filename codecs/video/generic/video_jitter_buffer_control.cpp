// Lip-sync targets, delays, stopping and statistics of the video jitter buffer.

#include <algorithm>

#include "base/qzc/os/qz_printf.h"
#include "codecs/video/generic/video_jitter_buffer.h"

error_code video_jitter_buffer_set_target(video_jitter_buffer_t *jb, uint32_t rtp_timestamp) {
  os_cond_obtain(&jb->cond);
  if (jb->state != VJB_STATE_NORMAL) {
    QZ_INFO(DEBUG_LIPSYNC, "Discarding target arriving too early (state %d, ts %u).", jb->state, rtp_timestamp);
    os_cond_release(&jb->cond);
    return ERROR_SUCCESS;
  }
  const qz_time now = jb->clock();
  const qz_dur period = vjb_rtp_ticks(int64_t{1} << 32);
  qz_dur candidate = now - vjb_rtp_ticks(rtp_timestamp);
  // Express the candidate in the wrap epoch of the current offset: get_next
  // moves the offset forward by a period only once the output crosses.
  if (rtp_timestamp <= 0xFFFFF && jb->last_output_ts > 0xFFF00000u) {
    candidate -= period;
    QZ_LOG_RATELIMIT(&jb->ratelimit, DEBUG_LIPSYNC, DEBUG_LEVEL_INFO,
                     "Target timestamp wrap: last output %u -> new %u (target %p{qz_reltime}).", jb->last_output_ts,
                     rtp_timestamp, &now);
  } else if (rtp_timestamp > 0xFFF00000u && jb->last_output_ts <= 0xFFFFF) {
    candidate += period;
    QZ_LOG_RATELIMIT(&jb->ratelimit, DEBUG_LIPSYNC, DEBUG_LEVEL_INFO,
                     "Target timestamp unwrap: last output %u -> new %u (target %p{qz_reltime}).", jb->last_output_ts,
                     rtp_timestamp, &now);
  }
  const qz_dur jump = candidate - jb->target_offset;
  if (jump < -qz_dur_from_ms(400) || jump > qz_dur_from_ms(400))
    QZ_LOG_RATELIMIT(&jb->ratelimit, DEBUG_LIPSYNC, DEBUG_LEVEL_WARNING,
                     "Target timestamp makes excessive jump: jump %p{qz_dur} offset %p{qz_dur} -> %p{qz_dur} wraps %d "
                     "target %p{qz_reltime} (from %u).",
                     &jump, &jb->target_offset, &candidate, jb->wraps, &now, rtp_timestamp);
  QZ_DEBUG(DEBUG_LIPSYNC, "Target timestamp update: jump %p{qz_dur} (offset %p{qz_dur} -> %p{qz_dur}).", &jump,
           &jb->target_offset, &candidate);
  __atomic_store_n(&jb->target_offset, candidate, __ATOMIC_RELAXED);
  os_cond_signal(&jb->cond);
  os_cond_release(&jb->cond);
  return ERROR_SUCCESS;
}

qz_dur video_jitter_buffer_get_target_offset(const video_jitter_buffer_t *jb) {
  const int32_t state = __atomic_load_n(&jb->state, __ATOMIC_RELAXED);
  return state == VJB_STATE_NORMAL || state == VJB_STATE_END ? __atomic_load_n(&jb->target_offset, __ATOMIC_RELAXED)
                                                             : 0;
}

error_code video_jitter_buffer_set_min_delay(video_jitter_buffer_t *jb, qz_dur delay) {
  if (delay < 0) return ERROR_INVALID_ARGUMENT;
  os_cond_obtain(&jb->cond);
  jb->min_delay = delay;
  os_cond_signal(&jb->cond);
  os_cond_release(&jb->cond);
  return ERROR_SUCCESS;
}

error_code video_jitter_buffer_stop(video_jitter_buffer_t *jb) {
  os_cond_obtain(&jb->cond);
  error_code result = ERROR_SUCCESS;
  const int32_t size = binheap_count(&jb->heap);
  switch (jb->state) {
    case VJB_STATE_NOTHING_YET:
      QZ_INFO(DEBUG_VIDEO, "Setting stop on jitter buffer in NOTHING_YET (%d).", size);
      break;
    case VJB_STATE_FIRST_WAIT:
      QZ_INFO(DEBUG_VIDEO, "Setting stop on jitter buffer in FIRST_WAIT (%d).", size);
      break;
    case VJB_STATE_NORMAL:
      QZ_INFO(DEBUG_VIDEO, "Setting stop on jitter buffer in NORMAL (%d).", size);
      break;
    default:
      QZ_WARN(DEBUG_VIDEO, "Can't set stop on jitter buffer in state %d.", jb->state);
      result = ERROR_INVALID_ARGUMENT;
  }
  if (result == ERROR_SUCCESS) {
    __atomic_store_n(&jb->state, VJB_STATE_END, __ATOMIC_RELAXED);
    os_cond_signal(&jb->cond);
  }
  os_cond_release(&jb->cond);
  return result;
}

error_code video_jitter_buffer_deinit(video_jitter_buffer_t *jb) {
  if (jb->state != VJB_STATE_END) {
    QZ_WARN(DEBUG_VIDEO, "Attempted deinit when not in END state (%d).", jb->state);
    return ERROR_INVALID_ARGUMENT;
  }
  if (binheap_count(&jb->heap) > 0) {
    QZ_WARN(DEBUG_VIDEO, "Attempted deinit on nonempty jitter buffer (size = %d).", binheap_count(&jb->heap));
    return ERROR_INVALID_ARGUMENT;
  }
  QZ_INFO(DEBUG_VIDEO, "Destroying jitter buffer.");
  // The meters' buckets live in the record: nothing to free.
  os_cond_destroy(&jb->cond);
  __atomic_store_n(&jb->state, VJB_STATE_UNINITIALISED, __ATOMIC_RELAXED);
  return ERROR_SUCCESS;
}

error_code video_jitter_buffer_get_stats(video_jitter_buffer_t *jb, video_jitter_buffer_stats_t *stats) {
  if (jb == nullptr || stats == nullptr) return ERROR_INVALID_ARGUMENT;
  os_cond_obtain(&jb->cond);
  const int32_t count = binheap_count(&jb->heap);
  stats->packets_buffered = static_cast<uint32_t>(count);
  stats->overflow_count = static_cast<uint32_t>(jb->overflow_count);
  stats->rtp_time_buffered = 0;
  if (count > 0) {
    const auto *top = static_cast<const rtp_packet_t *>(binheap_peek(&jb->heap));
    const uint32_t top_ts = static_cast<uint32_t>(top->data[4]) << 24 | static_cast<uint32_t>(top->data[5]) << 16 |
                            static_cast<uint32_t>(top->data[6]) << 8 | top->data[7];
    stats->rtp_time_buffered = vjb_rtp_ticks(vjb_ts_distance(top_ts, jb->last_inserted_ts));
  }
  stats->packet_delay_average = time_measure_rolling_average_over(&jb->packet_delay, qz_dur_from_secs(1));
  stats->packet_delay_min = jb->packet_delay_min;
  stats->packet_delay_max = jb->packet_delay_max;
  stats->target_delay_average = time_measure_rolling_average_over(&jb->target_delay, qz_dur_from_secs(1));
  stats->target_delay_min = jb->target_delay_min;
  stats->target_delay_max = jb->target_delay_max;
  jb->overflow_count = 0;
  jb->packet_delay_min = jb->target_delay_min = qz_dur_from_secs(10);
  jb->packet_delay_max = jb->target_delay_max = 0;
  os_cond_release(&jb->cond);
  return ERROR_SUCCESS;
}

error_code video_jitter_buffer_debug_stats(video_jitter_buffer_t *jb, char *text, size_t size) {
  if (size == 0) return ERROR_SUCCESS;
  text[0] = '\0';
  os_cond_obtain(&jb->cond);
  size_t used = 0;
  auto room = [&] { return used + 1 < size; };
  auto add = [&](int n) { used = std::min(size - 1, used + static_cast<size_t>(std::max(n, 0))); };
  if (room())
    add(qz_sprintf(text + used, size - used, "size %4d wacko %3d reorder_wait %p{qz_dur}\n", binheap_count(&jb->heap),
                   jb->wacko_count, &jb->reorder_wait));
  if (room())
    add(qz_sprintf(text + used, size - used, "sequence %5hu RTP ts %u wraps %d\n", jb->next_seq, jb->last_output_ts,
                   jb->wraps));
  if (room()) add(qz_sprintf(text + used, size - used, "target offset %p{qz_dur}\n", &jb->target_offset));
  os_cond_release(&jb->cond);
  return ERROR_SUCCESS;
}

int32_t video_jitter_buffer_set_max_entries(video_jitter_buffer_t *jb, int32_t n) {
  jb->max_entries = std::min(n, binheap_capacity(&jb->heap));
  return jb->max_entries;
}
