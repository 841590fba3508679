// Favourites, the recent-calls history and voicemail messages.
#include "phone/common/model/model_lists.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model_contacts.h"

namespace {

// A slot is used from the first lookup of its id, but is counted and iterated only once valid is
// set. The chain through next keeps used slots in order of arrival, while display order comes from
// record.index.
struct favourite_slot {
  uint8_t used;
  uint8_t valid;  // the service sent the whole favourite
  model_favourite_t record;
  favourite_slot *next;
};

// The position in the array is the history index, so no used flag is needed.
struct recent_slot {
  uint8_t valid;
  model_recent_call_t record;
};

// Untouched slots are all zero and so carry index 0, which is a real position; lookups must
// therefore test used before comparing.
struct message_slot {
  uint8_t used;
  int32_t index;  // -1: none given
  model_message_t record;
};

favourite_slot favourites[MODEL_MAX_FAVOURITES];
favourite_slot *favourites_head;
uint32_t favourites_count;

recent_slot recents[MODEL_MAX_RECENT_CALLS];
uint32_t history_size;
uint32_t history_request_id;

message_slot messages[MODEL_MAX_MESSAGES];
uint8_t messages_opened;
uint32_t messages_tunnel_id;

// out must have room for MODEL_TEXT_LEN characters. Longer text is cut, and the last position is
// set to zero because a bounded copy may leave no terminator.
void copy_text(qz_wchar *out, const qz_wchar *in) {
  qz_wcsncpy(out, in, MODEL_TEXT_LEN - 1);
  out[MODEL_TEXT_LEN - 1] = 0;
}

// Finds the slot by comparing addresses, so a copy of a record gives null. It does not test used,
// which lets iteration go on from a favourite just deleted, as long as its slot was not taken
// again.
favourite_slot *favourite_slot_of(const void *record) {
  for (auto &s : favourites)
    if (&s.record == record) return &s;
  return nullptr;
}

model_favourite_t *fav(void *e) { return static_cast<model_favourite_t *>(e); }

// Looks up an id and, if it is new, claims the first free slot for it, so a lookup changes the
// list. A known id returns its existing record, and the setters then overwrite it in place.
void *favourite_find_by_id(uint32_t id) {
  for (auto &s : favourites)
    if (s.used && s.record.id == id) return &s.record;
  for (auto &s : favourites) {
    if (s.used) continue;
    // Clearing also sets next to null, which the slot needs as the new end of the chain.
    std::memset(&s, 0, sizeof s);
    s.used = 1;
    s.record.id = id;
    model_reset_phone_number(&s.record.number);
    favourite_slot **tail = &favourites_head;
    while (*tail) tail = &(*tail)->next;
    *tail = &s;
    return &s.record;
  }
  QZ_WARN(DEBUG_PHONE, "No free favourite slots");
  return nullptr;
}

void favourite_set_index(void *e, uint32_t index) { fav(e)->index = index; }
void favourite_set_name(void *e, const qz_wchar *name) { copy_text(fav(e)->name, name); }
void favourite_set_number(void *e, const model_phone_number_t *n) { fav(e)->number = *n; }
void favourite_set_presence(void *e, uint32_t v) { fav(e)->presence = v; }
void favourite_set_icon(void *e, uint32_t v) { fav(e)->icon = v; }

void favourite_update(void *e) {
  favourite_slot *s = favourite_slot_of(e);
  if (!s || !s->used) {
    QZ_WARN(DEBUG_PHONE, "Failed to update contact, favourite not in use (id=%u)", e ? fav(e)->id : 0);
    return;
  }
  // A favourite can be updated many times but must be counted once, so only the first update
  // raises the count.
  if (!s->valid) {
    s->valid = 1;
    favourites_count++;
  }
}

// The valid favourite after `after` (null: the first) in (index, slot) order.
model_favourite_t *next_favourite(const favourite_slot *after) {
  favourite_slot *best = nullptr;
  for (auto &s : favourites) {
    if (!s.used || !s.valid || &s == after) continue;
    // Skips what comes before after in the order. With indexes 2, 1, 1 in slots 0, 1, 2 the walk
    // gives slot 1, then slot 2, then slot 0, then null.
    if (after && (s.record.index < after->record.index || (s.record.index == after->record.index && &s < after)))
      continue;
    // The strict comparison keeps the lowest slot among equal indexes, matching the tie rule
    // above.
    if (!best || s.record.index < best->record.index) best = &s;
  }
  return best ? &best->record : nullptr;
}

model_recent_call_t *recent(void *e) { return static_cast<model_recent_call_t *>(e); }
uint32_t recent_request_id() { return history_request_id; }
void *recent_find_by_index(uint32_t index) { return model_history_find_by_index(index); }
void recent_set_id(void *e, uint32_t v) { recent(e)->id = v; }
void recent_set_name(void *e, const qz_wchar *name) { copy_text(recent(e)->name, name); }
void recent_set_number(void *e, const model_phone_number_t *n) { recent(e)->number = *n; }
void recent_set_count(void *e, uint32_t v) { recent(e)->count = v; }
void recent_set_time(void *e, uint32_t v) { recent(e)->time = v; }
void recent_set_outcome(void *e, uint32_t v) { recent(e)->outcome = v; }
void recent_set_duration(void *e, uint32_t v) { recent(e)->duration = v; }

// Marks the entry complete by address; a pointer that is not to a record in recents changes
// nothing.
void recent_update(void *e) {
  for (auto &s : recents)
    if (&s.record == e) s.valid = 1;
}

// Sets index after the clearing, since 0 would read as the first position.
void free_message_slot(message_slot *s) {
  std::memset(s, 0, sizeof *s);
  s->index = -1;
}

message_slot *message_slot_of(uint32_t id) {
  for (auto &s : messages)
    if (s.used && s.record.id == id) return &s;
  return nullptr;
}

}  // namespace

void model_reset_phone_number(model_phone_number_t *n) {
  n->valid = 0;
  n->type = 0;
  n->value = 0;
  n->label[0] = 0;
  n->number[0] = 0;
  n->trailing = 0;
}

// The values are positional and must follow the field order of model_contact_list_handler. set_id
// stays null because favourite_find_by_id already stores the id. Without extern a const object
// would be visible in this file only.
extern const model_contact_list_handler model_favourite_list_handler = {
    "FAVOURITE",        nullptr, nullptr, nullptr, favourite_find_by_id, favourite_set_index, nullptr,
    favourite_set_name, favourite_set_number, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    favourite_set_presence, favourite_set_icon, favourite_update};

// Here set_index stays null, because finding an entry by index already stores that index in it.
extern const model_contact_list_handler model_recent_list_handler = {
    "RECENT",        recent_request_id, nullptr, recent_find_by_index, nullptr, nullptr, recent_set_id,
    recent_set_name, recent_set_number, nullptr, nullptr, nullptr, recent_set_count, recent_set_time,
    recent_set_outcome, recent_set_duration, nullptr, nullptr, recent_update};

// ---- favourites

model_favourite_t *model_favourites_get_first() { return next_favourite(nullptr); }

model_favourite_t *model_favourites_get_next(const model_favourite_t *f) {
  favourite_slot *s = favourite_slot_of(f);
  return s ? next_favourite(s) : nullptr;
}

uint32_t model_favourites_get_size() { return favourites_count; }

void model_favourites_delete_favourite(uint32_t id) {
  // link points at the pointer that leads to the current slot, so the head and later slots are
  // unlinked in the same way.
  for (favourite_slot **link = &favourites_head; *link; link = &(*link)->next) {
    favourite_slot *s = *link;
    if (s->record.id != id) continue;
    *link = s->next;
    // Only a completed favourite was ever counted.
    if (s->valid && favourites_count > 0) favourites_count--;
    // The rest of the record stays as it is until favourite_find_by_id claims the slot and clears
    // it.
    s->used = 0;
    s->valid = 0;
    s->next = nullptr;
    return;
  }
  QZ_WARN(DEBUG_PHONE, "Failed to delete favourite (could find favourite with id %i)", static_cast<int>(id));
}

// The head is the first match for its own id, so each pass removes one slot and the loop ends.
void model_favourites_delete_all() {
  while (favourites_head) model_favourites_delete_favourite(favourites_head->record.id);
}

// ---- history

bool model_history_fetch_data(uint32_t count) {
  // The new id is stored before the request goes out, so recent_request_id already reports it when
  // entries come in.
  history_request_id = controller_pbx_next_contact_request_id();
  int32_t n = static_cast<int32_t>(count < MODEL_MAX_RECENT_CALLS ? count : MODEL_MAX_RECENT_CALLS);
  return controller_pbx_fetch_contacts(CONTACT_TYPE_RECENT, history_request_id, 0, 0, n, nullptr, 0, 0, 0);
}

// Gives a record for any index below 40, received or not; model_history_index_is_valid tells the
// two apart.
model_recent_call_t *model_history_find_by_index(uint32_t index) {
  if (index >= MODEL_MAX_RECENT_CALLS) return nullptr;
  recents[index].record.index = index;
  return &recents[index].record;
}

void model_history_set_size(uint32_t size) {
  history_size = size < MODEL_MAX_RECENT_CALLS ? size : MODEL_MAX_RECENT_CALLS;
}

uint32_t model_history_get_size() { return history_size; }

bool model_history_index_is_valid(uint32_t index) { return index < MODEL_MAX_RECENT_CALLS && recents[index].valid; }

// Clears the valid flags along with the records, so no old index passes as valid afterwards.
void model_history_release_data() {
  for (auto &s : recents) std::memset(&s, 0, sizeof s);
  history_size = 0;
  controller_pbx_close_contact_list(CONTACT_TYPE_RECENT, 0);
}

// ---- voicemail

bool model_messages_open() {
  if (messages_opened) return true;
  // Each opening gets a new tunnel id, starting at 1; calls made while open return early and keep
  // the current one.
  messages_tunnel_id++;
  bool sent = controller_pbx_open_messages(messages_tunnel_id, 0, MODEL_MAX_MESSAGES);
  messages_opened = 1;
  return sent;
}

void model_messages_close() {
  if (!messages_opened) return;
  controller_pbx_close_messages(messages_tunnel_id);
  for (auto &s : messages) free_message_slot(&s);
  messages_opened = 0;
}

// The wider return type keeps -1 distinct from every 32-bit tunnel id.
int64_t model_messages_get_tunnel_id() { return messages_opened ? static_cast<int64_t>(messages_tunnel_id) : -1; }

// Adds or overwrites the message with this id. An index of -1 means none was given: a new message
// sent with -1 is stored but returns false, a later call with 3 places it, and a further call with
// -1 leaves it at 3.
bool model_messages_update_message(uint32_t id, const model_message_t *m, int32_t index) {
  message_slot *s = message_slot_of(id);
  if (!s) {
    for (auto &free : messages)
      if (!s && !free.used) s = &free;
    if (!s) {
      QZ_WARN(DEBUG_PHONE, "No free message slots");
      return false;
    }
    // Gives the slot index -1, so the check below can tell that no position was ever set.
    free_message_slot(s);
    s->used = 1;
    s->record.id = id;
  }
  copy_text(s->record.display_name, m->display_name);
  s->record.number = m->number;
  s->record.time = m->time;
  s->record.duration = m->duration;
  std::memcpy(s->record.uri, m->uri, sizeof s->record.uri);
  s->record.uri[sizeof s->record.uri - 1] = 0;
  s->record.read = m->read;
  s->record.has_video = m->has_video;
  if (index == -1 && s->index == -1) {
    QZ_WARN(DEBUG_PHONE, "Message has no index");
    return false;
  }
  if (index != -1) s->index = index;
  return true;
}

void model_messages_delete_message(uint32_t id) {
  message_slot *s = message_slot_of(id);
  if (!s) {
    QZ_WARN(DEBUG_PHONE, "Failed to delete message (could find message with id %i)", static_cast<int>(id));
    return;
  }
  free_message_slot(s);
}

// Fills out with a copy; an unknown id gives a cleared record whose id is UINT32_MAX.
void model_messages_get_by_id(uint32_t id, model_message_t *out) {
  message_slot *s = message_slot_of(id);
  if (s) {
    *out = s->record;
    return;
  }
  std::memset(out, 0, sizeof *out);
  out->id = UINT32_MAX;
  model_reset_phone_number(&out->number);
}

// slot is optional and is written only when a message is found.
model_message_t *model_messages_get_by_index_ext(int32_t index, uint32_t *slot) {
  for (uint32_t i = 0; i < MODEL_MAX_MESSAGES; i++) {
    if (!messages[i].used || messages[i].index != index) continue;
    if (slot) *slot = i;
    return &messages[i].record;
  }
  return nullptr;
}

model_message_t *model_messages_get_by_index(int32_t index) { return model_messages_get_by_index_ext(index, nullptr); }

void model_messages_set_count(uint32_t) {}
