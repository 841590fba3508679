/*
 * Tracks coded pictures in a fixed pool of records spread over an unsent, an inflight, an acked
 * and a free list, with each record's state field matching the list it sits on. The tally of acks
 * and nacks drives the adaptive FEC level, while loss reports supply a bound that limits it and
 * decays with time. Reading or fixing the level takes the state's lock, whereas the three internal
 * functions at the end rely on the caller holding it.
 */
#pragma once
// The QZV sender's reliability state: every coded picture from coding to
// the receiver's ACK or NACK, the long-term references known good, the
// choice of how to code the next picture, and the FEC level.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/time/time_measure.h"

enum : uint32_t {
  QZV_CONTROL_NONE = 0,
  QZV_CONTROL_SEND_IDR = 1,
  QZV_CONTROL_SEND_LTRF = 2,
  QZV_CONTROL_REFER_LTRF = 3,
  QZV_CONTROL_REFER_STRF = 4,
};

enum : int {
  QZV_FRAME_FREE = 0,
  QZV_FRAME_UNSENT = 1,
  QZV_FRAME_INFLIGHT = 2,
  QZV_FRAME_ACKED = 3,
  // None of the four lists accepts this state in qzv_check_consistency, so a record must have
  // moved on from it before the next check runs.
  QZV_FRAME_NACKED = 4,
};

// Highest FEC level the packet prefix can carry (m is 4 bits).
constexpr uint32_t QZV_FEC_LEVEL_MAX = 15;
// Passed to qzv_set_fixed_fec to return to adaptive control; it lies far above QZV_FEC_LEVEL_MAX,
// so it can't collide with a real level.
constexpr uint32_t QZV_FEC_ADAPTIVE = 0xFFFFFFFFu;

struct qzv_control_t {
  uint32_t type;
  uint32_t arg;
};

struct qzv_frame_t {
  // Must stay the first member: the list walks hand the record's own address to dlist_next_i.
  dlist_node links;
  int state;
  uint16_t first_seq;
  uint16_t last_seq;
  bool is_idr;
  bool is_ltrf;
  bool refers_ltrf;
  bool sends_ltrf;
  bool refers_strf;
  // Is -1 while the record is free and 0 for an IDR picture only.
  int64_t number;
  // Is -1 for an IDR picture; otherwise at least 0 and lower than number.
  int64_t ref;
  uint32_t cookie;
  qz_time send_time;
  int ltrf_idx;
  int ref_ltrf_idx;
  int sent_ltrf_idx;
};

typedef qz_time (*qzv_time_function_t)();

struct qzv_params_t {
  int32_t frame_number_range;
  int32_t num_ref_frames;
  bool use_strf;
  int32_t strf_margin;
  int32_t num_frames;
  int32_t max_nacks_without_match;
  int32_t max_ack_age;
  int32_t max_outstanding;
  bool adaptive_fec;
  // Caps the adaptive level; a fixed level above it is only warned about.
  uint32_t max_fec;
  int32_t ack_percent;
  int32_t min_feedback;
  qz_dur fec_down_hold;
  qz_dur bound_decay;
  qz_dur fec_interval;
  qzv_time_function_t time_function;
  bool check_lists;
};

struct qzv_feedback_t {
  bool ack;
  uint16_t seq;
};

struct qzv_loss_report_t {
  bool has_loss;
  // The highest index with a nonzero counter becomes the candidate for fec_bound, so a report
  // can't push the bound above 7.
  uint8_t counters[8];
};

struct qzv_stats_t {
  int64_t max_ack;
  int64_t max_nack;
  int32_t idr_count;
  uint32_t fec_level;
  int32_t fec_bound;
  int64_t ltrf_sends;
  int64_t ltrf_refs;
  int64_t strf_refs;
  int64_t frames_coded;
  int64_t idr_acked;
  int64_t ltrf_send_acked;
  int64_t healed_by_ltrf;
  int64_t healed_by_strf;
  int64_t frames_acked;
  int64_t idr_nacked;
  int64_t ltrf_send_nacked;
  int64_t ltrf_ref_nacked;
  int64_t strf_ref_nacked;
  int64_t frames_nacked;
  qz_time last_feedback;
  qz_time last_idr;
  qz_time last_ltrf_send;
  qz_time last_ltrf_ref;
  qz_time last_strf_ref;
  qz_dur rtt_1s;
  qz_dur rtt_10s;
  qz_dur rtt_total;
  int64_t newest;
  int64_t good_ltrf_number;
  uint64_t loss_totals[8];
};

struct qzv_state_t {
  os_lock lock;
  dlist unsent;
  dlist inflight;
  dlist acked;
  dlist free_list;
  qzv_frame_t *frames;
  int32_t frame_count;
  bool force_idr;
  int64_t max_ack;
  int64_t max_nack;
  int64_t stray_nacks;
  uint32_t cookie_counter;
  uint32_t last_control;
  int64_t newest;
  int good_ltrf;
  int32_t idr_count;
  int32_t pending_idr;
  int32_t skipped;
  bool idr_ok;
  bool osl;
  bool orl;
  bool ors;
  // Point into the record pool, null when empty; a record flagged is_ltrf must be the one found in
  // the slot given by its ltrf_idx.
  qzv_frame_t *ltrf[2];
  qzv_frame_t *ltrf_send;
  qzv_frame_t *ltrf_refer;
  qzv_frame_t *strf_refer;
  uint32_t fec_level;
  bool fec_fixed;
  bool fec_raise_on_idr;
  // Until this is set, fec_bound is ignored and max_fec alone limits the level.
  bool rr_seen;
  int32_t fec_bound;
  qz_time fec_changed;
  qz_time bound_time;
  qz_time next_decision;
  int32_t acks;
  int32_t nacks;
  time_measure rtt;
  time_measure_bucket rtt_buckets[100];
  qzv_params_t params;
  qzv_stats_t stats;
};

error_code qzv_default_params(qzv_params_t *params);
error_code qzv_init(qzv_state_t *state, const qzv_params_t *params);
void qzv_deinit(qzv_state_t *state);
void qzv_reset(qzv_state_t *state);
error_code qzv_next_control(qzv_state_t *state, qzv_control_t *control);
error_code qzv_new_frame(qzv_state_t *state, int64_t number, const qzv_control_t *control, uint32_t *cookie);
error_code qzv_add_inflight_frame(qzv_state_t *state, uint32_t cookie, uint16_t first_seq, uint16_t last_seq);
error_code qzv_handle_rtcp_quorvane(qzv_state_t *state, const qzv_feedback_t *feedback);
error_code qzv_handle_rtcp_quorvane_rr(qzv_state_t *state, const qzv_loss_report_t *report);
error_code qzv_next_fec(qzv_state_t *state, uint32_t *level);
error_code qzv_set_fixed_fec(qzv_state_t *state, uint32_t level);
error_code qzv_force_idr_frame(qzv_state_t *state, bool raise_fec);
error_code qzv_cancel_frame(qzv_state_t *state, const qzv_control_t *control);
error_code qzv_get_stats(qzv_state_t *state, qzv_stats_t *out);
void qzv_dump_state(qzv_state_t *state, strbuf *text);
const char *qzv_control_name(uint32_t type);

// Internal to the state's files; called with the lock held.
void qzv_check_consistency(qzv_state_t *state);
void qzv_dump_state_locked(qzv_state_t *state, strbuf *text);
void qzv_fec_after_frame(qzv_state_t *state, bool idr);
