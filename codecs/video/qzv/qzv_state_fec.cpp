// The FEC level: raised when too few pictures are acknowledged, lowered
// after a hold, limited by the receiver's loss reports.

#include "base/qzc/debug/debug.h"
#include "codecs/video/qzv/qzv_state.h"

// Runs one of three branches (fixed level, IDR picture, periodic decision) and then ages the loss
// bound whichever branch was taken, so the bound keeps decaying under a fixed level too.
void qzv_fec_after_frame(qzv_state_t *s, bool idr) {
  qz_time now = s->params.time_function();
  if (s->fec_fixed) {
    s->acks = s->nacks = 0;
  } else if (idr) {
    // Only max_fec limits this raise, not fec_bound, so the level may end up above the bound; a
    // later decision can bring it down again.
    if (s->fec_raise_on_idr && s->fec_level < s->params.max_fec) {
      s->fec_level++;
      QZ_INFO(DEBUG_VIDEO, "QZV: Increasing FEC to %d (on IDR frame).", static_cast<int>(s->fec_level));
      s->fec_changed = now;
      s->fec_raise_on_idr = false;
    }
    s->acks = s->nacks = 0;
  } else if (now >= s->next_decision) {
    // With max_fec 10 and a reported bound of 4 the limit is 4; with no loss report yet it stays
    // 10.
    int32_t limit = static_cast<int32_t>(s->params.max_fec);
    if (s->rr_seen && s->fec_bound < limit) limit = s->fec_bound;
    int32_t feedback = s->acks + s->nacks;
    // With too little feedback the counts are kept and carried into the next interval.
    if (feedback >= s->params.min_feedback && s->newest >= s->params.min_feedback) {
      // Integer division rounds down: 39 ACKs and 11 NACKs give 78. The zero test matters when
      // min_feedback is 0.
      int share = feedback ? s->acks * 100 / feedback : 0;
      QZ_DEBUG(DEBUG_VIDEO, "QZV: FEC decision: FEC %d bound %d  ACK/NACK %d/%d (%d%%).",
               static_cast<int>(s->fec_level), s->fec_bound, s->acks, s->nacks, share);
      if (s->max_ack > 0) {
        if (share < s->params.ack_percent) {
          if (static_cast<int32_t>(s->fec_level) < limit) {
            s->fec_level++;
            s->fec_changed = now;
            QZ_INFO(DEBUG_VIDEO, "QZV: Increasing FEC to %d.", static_cast<int>(s->fec_level));
          }
        } else if (static_cast<int32_t>(s->fec_level) > limit && now - s->fec_changed >= s->params.fec_down_hold) {
          // One step per hold: going from level 6 to a limit of 4 takes two separate decisions,
          // each a full fec_down_hold after the last change.
          s->fec_level--;
          s->fec_changed = now;
          QZ_INFO(DEBUG_VIDEO, "QZV: Decreasing FEC to %d.", static_cast<int>(s->fec_level));
        }
      }
      s->acks = s->nacks = 0;
    }
    s->next_decision = now + s->params.fec_interval;
  }
  if (now - s->bound_time >= s->params.bound_decay) {
    if (s->fec_bound > 0) {
      s->fec_bound--;
      QZ_DEBUG(DEBUG_VIDEO, "QZV: Decreasing FEC bound to %d.", s->fec_bound);
    }
    s->fec_changed = now;
    s->bound_time = now;
  }
}

// Finds the highest nonzero counter: {9,4,0,1,0,0,0,0} gives 3, which lifts a bound of 2 but
// leaves a bound of 5 to decay.
error_code qzv_handle_rtcp_quorvane_rr(qzv_state_t *s, const qzv_loss_report_t *report) {
  if (!report->has_loss) return ERROR_SUCCESS;
  os_lock_obtain(&s->lock);
  int last = 0;
  for (int i = 0; i < 8; i++) {
    s->stats.loss_totals[i] += report->counters[i];
    if (report->counters[i]) last = i;
  }
  const uint8_t *c = report->counters;
  QZ_TRACE(DEBUG_VIDEO, "QZV: Packet loss report:  %d %d %d %d %d %d %d %d  (max %d).", c[0], c[1], c[2], c[3], c[4],
           c[5], c[6], c[7], last);
  // An equal value counts as well, because it restarts the decay timer and so holds the bound
  // while such loss goes on.
  if (last >= s->fec_bound) {
    if (last > s->fec_bound) QZ_DEBUG(DEBUG_VIDEO, "QZV: Increasing FEC bound to %d.", last);
    s->fec_bound = last;
    s->bound_time = s->params.time_function();
  }
  s->rr_seen = true;
  os_lock_release(&s->lock);
  return ERROR_SUCCESS;
}

error_code qzv_next_fec(qzv_state_t *s, uint32_t *level) {
  os_lock_obtain(&s->lock);
  *level = s->fec_level;
  os_lock_release(&s->lock);
  return ERROR_SUCCESS;
}

error_code qzv_set_fixed_fec(qzv_state_t *s, uint32_t level) {
  os_lock_obtain(&s->lock);
  if (level == QZV_FEC_ADAPTIVE) {
    // The level stays where it was and adaptive decisions continue from there.
    s->fec_fixed = false;
  } else {
    if (level > s->params.max_fec)
      QZ_WARN(DEBUG_VIDEO, "QZV: Fixed FEC value %u greater than configured maximum %u?", level, s->params.max_fec);
    // The packet prefix carries at most 15 parity packets.
    s->fec_level = level > QZV_FEC_LEVEL_MAX ? QZV_FEC_LEVEL_MAX : level;
    s->fec_fixed = true;
  }
  os_lock_release(&s->lock);
  return ERROR_SUCCESS;
}
