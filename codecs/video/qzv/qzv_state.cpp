#include "codecs/video/qzv/qzv_state.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

#define QZV_LOG(level, ...) QZ_LOG(DEBUG_VIDEO, level, "QZV: " __VA_ARGS__)

namespace {

constexpr int32_t QZV_SKIPS_BEFORE_IDR = 16;

qz_time now_of(const qzv_state_t *s) { return s->params.time_function(); }

struct state_guard {
  explicit state_guard(qzv_state_t *s) : s(s) {
    os_lock_obtain(&s->lock);
    if (s->params.check_lists) qzv_check_consistency(s);
  }
  ~state_guard() {
    if (s->params.check_lists) qzv_check_consistency(s);
    os_lock_release(&s->lock);
  }
  qzv_state_t *s;
};

dlist *list_of(qzv_state_t *s, int state) {
  switch (state) {
    case QZV_FRAME_UNSENT: return &s->unsent;
    case QZV_FRAME_INFLIGHT: return &s->inflight;
    case QZV_FRAME_ACKED: return &s->acked;
    default: return &s->free_list;
  }
}

void list_remove(qzv_state_t *s, qzv_frame_t *f) {
  dlist *list = list_of(s, f->state);
  if (s->params.check_lists) {
    uint64_t count = 0;
    bool found = false;
    for (auto *p = static_cast<qzv_frame_t *>(dlist_head(list)); p && count <= list->count;
         p = static_cast<qzv_frame_t *>(dlist_next_i(p))) {
      count++;
      found = found || p == f;
    }
    if (!found) debug_assert_failed(__FILE__, __LINE__, __func__, "found", "Frame not found in list.");
    if (count > list->count)
      debug_assert_failed(__FILE__, __LINE__, __func__, "count <= list->size", "List is longer than it says it is.");
    if (count != list->count)
      debug_assert_failed(__FILE__, __LINE__, __func__, "count == list->size", "List size is incorrect.");
  }
  dlist_remove_i(list, f);
}

void move_to(qzv_state_t *s, qzv_frame_t *f, int state) {
  list_remove(s, f);
  f->state = state;
  dlist_push_back_i(list_of(s, state), f);
}

void clear_record(qzv_frame_t *f) {
  dlist_node links = f->links;
  memset(static_cast<void *>(f), 0, sizeof *f);
  f->links = links;
  f->state = QZV_FRAME_FREE;
  f->number = -1;
  f->ref = -1;
}

// Back to the free list; every pointer to it is forgotten.
void free_frame(qzv_state_t *s, qzv_frame_t *f) {
  list_remove(s, f);
  for (auto &slot : s->ltrf)
    if (slot == f) slot = nullptr;
  if (s->ltrf_send == f) s->ltrf_send = nullptr;
  if (s->ltrf_refer == f) s->ltrf_refer = nullptr;
  if (s->strf_refer == f) s->strf_refer = nullptr;
  clear_record(f);
  dlist_push_back_i(&s->free_list, f);
}

qzv_frame_t *head_of(dlist *list) { return static_cast<qzv_frame_t *>(dlist_head(list)); }
qzv_frame_t *next_of(qzv_frame_t *f) { return static_cast<qzv_frame_t *>(dlist_next_i(f)); }

void nack_one(qzv_state_t *s, qzv_frame_t *f) {
  QZV_LOG(DEBUG_LEVEL_TRACE, "NACK of frame %lld.", static_cast<long long>(f->number));
  s->nacks++;
  s->stats.frames_nacked++;
  if (f->number > s->max_nack) s->max_nack = f->number;
  if (f->is_idr) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Bad IDR frame.");
    s->stats.idr_nacked++;
  }
  if (f->refers_ltrf) {
    s->orl = false;
    s->stats.ltrf_ref_nacked++;
    QZV_LOG(DEBUG_LEVEL_INFO, "Stream still broken after reference to LTRF %d.", f->ref_ltrf_idx);
  }
  if (f->refers_strf) {
    s->ors = false;
    s->stats.strf_ref_nacked++;
    QZV_LOG(DEBUG_LEVEL_INFO, "Stream still broken after reference to STRF.");
  }
  if (f->is_ltrf) {
    s->osl = false;
    QZV_LOG(DEBUG_LEVEL_INFO, "Bad LTRF %d (on frame itself).", f->ltrf_idx);
  }
  if (f->sends_ltrf) {
    s->stats.ltrf_send_nacked++;
    qzv_frame_t *marked = s->ltrf[f->sent_ltrf_idx];
    if (marked && marked != f) free_frame(s, marked);
    s->osl = false;
    QZV_LOG(DEBUG_LEVEL_INFO, "Bad LTRF %d (on MMCO frame).", f->sent_ltrf_idx);
  }
  free_frame(s, f);
}

// In-flight pictures too far behind the newest feedback count as lost.
void nack_old(qzv_state_t *s) {
  qzv_frame_t *f = head_of(&s->inflight);
  while (f) {
    qzv_frame_t *next = next_of(f);
    if (f->number + s->params.max_outstanding < s->max_ack || f->number + s->params.max_outstanding < s->max_nack)
      nack_one(s, f);
    f = next;
  }
}

void nack_chain(qzv_state_t *s, qzv_frame_t *f) {
  int state = f->state;
  int64_t broken = f->number;
  qzv_frame_t *next = next_of(f);
  nack_one(s, f);
  for (qzv_frame_t *p = next; p;) {
    qzv_frame_t *after = next_of(p);
    if (p->state == state && !p->is_idr && p->ref == broken) {
      broken = p->number;
      nack_one(s, p);
    }
    p = after;
  }
}

void ack_one(qzv_state_t *s, qzv_frame_t *f) {
  QZV_LOG(DEBUG_LEVEL_TRACE, "ACK of frame %lld.", static_cast<long long>(f->number));
  s->acks++;
  s->stats.frames_acked++;
  if (f->number > s->max_ack) s->max_ack = f->number;
  if (f->is_idr) {
    s->idr_ok = true;
    s->osl = false;
    s->good_ltrf = 0;
    s->stats.idr_acked++;
    QZV_LOG(DEBUG_LEVEL_INFO, "New good LTRF 0 (IDR).");
  }
  if (f->refers_ltrf) {
    s->orl = false;
    s->stats.healed_by_ltrf++;
    QZV_LOG(DEBUG_LEVEL_INFO, "Stream fixed by reference to LTRF %d.", f->ref_ltrf_idx);
  }
  if (f->refers_strf) {
    s->ors = false;
    s->stats.healed_by_strf++;
    QZV_LOG(DEBUG_LEVEL_INFO, "Stream fixed by reference to STRF.");
  }
  if (f->sends_ltrf) {
    s->osl = false;
    s->stats.ltrf_send_acked++;
    if (s->ltrf[f->sent_ltrf_idx]) {
      s->good_ltrf = f->sent_ltrf_idx;
      QZV_LOG(DEBUG_LEVEL_INFO, "New good LTRF %d (sent in frame %lld).", f->sent_ltrf_idx,
              static_cast<long long>(f->number));
    } else {
      QZ_WARN(DEBUG_VIDEO, "QZV: Late ACK for LTRF %d, since discarded.", f->sent_ltrf_idx);
    }
  }
  move_to(s, f, QZV_FRAME_ACKED);
}

// Only the newest num_ref_frames - 2 acknowledged pictures that are not
// long-term references can still serve as references.
void trim_acked(qzv_state_t *s) {
  int64_t keep = s->params.num_ref_frames - 2, kept = 0;
  for (auto *f = static_cast<qzv_frame_t *>(dlist_tail(&s->acked)); f;) {
    auto *prev = static_cast<qzv_frame_t *>(dlist_prev_i(f));
    if (!f->is_ltrf && ++kept > keep) free_frame(s, f);
    f = prev;
  }
}

qzv_frame_t *inflight_with_number(qzv_state_t *s, int64_t number) {
  for (qzv_frame_t *f = head_of(&s->inflight); f; f = next_of(f))
    if (f->number == number) return f;
  return nullptr;
}

void handle_ack(qzv_state_t *s, qzv_frame_t *f) {
  // The picture and what it predicts from, down to an IDR.
  qzv_frame_t *chain[128];
  int length = 0;
  qzv_frame_t *idr = nullptr;
  for (qzv_frame_t *p = f; p && length < 128; p = p->is_idr ? nullptr : inflight_with_number(s, p->ref)) {
    chain[length++] = p;
    if (p->is_idr) idr = p;
  }
  if (idr && idr != f && s->idr_count >= 2) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Implicit ACK for IDR frame: treating as NACK.");
    nack_chain(s, idr);
  } else {
    for (int i = length - 1; i >= 0; i--) ack_one(s, chain[i]);
    trim_acked(s);
  }
  nack_old(s);
}

void make_idr_decision(qzv_state_t *s, qzv_control_t *control, bool raise_fec) {
  qzv_reset(s);
  s->osl = true;
  s->idr_count++;
  s->pending_idr++;
  if (raise_fec) s->fec_raise_on_idr = true;
  control->type = QZV_CONTROL_SEND_IDR;
  control->arg = 0;
}

void decide(qzv_state_t *s, qzv_control_t *control) {
  control->type = QZV_CONTROL_NONE;
  control->arg = 0;
  if (s->idr_count == 0) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending IDR frame because no IDR frame has been sent yet.");
    return make_idr_decision(s, control, false);
  }
  if (s->force_idr) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending IDR frame because force_idr_frame was set.");
    return make_idr_decision(s, control, false);
  }
  bool no_feedback = s->max_ack == -1 && s->max_nack == -1;
  if (no_feedback && s->stray_nacks > s->params.max_nacks_without_match) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending IDR frame because %lld NACKs received without matching outstanding frames.",
            static_cast<long long>(s->stray_nacks));
    return make_idr_decision(s, control, false);
  }
  if (!s->idr_ok && s->osl) {
    if (s->max_ack != -1 || s->max_nack < 1) {
      QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for feedback on IDR frame.");
      return;
    }
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending IDR frame because frames after the previous IDR frame have been NACKed");
    return make_idr_decision(s, control, true);
  }
  if (no_feedback) {
    QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for any feedback at all.");
    return;
  }
  if (!s->idr_ok) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending IDR frame because previous IDR frame was NACKed.");
    return make_idr_decision(s, control, true);
  }
  if (s->max_ack >= s->max_nack) {
    int slot = 1 - (s->good_ltrf & 1);
    if (s->last_control != QZV_CONTROL_NONE) {
      QZV_LOG(DEBUG_LEVEL_DEBUG, "Not considering sending new LTRF yet because previous frame was interesting.");
      return;
    }
    if (s->osl) {
      if (!s->ltrf[slot]) {
        QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for encoder to produce send LTRF %d.", slot);
        return;
      }
      if (s->ltrf[slot]->number >= s->max_ack) {
        QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for feedback on sent LTRF %d.", slot);
        return;
      }
      QZV_LOG(DEBUG_LEVEL_INFO, "Highest ACK exceeds sent LTRF %d, sending again.", slot);
    } else {
      QZV_LOG(DEBUG_LEVEL_INFO, "Sending next frame to make previous frame LTRF %d.", slot);
    }
    control->type = QZV_CONTROL_SEND_LTRF;
    control->arg = static_cast<uint32_t>(slot);
    s->osl = true;
    if (s->ltrf[slot]) free_frame(s, s->ltrf[slot]);
    return;
  }
  if (s->newest - s->max_ack > s->params.max_ack_age) {
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending IDR frame because no recent frame has been ACKed (now %lld, last ack %lld).",
            static_cast<long long>(s->newest), static_cast<long long>(s->max_ack));
    return make_idr_decision(s, control, false);
  }
  if (s->ors) {
    if (!s->strf_refer) {
      QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for encoder to produce reference to STRF.");
      return;
    }
    if (s->strf_refer->number >= s->max_nack) {
      QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for feedback on reference to STRF.");
      return;
    }
    // A later picture is NACKed: the healing picture was lost without a
    // word of its own (a lost picture gets none), and waiting for it would
    // leave the stream broken until it counts as too old. Heal again, as
    // for a reference to an LTRF.
    QZV_LOG(DEBUG_LEVEL_INFO, "Highest NACK exceeds reference to STRF, healing again.");
    s->strf_refer->refers_strf = false;
    s->strf_refer = nullptr;
    s->ors = false;
  }
  if (s->orl) {
    if (!s->ltrf_refer) {
      QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for encoder to produce reference to LTRF %d.", s->good_ltrf);
      return;
    }
    if (s->ltrf_refer->number >= s->max_nack) {
      QZV_LOG(DEBUG_LEVEL_DEBUG, "Waiting for feedback on reference to LTRF %d.", s->good_ltrf);
      return;
    }
    QZV_LOG(DEBUG_LEVEL_INFO, "Highest NACK exceeds reference to LTRF %d, sending again.", s->good_ltrf);
  } else if (s->params.use_strf) {
    for (auto *f = static_cast<qzv_frame_t *>(dlist_tail(&s->acked)); f;
         f = static_cast<qzv_frame_t *>(dlist_prev_i(f))) {
      if (f->is_ltrf && f->ltrf_idx == s->good_ltrf) break;
      if (!f->is_ltrf && f->number > s->newest + s->params.strf_margin - s->params.num_ref_frames + 3) {
        int64_t n = s->newest - f->number + 1;
        QZV_LOG(DEBUG_LEVEL_INFO, "Sending next frame referring to STRF %d frames ago.", static_cast<int>(n));
        control->type = QZV_CONTROL_REFER_STRF;
        control->arg = static_cast<uint32_t>(n);
        s->ors = true;
        return;
      }
    }
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending next frame referring to LTRF %d.", s->good_ltrf);
  } else {
    QZV_LOG(DEBUG_LEVEL_INFO, "Sending next frame referring to LTRF %d.", s->good_ltrf);
  }
  control->type = QZV_CONTROL_REFER_LTRF;
  control->arg = static_cast<uint32_t>(s->good_ltrf < 0 ? 0 : s->good_ltrf);
  s->orl = true;
}

qzv_frame_t *newest_with_number(qzv_state_t *s, int64_t number) {
  for (dlist *list : {&s->unsent, &s->inflight, &s->acked}) {
    auto *f = static_cast<qzv_frame_t *>(dlist_tail(list));
    if (f && f->number == number) return f;
  }
  return nullptr;
}

qzv_frame_t *take_record(qzv_state_t *s) {
  if (dlist_empty(&s->free_list)) {
    QZV_LOG(DEBUG_LEVEL_DEBUG, "Inflight frame list overflows?");
    for (dlist *list : {&s->inflight, &s->acked, &s->unsent})
      if (!dlist_empty(list)) {
        free_frame(s, head_of(list));
        break;
      }
  }
  auto *f = static_cast<qzv_frame_t *>(dlist_pop_front(&s->free_list));
  clear_record(f);
  return f;
}

// The picture the encoder coded with `control`; false when it is skipped.
bool record_frame(qzv_state_t *s, int64_t number, const qzv_control_t *control, uint32_t cookie) {
  uint32_t type = control->type;
  if (type == QZV_CONTROL_SEND_IDR && s->pending_idr >= 2) {
    s->pending_idr--;
    QZV_LOG(DEBUG_LEVEL_DEBUG, "Skipping IDR frame, at least one more queued (%d).", s->pending_idr);
    return false;
  }
  if (type != QZV_CONTROL_SEND_IDR && s->pending_idr > 0) {
    QZV_LOG(DEBUG_LEVEL_DEBUG, "Skipping other frame (control %d, %d) while waiting for encoder to make IDR frame.",
            static_cast<int>(type), static_cast<int>(control->arg));
    if (++s->skipped == QZV_SKIPS_BEFORE_IDR) {
      QZ_WARN(DEBUG_VIDEO, "QZV: Skipped too many frames - asking for new IDR frame.");
      s->force_idr = true;
      s->pending_idr = 0;
    }
    return false;
  }
  qzv_frame_t *f = take_record(s);
  f->state = QZV_FRAME_UNSENT;
  f->number = number;
  f->cookie = cookie;
  f->ref = number - 1;
  qz_time now = now_of(s);
  switch (type) {
    case QZV_CONTROL_SEND_IDR:
      f->is_idr = true;
      f->is_ltrf = true;
      f->ltrf_idx = 0;
      f->ref = -1;
      s->ltrf[0] = f;
      s->pending_idr = 0;
      s->stats.last_idr = now;
      break;
    case QZV_CONTROL_SEND_LTRF: {
      int slot = static_cast<int>(control->arg & 1);
      qzv_frame_t *previous = newest_with_number(s, number - 1);
      // A picture already holding a slot cannot take the other, and the
      // IDR keeps slot 0.
      if (!previous || previous->is_ltrf || (s->ltrf[slot] && s->ltrf[slot]->is_idr)) {
        QZV_LOG(DEBUG_LEVEL_INFO, "Previous frame in send LTRF has already been NACKed and discarded.");
        s->osl = false;
        break;
      }
      if (s->ltrf_send) {
        QZV_LOG(DEBUG_LEVEL_DEBUG, "Discarding old send of LTRF %d.", s->ltrf_send->sent_ltrf_idx);
        s->ltrf_send->sends_ltrf = false;
      }
      if (s->ltrf[slot]) s->ltrf[slot]->is_ltrf = false;
      f->sends_ltrf = true;
      f->sent_ltrf_idx = slot;
      s->ltrf_send = f;
      previous->is_ltrf = true;
      previous->ltrf_idx = slot;
      s->ltrf[slot] = previous;
      s->stats.ltrf_sends++;
      s->stats.last_ltrf_send = now;
      break;
    }
    case QZV_CONTROL_REFER_STRF: {
      int64_t n = control->arg ? control->arg : 1;
      if (number - n < 0) {
        QZ_WARN(DEBUG_VIDEO, "QZV: No STRF %lld frames before frame %lld.", static_cast<long long>(n),
                static_cast<long long>(number));
        break;
      }
      f->ref = number - n;
      bool found = false;
      for (qzv_frame_t *p = head_of(&s->acked); p && !found; p = next_of(p)) found = p->number == f->ref;
      if (!found) QZ_WARN(DEBUG_VIDEO, "QZV: Reference frame not found in ACKed list - likely invalid?");
      if (s->strf_refer) {
        QZV_LOG(DEBUG_LEVEL_DEBUG, "Discarding old referece to STRF.");
        s->strf_refer->refers_strf = false;
      }
      f->refers_strf = true;
      s->strf_refer = f;
      s->stats.strf_refs++;
      s->stats.last_strf_ref = now;
      break;
    }
    case QZV_CONTROL_REFER_LTRF: {
      int slot = static_cast<int>(control->arg & 1);
      // An emptied slot leaves nothing to refer to: coded as predicted
      // from the previous picture.
      if (!s->ltrf[slot] || s->ltrf[slot]->number >= number) {
        QZ_WARN(DEBUG_VIDEO, "QZV: No LTRF %d to refer to.", slot);
        break;
      }
      f->ref = s->ltrf[slot]->number;
      if (s->ltrf_refer) {
        QZV_LOG(DEBUG_LEVEL_DEBUG, "Discarding old reference to LTRF %d.", s->ltrf_refer->ref_ltrf_idx);
        s->ltrf_refer->refers_ltrf = false;
      }
      f->refers_ltrf = true;
      f->ref_ltrf_idx = slot;
      s->ltrf_refer = f;
      s->stats.ltrf_refs++;
      s->stats.last_ltrf_ref = now;
      break;
    }
    default:
      break;
  }
  s->stats.frames_coded++;
  if (f->is_idr) {
    QZV_LOG(DEBUG_LEVEL_DEBUG, "Encoded IDR frame: %lld.", static_cast<long long>(number));
  } else {
    QZV_LOG(DEBUG_LEVEL_DEBUG, "Encoded P frame: %lld ref %lld.", static_cast<long long>(number),
            static_cast<long long>(f->ref));
  }
  dlist_push_back_i(&s->unsent, f);
  s->newest = number;
  return true;
}

}  // namespace

const char *qzv_control_name(uint32_t type) {
  static const char *const names[] = {"none", "send-IDR", "send-LTRF", "refer-LTRF", "refer-STRF"};
  return type <= QZV_CONTROL_REFER_STRF ? names[type] : "INVALID";
}

error_code qzv_default_params(qzv_params_t *params) {
  *params = {};
  params->frame_number_range = 65536;
  params->num_ref_frames = 3;
  params->use_strf = false;
  params->strf_margin = 0;
  params->num_frames = 120;
  params->max_nacks_without_match = 60;
  params->max_ack_age = 300;
  params->max_outstanding = 30;
  params->adaptive_fec = true;
  params->max_fec = 4;
  params->ack_percent = 80;
  params->min_feedback = 40;
  params->fec_down_hold = qz_dur_from_secs(6);
  params->bound_decay = qz_dur_from_secs(9);
  params->fec_interval = qz_dur_from_secs(3);
  params->time_function = time_internal_clock;
  params->check_lists = false;
  return ERROR_SUCCESS;
}

error_code qzv_init(qzv_state_t *state, const qzv_params_t *params) {
  if (params->num_ref_frames <= 2) {
    QZ_ERROR(DEBUG_VIDEO, "QZV: QZV requires at least three reference frames to work.");
    return ERROR_INVALID_ARGUMENT;
  }
  memset(static_cast<void *>(state), 0, sizeof *state);
  state->params = *params;
  if (!state->params.time_function) state->params.time_function = time_internal_clock;
  int32_t count = params->num_frames > 0 ? params->num_frames : 4;
  state->frames = static_cast<qzv_frame_t *>(small_alloc(sizeof(qzv_frame_t) * static_cast<size_t>(count)));
  if (!state->frames) {
    count = 4;
    state->frames = static_cast<qzv_frame_t *>(small_alloc(sizeof(qzv_frame_t) * static_cast<size_t>(count)));
    if (!state->frames) return ERROR_OUT_OF_MEMORY;
  }
  state->frame_count = count;
  state->params.num_frames = count;
  os_lock_init(&state->lock);
  time_measure_init_static(&state->rtt, state->rtt_buckets, 100, qz_dur_from_ms(100));
  dlist_init(&state->unsent);
  dlist_init(&state->inflight);
  dlist_init(&state->acked);
  dlist_init(&state->free_list);
  for (int32_t i = 0; i < count; i++) {
    clear_record(&state->frames[i]);
    dlist_push_back_i(&state->free_list, &state->frames[i]);
  }
  state->cookie_counter = 0xFF000000u;
  qzv_reset(state);
  qz_time now = now_of(state);
  state->fec_level = 0;
  state->rr_seen = false;
  state->fec_bound = 0;
  state->fec_changed = now;
  state->bound_time = now;
  state->next_decision = now + state->params.fec_interval;
  return ERROR_SUCCESS;
}

void qzv_deinit(qzv_state_t *state) {
  os_lock_deinit(&state->lock);
  small_free(state->frames);
  state->frames = nullptr;
}

void qzv_reset(qzv_state_t *s) {
  for (dlist *list : {&s->unsent, &s->inflight, &s->acked})
    while (!dlist_empty(list)) free_frame(s, head_of(list));
  s->force_idr = false;
  s->idr_ok = s->osl = s->orl = s->ors = false;
  s->ltrf[0] = s->ltrf[1] = nullptr;
  s->ltrf_send = s->ltrf_refer = s->strf_refer = nullptr;
  s->max_ack = s->max_nack = s->newest = -1;
  s->good_ltrf = -1;
  s->last_control = QZV_CONTROL_NONE;
  s->skipped = 0;
  s->stray_nacks = 0;
}

error_code qzv_next_control(qzv_state_t *state, qzv_control_t *control) {
  state_guard guard(state);
  QZV_LOG(DEBUG_LEVEL_DEBUG, "ACK %lld  NACK %lld  (IDR %d  OSL %d  ORL %d).", static_cast<long long>(state->max_ack),
          static_cast<long long>(state->max_nack), state->idr_ok, state->osl, state->orl);
  decide(state, control);
  state->last_control = control->type;
  return ERROR_SUCCESS;
}

error_code qzv_new_frame(qzv_state_t *state, int64_t number, const qzv_control_t *control, uint32_t *cookie) {
  state_guard guard(state);
  uint32_t taken = state->cookie_counter++;
  if (cookie) *cookie = taken;
  QZV_LOG(DEBUG_LEVEL_DEBUG, "New encoded frame: %lld control %s/%d cookie %x.", static_cast<long long>(number),
          qzv_control_name(control->type), static_cast<int>(control->arg), taken);
  if (record_frame(state, number, control, taken) && state->params.adaptive_fec)
    qzv_fec_after_frame(state, control->type == QZV_CONTROL_SEND_IDR);
  return ERROR_SUCCESS;
}

error_code qzv_add_inflight_frame(qzv_state_t *state, uint32_t cookie, uint16_t first_seq, uint16_t last_seq) {
  state_guard guard(state);
  qzv_frame_t *f = head_of(&state->unsent);
  while (f && f->cookie != cookie) f = next_of(f);
  if (!f) {
    QZV_LOG(DEBUG_LEVEL_INFO, "No unsent frame matching sequence %u -> %u.", first_seq, last_seq);
    return ERROR_SUCCESS;
  }
  // Older pictures were never sent: lost.
  while (head_of(&state->unsent) != f) {
    qzv_frame_t *old = head_of(&state->unsent);
    move_to(state, old, QZV_FRAME_INFLIGHT);
    nack_one(state, old);
  }
  f->first_seq = first_seq;
  f->last_seq = last_seq;
  f->send_time = now_of(state);
  move_to(state, f, QZV_FRAME_INFLIGHT);
  QZV_LOG(DEBUG_LEVEL_DEBUG, "New inflight frame: %lld sequence %u -> %u.", static_cast<long long>(f->number),
          first_seq, last_seq);
  return ERROR_SUCCESS;
}

error_code qzv_handle_rtcp_quorvane(qzv_state_t *state, const qzv_feedback_t *feedback) {
  state_guard guard(state);
  const char *what = feedback->ack ? "ACK" : "NACK";
  qzv_frame_t *f = head_of(&state->inflight);
  while (f && static_cast<uint16_t>(feedback->seq - f->first_seq) > static_cast<uint16_t>(f->last_seq - f->first_seq))
    f = next_of(f);
  if (!f) {
    QZV_LOG(DEBUG_LEVEL_TRACE, "Received %s for sequence %u, which is not outstanding.", what, feedback->seq);
    if (!feedback->ack) state->stray_nacks++;
    return ERROR_SUCCESS;
  }
  QZV_LOG(DEBUG_LEVEL_DEBUG, "Received %s for sequence %u:  frame %lld  sequence %u -> %u.", what, feedback->seq,
          static_cast<long long>(f->number), f->first_seq, f->last_seq);
  qz_time now = now_of(state);
  time_measure_add_value_at(&state->rtt, (now - f->send_time) * 1000 / time_internal_clock_mhz, now);
  state->stats.last_feedback = now;
  if (feedback->ack) {
    handle_ack(state, f);
  } else {
    nack_chain(state, f);
    nack_old(state);
  }
  return ERROR_SUCCESS;
}

error_code qzv_force_idr_frame(qzv_state_t *state, bool raise_fec) {
  state_guard guard(state);
  state->force_idr = true;
  if (raise_fec) state->fec_raise_on_idr = true;
  return ERROR_SUCCESS;
}

error_code qzv_cancel_frame(qzv_state_t *state, const qzv_control_t *control) {
  state_guard guard(state);
  if (control->type == QZV_CONTROL_SEND_IDR) {
    if (state->pending_idr < 2) {
      state->osl = false;
      state->pending_idr = 0;
      state->force_idr = true;
    } else {
      state->pending_idr--;
    }
  } else if (state->pending_idr == 0) {
    if (control->type == QZV_CONTROL_SEND_LTRF) state->osl = false;
    if (control->type == QZV_CONTROL_REFER_LTRF) state->orl = false;
    if (control->type == QZV_CONTROL_REFER_STRF) state->ors = false;
  }
  state->last_control = QZV_CONTROL_REFER_STRF;
  return ERROR_SUCCESS;
}

error_code qzv_get_stats(qzv_state_t *state, qzv_stats_t *out) {
  state_guard guard(state);
  qzv_stats_t &st = state->stats;
  st.max_ack = state->max_ack;
  st.max_nack = state->max_nack;
  st.idr_count = state->idr_count;
  st.fec_level = state->fec_level;
  st.fec_bound = state->fec_bound;
  auto ticks = [](int64_t ns) { return ns * time_internal_clock_mhz / 1000; };
  st.rtt_1s = ticks(time_measure_rolling_average_over(&state->rtt, qz_dur_from_secs(1)));
  st.rtt_10s = ticks(time_measure_rolling_average_over(&state->rtt, qz_dur_from_secs(10)));
  st.rtt_total = ticks(time_measure_total_average(&state->rtt));
  st.newest = state->newest;
  st.good_ltrf_number = state->good_ltrf >= 0 && state->ltrf[state->good_ltrf] ? state->ltrf[state->good_ltrf]->number : -1;
  *out = st;
  return ERROR_SUCCESS;
}

void qzv_dump_state(qzv_state_t *state, strbuf *text) {
  os_lock_obtain(&state->lock);
  qzv_dump_state_locked(state, text);
  os_lock_release(&state->lock);
}
