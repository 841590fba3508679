// Calls and their participants in fixed pools.
#include "phone/common/model/model_calls.h"

#include <cstdlib>

#include "base/hash/crc32.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/model/model.h"

namespace {

// The pool owns the call records, so call pointers handed out here stay within its three slots and
// may later name a different call once a slot is reused.
model_pool<model_call_t, MODEL_MAX_CALLS> calls;
// One static, zero-initialised record that belongs to no call's pool.
model_participant_t dummy_participant;

// Participant functions test membership through this before touching call->participants, so a
// pointer to a deleted or foreign call ends in a warning and an empty result.
bool call_in_list(const model_call_t *call) {
  if (calls.contains(call)) return true;
  QZ_WARN(DEBUG_PHONE, "Call did not exist");
  return false;
}

// The pointer is cleared after the free, so releasing the same slot twice does not free the text
// twice.
void release_participant(model_participant_t *p) {
  if (p->avatar.initials) small_free(p->avatar.initials);
  p->avatar.initials = nullptr;
}

// A call slot taken again: its old participants' avatar texts go first.
void release_call(model_call_t *call) {
  for (auto &s : call->participants.slots) release_participant(&s.record);
}

// CONF_STATE_TRANSFER is left out on purpose of the check: a transfer parent is reported by
// model_is_transfer instead.
bool is_conference_state(uint32_t state) { return state == CONF_STATE_CONFERENCE || state == CONF_STATE_MUTED; }

void init_call(model_call_t *call, uint32_t evsip_id) {
  model_phone_t *phone = model_get_phone();
  call->evsip_id = evsip_id;
  call->recording_state = 5;
  // The value in power_values[2] is used up by one call. If it holds 4, the next call gets mode 4
  // and the value falls back to 1, so the call after that gets mode 1.
  call->mode = phone->power_values[2];
  phone->power_values[2] = 1;
  call->one = 1;
  call->time1 = -1;
  call->value17 = 17;
  call->time2 = -1;
  call->flags[3] = 1;
  call->flags[4] = 1;
  call->layout_setting = phone->pushed.internal_layout;
  call->layout_flag = phone->pushed.layout_flag != 0;
  call->local_state = CALL_LOCAL_STATE_NEW;
  call->participants.reset();
}

void delete_call(model_call_t *call) {
  if (!call) return;
  // Children are unlinked before the slot is given back. Otherwise a child's parent would point at
  // whichever call takes the slot next.
  for (auto &s : calls.slots)
    if (s.used && s.record.parent == call) s.record.parent = nullptr;
  calls.remove(call);
}

}  // namespace

// Returns null when the three slots are in use. local_id is not set here, so whoever creates a
// local call must fill it in.
model_call_t *model_new_call(uint32_t evsip_id) {
  model_call_t *call = calls.take(release_call);
  if (!call) {
    QZ_WARN(DEBUG_PHONE, "No free calls");
    return nullptr;
  }
  init_call(call, evsip_id);
  return call;
}

// Local calls that the service does not know share the id -1, so this cannot tell them apart;
// model_find_local_call can.
model_call_t *model_find_call(uint32_t evsip_id) {
  return calls.find([&](const model_call_t &c) { return c.evsip_id == evsip_id; });
}

model_call_t *model_find_local_call(uint32_t local_id) {
  return calls.find([&](const model_call_t &c) { return c.local_id == local_id; });
}

// An unknown id is harmless, because delete_call returns on null.
void model_delete_call(uint32_t evsip_id) { delete_call(model_find_call(evsip_id)); }
void model_delete_local_call(uint32_t local_id) { delete_call(model_find_local_call(local_id)); }

model_call_t *model_get_first_call() { return calls.first(); }
model_call_t *model_get_next_call(const model_call_t *call) { return calls.next(call); }
uint32_t model_get_call_count() { return calls.count(); }

// The active call points into the pool, so it has to be cleared together with it.
void model_reset_calls() {
  calls.reset();
  model_get_phone()->active_call = nullptr;
}

model_call_t *model_get_existing_conference() {
  const model_call_t *active = model_get_phone()->active_call;
  return calls.find([&](const model_call_t &c) { return &c != active && is_conference_state(c.conf_state); });
}

bool model_is_conference_call(const model_call_t *call) { return call && is_conference_state(call->conf_state); }

// Searches in slot order, not list order. The argument must not be null, since null would match a
// call that has no parent.
model_call_t *model_get_child_call(const model_call_t *call) {
  for (auto &s : calls.slots)
    if (s.used && s.record.parent == call) return &s.record;
  return nullptr;
}

bool model_is_transfer(const model_call_t *call) {
  return call && call->parent && call->parent->conf_state == CONF_STATE_TRANSFER;
}

// A range test, which relies on the failure codes 8 to 14 being contiguous.
bool model_call_state_failed(uint32_t state) { return state >= CALL_STATE_FAILEDD && state <= CALL_STATE_FAILED_NO_MEDIA; }

// Picks the held call that a user would go back to. The active call's own parent is never the
// answer, because the two already belong together.
model_call_t *model_get_held_call() {
  const model_call_t *active = model_get_phone()->active_call;
  model_call_t *held[2];
  int n = 0;
  // Stops at two because held has two places; without an active call, three calls could be on
  // hold.
  for (model_call_t *c = calls.first(); c && n < 2; c = calls.next(c))
    if (c != active && c->evsip_state == CALL_STATE_HELD) held[n++] = c;
  const model_call_t *active_parent = active ? active->parent : nullptr;
  if (n == 0) return nullptr;
  if (n == 1) return active_parent == held[0] ? nullptr : held[0];
  if (active_parent == held[0]) return held[1];
  if (active_parent == held[1]) return held[0];
  // Neither is the active call's parent. The earlier one in the list wins, unless the later one is
  // its child: with A and B held and B's parent being A, the result is B.
  return held[1]->parent == held[0] ? held[1] : held[0];
}

// Gives null while the pool is full, even if a call is ringing: with two calls the ringing one is
// found, with three it is not.
model_call_t *model_get_incoming_call() {
  if (calls.count() == MODEL_MAX_CALLS) return nullptr;
  return calls.find([](const model_call_t &c) { return c.evsip_state == CALL_STATE_RINGING && c.ignored == 0; });
}

// Unlike model_get_incoming_call, this neither looks at ignored nor at how full the pool is. It
// needs an active call that has got past off-hook and dialling.
model_call_t *model_get_additional_incoming_call() {
  const model_call_t *active = model_get_phone()->active_call;
  if (!active || active->evsip_state == CALL_STATE_OFFHOOK || active->evsip_state == CALL_STATE_DIALING)
    return nullptr;
  return calls.find([&](const model_call_t &c) { return &c != active && c.evsip_state == CALL_STATE_RINGING; });
}

// ---- participants

model_participant_t *model_new_participant(model_call_t *call, uint32_t id) {
  if (!call_in_list(call)) return nullptr;
  model_participant_t *p = call->participants.take(release_participant);
  if (!p) {
    QZ_WARN(DEBUG_PHONE, "No free participants");
    return nullptr;
  }
  p->id = id;
  // Gives the new record a checksum that matches its texts from the start.
  model_participant_update_checksum(p);
  return p;
}

// Nothing else recomputes the checksum, so call this after changing name, number or label.
void model_participant_update_checksum(model_participant_t *p) {
  p->checksum = crc32_wstr(p->name) ^ crc32_wstr(p->number) ^ crc32_wstr(p->label);
}

void model_delete_participant(uint32_t evsip_call_id, uint32_t participant_id) {
  model_call_t *call = model_find_call(evsip_call_id);
  if (!call) {
    QZ_WARN(DEBUG_PHONE, "Call did not exist");
    return;
  }
  call->participants.remove(model_find_participant(call, participant_id));
}

model_participant_t *model_find_participant(model_call_t *call, uint32_t id) {
  if (!call_in_list(call)) return nullptr;
  return call->participants.find([&](const model_participant_t &p) { return p.id == id; });
}

model_participant_t *model_get_first_participant(model_call_t *call) {
  return call_in_list(call) ? call->participants.first() : nullptr;
}

model_participant_t *model_get_next_participant(model_call_t *call, const model_participant_t *participant) {
  return call_in_list(call) ? call->participants.next(participant) : nullptr;
}

uint32_t model_get_participant_count(model_call_t *call) {
  return call_in_list(call) ? call->participants.count() : 0;
}

// Looks for a counterexample: a participant who is not in the call or whose video is on. No active
// call or no participants gives false, so an empty call does not count as muted.
bool model_all_participants_video_muted() {
  model_call_t *call = model_get_phone()->active_call;
  if (!call || !calls.contains(call) || !call->participants.first()) return false;
  return !call->participants.find(
      [](const model_participant_t &p) { return p.state != CALL_STATE_INCALL || p.video_muted == 0; });
}

model_participant_t *model_get_dummy_participant() { return &dummy_participant; }
