// Scheduled conferences: ten slots in the phone record, used while their id
// is non-zero, walked in start-time order.
#include "base/qzc/debug/debug.h"
#include "phone/common/model/model.h"

namespace {

// Keeps the scheduled conferences in a fixed array inside the phone record and offers creation,
// lookup, deletion and filtered walks. A walk holds no cursor: each step scans the array again for
// the eligible slot that follows the given one, so the flags should stay the same from first to
// last. Returned pointers lead into the array, and a deleted slot can be handed out again.
model_scheduled_conference_t *slots() { return model_get_phone()->scheduled_conferences; }

// The zero id is what frees the slot. The start time stays, so a walk can still step on from a
// conference that was just deleted.
void free_slot(model_scheduled_conference_t *c) {
  c->id = 0;
  c->dn[0] = 0;
  c->conversation_id = 0;
}

bool eligible(const model_scheduled_conference_t &c, uint32_t flags) {
  if (c.id == 0) return false;
  if (!(flags & SCHEDULED_CONF_INCLUDE_ENDED) && c.state == SCHEDULED_CONF_STATE_ENDED) return false;
  if ((flags & SCHEDULED_CONF_SKIP_ROOM_BOOKINGS) && c.type == SCHEDULED_CONF_TYPE_ROOM_BOOKING) return false;
  if (flags & SCHEDULED_CONF_BEFORE_HORIZON) {
    const model_phone_t *phone = model_get_phone();
    // With a service time of 1000 and an offset of 100 the horizon is 900: a start at 899 passes,
    // one at 900 does not.
    int64_t horizon = phone->service_time - phone->clock_offset;
    if (static_cast<int64_t>(c.start_time) >= horizon) return false;
  }
  return true;
}

// The eligible slot after `after` (null: the first) in (start time, slot) order.
model_scheduled_conference_t *next_in_order(const model_scheduled_conference_t *after, uint32_t flags) {
  model_scheduled_conference_t *s = slots(), *best = nullptr;
  for (uint32_t i = 0; i < MODEL_MAX_SCHEDULED_CONFERENCES; i++) {
    if (!eligible(s[i], flags) || &s[i] == after) continue;
    // Ties on the start time fall back to the slot's address. With starts 500, 300 and 300 in
    // slots 0, 1 and 2, the walk goes 1, 2, 0; without the tie rule, slots 1 and 2 would follow
    // each other forever.
    if (after && (s[i].start_time < after->start_time || (s[i].start_time == after->start_time && &s[i] < after)))
      continue;
    // The strict comparison keeps the lowest slot among equal starts.
    if (!best || s[i].start_time < best->start_time) best = &s[i];
  }
  return best;
}

}  // namespace

// Takes the lowest free slot and returns null when none is left.
model_scheduled_conference_t *model_new_scheduled_conference(uint32_t id) {
  QZ_ASSERT(id != 0);
  model_scheduled_conference_t *s = slots();
  for (uint32_t i = 0; i < MODEL_MAX_SCHEDULED_CONFERENCES; i++) {
    if (s[i].id != 0) continue;
    // Nothing of a conference that held the slot before may survive.
    s[i] = {};
    s[i].id = id;
    s[i].state = SCHEDULED_CONF_STATE_SOON;
    s[i].type = SCHEDULED_CONF_TYPE_SERVICE;
    return &s[i];
  }
  return nullptr;
}

model_scheduled_conference_t *model_find_scheduled_conference(uint32_t id) {
  // Zero marks a free slot, so searching for it would return an unused record.
  QZ_ASSERT(id != 0);
  model_scheduled_conference_t *s = slots();
  for (uint32_t i = 0; i < MODEL_MAX_SCHEDULED_CONFERENCES; i++)
    if (s[i].id == id) return &s[i];
  return nullptr;
}

void model_delete_scheduled_conference(uint32_t id) {
  QZ_ASSERT(id != 0);
  model_scheduled_conference_t *c = model_find_scheduled_conference(id);
  if (!c) {
    QZ_WARN(DEBUG_PHONE, "Schedules conference %i doesn't exist", static_cast<int>(id));
    return;
  }
  free_slot(c);
}

model_scheduled_conference_t *model_get_first_scheduled_conference_ext(uint32_t flags) {
  return next_in_order(nullptr, flags);
}

model_scheduled_conference_t *model_get_next_scheduled_conference_ext(const model_scheduled_conference_t *c,
                                                                      uint32_t flags) {
  return c ? next_in_order(c, flags) : nullptr;
}

model_scheduled_conference_t *model_get_first_scheduled_conference() {
  // Ended conferences are left out as well, because the flag that includes them is not given.
  return next_in_order(nullptr, SCHEDULED_CONF_SKIP_ROOM_BOOKINGS);
}

model_scheduled_conference_t *model_get_next_scheduled_conference(const model_scheduled_conference_t *c) {
  return model_get_next_scheduled_conference_ext(c, SCHEDULED_CONF_SKIP_ROOM_BOOKINGS);
}

void model_reset_scheduled_conferences() {
  model_scheduled_conference_t *s = slots();
  for (uint32_t i = 0; i < MODEL_MAX_SCHEDULED_CONFERENCES; i++) free_slot(&s[i]);
}
