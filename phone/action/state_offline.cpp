// The offline snapshot: the account and endpoint data the service sent, kept
// so that the user interface knows them before the service connects.

#include <cstring>

#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"
#include "phone/common/model/model.h"

namespace {

phone_offline_state_record snapshot;

bool has_line(const phone_offline_state_record *s) { return s->line_present; }

void sort_conferences(model_scheduled_conference_t *slots) {
  for (uint32_t i = 1; i < MODEL_MAX_SCHEDULED_CONFERENCES; i++) {
    model_scheduled_conference_t moving = slots[i];
    uint32_t j = i;
    for (; j > 0 && compare_scheduled_conferences(&slots[j - 1], &moving) > 0; j--) slots[j] = slots[j - 1];
    slots[j] = moving;
  }
}

uint32_t capability_word(const phone_offline_state_record *s) {
  if (!s->capabilities_received) return 0;
  uint32_t word = 0;
  if (s->im) word |= OFFLINE_CAPABILITY_IM;
  if (s->attachments) word |= OFFLINE_CAPABILITY_ATTACHMENTS;
  if (s->avatar_upload) word |= OFFLINE_CAPABILITY_AVATAR_UPLOAD;
  if (!s->manage_conferences) word |= OFFLINE_CAPABILITY_MANAGE_CONFERENCES_OFF;
  return word;
}

void set_capabilities(uint32_t word) {
  snapshot.capabilities_received = true;
  snapshot.im = word & OFFLINE_CAPABILITY_IM;
  snapshot.attachments = word & OFFLINE_CAPABILITY_ATTACHMENTS;
  snapshot.avatar_upload = word & OFFLINE_CAPABILITY_AVATAR_UPLOAD;
  snapshot.manage_conferences = !(word & OFFLINE_CAPABILITY_MANAGE_CONFERENCES_OFF);
}

}  // namespace

int compare_scheduled_conferences(const model_scheduled_conference_t *a, const model_scheduled_conference_t *b) {
  if ((a->id == 0) != (b->id == 0)) return a->id == 0 ? 1 : -1;
  if (a->id == 0 || a->start_time == b->start_time) return 0;
  return a->start_time < b->start_time ? -1 : 1;
}

const phone_offline_state_record *phone_offline_state() { return &snapshot; }

bool phone_offline_state_create() {
  phone_offline_state_copy();
  return true;
}

bool phone_offline_state_update(uint32_t key) {
  switch (key) {
    case 1:
      return true;
    case 257: case 280: case 307: case 317: case 704: case 1799: case 5280:
      snapshot.dirty = true;
      return true;
    default:
      return false;
  }
}

void phone_offline_state_copy() {
  const model_phone_t *phone = model_get_phone();
  snapshot.line_present = phone->own_line != nullptr;
  if (phone->own_line) snapshot.line = *phone->own_line;

  model_scheduled_conference_t sorted[MODEL_MAX_SCHEDULED_CONFERENCES];
  memcpy(sorted, phone->scheduled_conferences, sizeof sorted);
  sort_conferences(sorted);
  // A freed slot keeps its old fields: only the id says it is empty.
  for (auto &slot : sorted) {
    if (slot.id == 0) memset(&slot, 0, sizeof slot);
  }
  if (memcmp(sorted, snapshot.conferences, sizeof sorted) != 0) {
    memcpy(snapshot.conferences, sorted, sizeof sorted);
    state_update_push_by_type(STATE_TYPE_SCHEDULED_CONFERENCES);
  }

  snapshot.clock_offset = phone->clock_offset;
  snapshot.local_offset = phone->local_offset;
  snapshot.midnight_today = phone->midnight_today;
  snapshot.midnight_next = phone->midnight_next;
  // Bit 5 set: conferences may not be managed, as in the stored word.
  if (phone->capabilities_received) set_capabilities(phone->capability_mask_1);
  snapshot.owner.owner = phone->owner;
  snapshot.dnd_end_time = phone->dnd ? phone->dnd_end_time : 0;
  snapshot.evsip_version[0] = phone->evsip_version[0];
  snapshot.evsip_version[1] = phone->evsip_version[1];
}

void phone_offline_state_invalidate() {
  phone_offline_state_copy();
  if (!snapshot.dirty) return;
  phone_offline_endpoint_row row;
  phone_offline_state_build_row(&row);
  phone_offline_state_store_row(&row);
  snapshot.dirty = false;
}

void phone_offline_state_build_row(phone_offline_endpoint_row *row) {
  memset(row, 0, sizeof *row);
  row->owner = snapshot.owner;
  if (has_line(&snapshot)) {
    memcpy(row->line_name, snapshot.line.name, sizeof row->line_name);
    memcpy(row->line_number, snapshot.line.number, sizeof row->line_number);
    row->line_name[MODEL_TEXT_LEN - 1] = 0;
    row->line_number[MODEL_TEXT_LEN - 1] = 0;
  }
  row->capabilities = capability_word(&snapshot);
  row->dnd_end_time = snapshot.dnd_end_time;
  row->evsip_version[0] = snapshot.evsip_version[0];
  row->evsip_version[1] = snapshot.evsip_version[1];
}

void phone_offline_state_load(const phone_offline_endpoint_row *row) {
  snapshot.owner = row->owner;
  if (row->line_name[0] || row->line_number[0]) {
    snapshot.line_present = true;
    memcpy(snapshot.line.name, row->line_name, sizeof snapshot.line.name);
    memcpy(snapshot.line.number, row->line_number, sizeof snapshot.line.number);
    snapshot.line.name[MODEL_TEXT_LEN - 1] = 0;
    snapshot.line.number[MODEL_TEXT_LEN - 1] = 0;
  }
  if (row->capabilities != 0) set_capabilities(row->capabilities);
  snapshot.dnd_end_time = row->dnd_end_time;
  snapshot.evsip_version[0] = row->evsip_version[0];
  snapshot.evsip_version[1] = row->evsip_version[1];
  state_update_push_by_type(STATE_TYPE_ACCOUNT);
  state_update_push_by_type(STATE_TYPE_ENDPOINT);
}

void phone_offline_state_reset() { memset(&snapshot, 0, sizeof snapshot); }

void phone_offline_state_set_storage(int64_t user_total, int64_t org_total, int64_t user_used, int64_t org_used) {
  snapshot.owner.user_total = user_total;
  snapshot.owner.org_total = org_total;
  snapshot.owner.user_used = user_used;
  snapshot.owner.org_used = org_used;
}

void phone_offline_state_set_max_file_size(int64_t max_file_size) { snapshot.owner.max_file_size = max_file_size; }

bool phone_offline_state_timed_dnd() {
  return snapshot.evsip_version[0] > 0 || (snapshot.evsip_version[0] == 0 && snapshot.evsip_version[1] > 14);
}
