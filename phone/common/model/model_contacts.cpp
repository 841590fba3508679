// The contact-list window cache behind the directory and personal lists.
#include "phone/common/model/model_contacts.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"

namespace {

// State of one contact list, of which a sliding window of up to 30 entries is kept. Opening the
// list requests a window, the parser hooks fill slots and announce them through the callback, and
// scrolling moves the window and requests what is newly covered. A contact with list index i sits
// in slot i modulo the window size, so moving the window copies nothing, but a slot has to be
// emptied before it serves a new index.
struct list_state {
  // Number of users that have the list open. The first open fetches and the last release clears.
  int32_t open_count;
  uint32_t request_id;
  uint32_t sort_order;
  // Set from opening until the list size arrives; model_contacts_update_data does nothing
  // meanwhile.
  uint32_t fetch_pending;
  uint32_t per_open_flag;
  model_contact_t entries[MODEL_CONTACT_WINDOW];
  uint8_t size_known;
  uint32_t size;
  uint8_t ribbon_present;
  uint32_t ribbon[MODEL_RIBBON_ENTRIES];
  qz_wchar search[MODEL_SEARCH_LEN];
  // Inclusive list indices. first and last bound the window; a wanted index below low or above
  // high makes it move, so new entries are requested before the edge is reached.
  int32_t first, low, high, last;
  model_contacts_update_callback callback;
  // Fewer photos than contacts may be held: buffers are lent to entries, and last_alloc 0 marks a
  // free one.
  model_photo_t photos[MODEL_CONTACT_PHOTOS];
  uint32_t result;
};

// Global first, personal second, so a contact type minus one is the position.
list_state lists[2];
// Marks an empty slot or ribbon entry. Read as int32_t it is -1.
const uint32_t NO_INDEX = UINT32_MAX;

list_state *state(uint32_t type) {
  if (type == CONTACT_TYPE_GLOBAL || type == CONTACT_TYPE_PERSONAL) return &lists[type - 1];
  QZ_WARN(DEBUG_PHONE, "Invalid contact type %i", static_cast<int>(type));
  QZ_ASSERT(false, "contact_type_to_state");
  return nullptr;
}

uint32_t type_of(const list_state *s) { return s == &lists[0] ? CONTACT_TYPE_GLOBAL : CONTACT_TYPE_PERSONAL; }

void clear_entry(model_contact_t *e) {
  std::memset(e, 0, sizeof *e);
  // Needed after the memset, as an index of zero would make the empty slot look like the first
  // contact.
  e->index = NO_INDEX;
}

void reset_window(list_state *s) {
  s->first = 0;
  s->low = 5;
  s->high = 24;
  s->last = 29;
}

void clear_ribbon(list_state *s) {
  s->ribbon_present = 0;
  for (auto &r : s->ribbon) r = NO_INDEX;
}

// Empties the slot only if it still holds this index. Indices 3 and 33 share a slot, so removing 3
// must not wipe out 33.
void empty_index(list_state *s, int32_t index) {
  model_contact_t *e = &s->entries[index % MODEL_CONTACT_WINDOW];
  if (e->index != static_cast<uint32_t>(index)) return;
  QZ_INFO(DEBUG_PHONE, "-> REMOVE %i", index);
  clear_entry(e);
}

void empty_range(list_state *s, int32_t from, int32_t count) {
  for (int32_t i = from; i < from + count; i++)
    if (i >= 0) empty_index(s, i);
}

void bin_all(list_state *s) {
  QZ_INFO(DEBUG_PHONE, "BIN ALL");
  for (auto &e : s->entries) {
    if (e.index != NO_INDEX) QZ_INFO(DEBUG_PHONE, "-> REMOVE %i", static_cast<int>(e.index));
    clear_entry(&e);
  }
}

bool fetch(list_state *s, int32_t start, int32_t count) {
  QZ_INFO(DEBUG_PHONE, "FETCH: %i from %i", count, start);
  return controller_pbx_fetch_contacts(type_of(s), s->request_id, s->sort_order, start, count, s->search, 0, 0, 0);
}

void move_window(list_state *s, int32_t by) {
  s->first += by;
  s->low += by;
  s->high += by;
  s->last += by;
}

// Empties every slot and centres the window on `wanted`.
void recentre(list_state *s, int32_t wanted, bool upwards) {
  bin_all(s);
  int32_t size = static_cast<int32_t>(s->size);
  // There are not 15 indices in front of the wanted one, so the window starts at 0.
  if (wanted < 15) {
    reset_window(s);
  } else {
    // For wanted 100 the window is 85 to 114, with triggers at 90 and 109.
    s->first = wanted - 15;
    s->low = wanted - 10;
    s->high = wanted + 9;
    s->last = wanted + 14;
  }
  if (s->size_known && s->last > size - 1) {
    if (upwards) {
      // Scrolling up keeps the start and shortens the end: wanted 100 in a list of 110 gives 85 to
      // 109, and 25 entries are fetched.
      s->last = size - 1;
      s->high = size - 7;
    } else if (size <= static_cast<int32_t>(MODEL_CONTACT_WINDOW)) {
      s->first = 0;
      s->low = 5;
      s->last = size - 1;
      s->high = size - 6;
    } else {
      // Scrolling down keeps the full width and ends at the last contact: wanted 195 in a list of
      // 200 gives 170 to 199.
      s->first = size - 30;
      s->low = size - 25;
      s->high = size - 6;
      s->last = size - 1;
    }
  }
  QZ_INFO(DEBUG_PHONE, "MAKE SPACE");
  fetch(s, s->first, s->last - s->first + 1);
}

// Fits the window to the size reported by the service and unblocks scrolling.
void set_size(list_state *s, uint32_t size_value) {
  s->fetch_pending = 0;
  s->size_known = 1;
  s->size = size_value;
  int32_t size = static_cast<int32_t>(size_value);
  QZ_INFO(DEBUG_PHONE, "START=%i, END=%i, SIZE=%i", s->first, s->last, size);
  // How far the window reaches past the end. For 20 to 49 and size 40 it is 10: last becomes 39,
  // and the start moves back by 10 to keep the width.
  int32_t range_error = s->last - size + 1;
  if (range_error > 0) {
    QZ_INFO(DEBUG_PHONE, "RANGE_ERROR=%i", range_error);
    s->last = size - 1;
    s->high = size - 7;
    // Limited by first so that the window cannot start below 0.
    int32_t shift = s->first < range_error ? s->first : range_error;
    QZ_INFO(DEBUG_PHONE, "SHIFT_AMOUNT=%i", shift);
    if (shift > 0) {
      s->first -= shift;
      s->low -= shift;
      QZ_INFO(DEBUG_PHONE, "NEW_START=%i, NEW_END=%i", s->first, s->last);
      // The start moved over indices that were not requested before, here 10 to 19, so they are
      // fetched now.
      fetch(s, s->first, shift);
    }
  }
  // A window cut short earlier grows again when the list has. For 0 to 19 and size 25, 10 could be
  // added but 5 exist, so last becomes 24.
  int32_t range = s->last - s->first + 1;
  if (range < static_cast<int32_t>(MODEL_CONTACT_WINDOW) && s->last < size - 1) {
    int32_t missing = size - 1 - s->last;
    QZ_INFO(DEBUG_PHONE, "RANGE=%i, RANGE_ERROR=%i", range, missing);
    int32_t can_add = 29 - (s->last - s->first);
    QZ_INFO(DEBUG_PHONE, "CAN_ADD=%i", can_add);
    if (missing < can_add) can_add = missing;
    QZ_INFO(DEBUG_PHONE, "new CAN_ADD=%i", can_add);
    s->last += can_add;
    s->high += can_add;
  }
}

// Reads big-endian 32-bit list indices; the bytes 0, 0, 1, 44 give 300. The count is capped, so
// surplus data is not written past the array.
void set_ribbon(list_state *s, const uint8_t *data, uint32_t length) {
  uint32_t count = length / 4 < MODEL_RIBBON_ENTRIES ? length / 4 : MODEL_RIBBON_ENTRIES;
  for (uint32_t i = 0; i < count; i++)
    s->ribbon[i] = static_cast<uint32_t>(data[4 * i]) << 24 | static_cast<uint32_t>(data[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(data[4 * i + 2]) << 8 | data[4 * i + 3];
  const uint32_t want = 4 * MODEL_RIBBON_ENTRIES;
  // Only the exact length makes the ribbon usable. A short one is stored as far as it goes but is
  // reported as absent.
  s->ribbon_present = length == want;
  if (length < want)
    QZ_WARN(DEBUG_PHONE, "Ribbon index shorter than expected (wanted an extra %u entries)", MODEL_RIBBON_ENTRIES - count);
  else if (length > want)
    QZ_WARN(DEBUG_PHONE, "Contact ribbon index larger than expected (extra %u bytes)", length - want);
}

// ---- parser hooks, shared by both lists through the list they belong to

list_state *owner(const model_contact_t *e) {
  // The hooks receive just an entry, so its list is found by which array the address lies in.
  for (auto &s : lists)
    if (e >= s.entries && e < s.entries + MODEL_CONTACT_WINDOW) return &s;
  return nullptr;
}

// Used by the parser, and it claims the slot by writing the index. Entries outside the window are
// refused, so late data for a range that was scrolled away has nowhere to land.
model_contact_t *find_by_index(list_state *s, uint32_t index) {
  // Widened to 64 bits because last is -1 for an empty list, which as an unsigned number would let
  // anything through.
  if (static_cast<int64_t>(index) < s->first || static_cast<int64_t>(index) > s->last) return nullptr;
  model_contact_t *e = &s->entries[index % MODEL_CONTACT_WINDOW];
  e->index = index;
  return e;
}

// Unfinished entries are skipped; otherwise a cleared slot would match id 0.
model_contact_t *find_by_id(list_state *s, uint32_t id) {
  for (auto &e : s->entries)
    if (e.valid && e.id == id) return &e;
  return nullptr;
}

model_contact_t *entry(void *p) { return static_cast<model_contact_t *>(p); }

void hook_set_index(void *e, uint32_t index) { entry(e)->index = index; }
void hook_set_id(void *e, uint32_t id) { entry(e)->id = id; }
void hook_set_has_photo(void *e, uint32_t has) { entry(e)->has_photo = has; }

void hook_set_name(void *e, const qz_wchar *name) {
  qz_wcsncpy(entry(e)->name, name, MODEL_TEXT_LEN - 1);
  // Guarantees an end to the text when the name was cut to fit.
  entry(e)->name[MODEL_TEXT_LEN - 1] = 0;
}

void hook_set_number(void *e, const model_phone_number_t *number) {
  model_phone_number_t *slot = nullptr;
  // A number that is already stored is overwritten in place, so a repeated delivery does not use
  // up a second slot.
  for (auto &n : entry(e)->numbers)
    if (n.valid && n.type == number->type && n.value == number->value && qz_wcscmp(n.number, number->number) == 0) {
      slot = &n;
      break;
    }
  for (auto &n : entry(e)->numbers)
    if (!slot && !n.valid) slot = &n;
  if (!slot) {
    QZ_WARN(DEBUG_PHONE, "Contact has no free phone number");
    return;
  }
  *slot = *number;
}

// Setting last_alloc to 0 returns the buffer for reuse, and the entry lets go of it.
void detach_photo(model_contact_t *e) {
  if (!e->photo) return;
  e->photo->last_alloc = 0;
  e->photo = nullptr;
}

void hook_set_photo_size(void *p, uint32_t size) {
  model_contact_t *e = entry(p);
  list_state *s = owner(e);
  if (!s) return;
  // A photo larger than a buffer cannot be kept: it stays absent.
  if (size > MODEL_PHOTO_SIZE) {
    QZ_WARN(DEBUG_PHONE, "Contact photo too large (%u bytes)", size);
    detach_photo(e);
    return;
  }
  if (!e->photo) {
    model_photo_t *chosen = nullptr;
    for (auto &b : s->photos)
      if (!chosen && b.last_alloc == 0) chosen = &b;
    // With no free buffer, the one with the oldest last_alloc is taken over.
    if (!chosen) {
      chosen = &s->photos[0];
      for (auto &b : s->photos)
        if (b.last_alloc < chosen->last_alloc) chosen = &b;
    }
    // The previous holder must lose its pointer, or two contacts would show the same photo.
    for (auto &other : s->entries)
      if (other.photo == chosen) other.photo = nullptr;
    e->photo = chosen;
  }
  model_photo_t *b = e->photo;
  b->last_alloc = time_internal_clock();
  // A clock reading of 0 would mark the buffer as free while it is in use.
  if (b->last_alloc == 0) b->last_alloc = 1;
  b->photo_id = model_generate_photo_id();
  b->size = size;
  b->received = 0;
  std::memset(b->data, 0, sizeof b->data);
}

int32_t hook_add_photo_bytes(void *p, const uint8_t *data, uint32_t length) {
  model_photo_t *b = entry(p)->photo;
  if (!b) return -1;
  // Bytes beyond the announced size are dropped: with size 1000 and 900 received, a chunk of 200
  // adds 100 and the result is 1000. Without a buffer the result is -1.
  uint32_t room = b->size - b->received;
  uint32_t n = length < room ? length : room;
  std::memcpy(b->data + b->received, data, n);
  b->received += n;
  return static_cast<int32_t>(b->received);
}

// Makes the entry valid and tells the callback once; a repeat does nothing until the slot has been
// cleared. It belongs after the other setters, since lookups by id skip the entry before this.
void hook_update(void *p) {
  model_contact_t *e = entry(p);
  list_state *s = owner(e);
  if (!s || e->valid) return;
  e->valid = 1;
  if (s->callback) s->callback(type_of(s), e);
}

// Handler functions get no list argument, so the type is fixed at compile time. A closed list
// reports request id 0.
template <uint32_t TYPE>
uint32_t hook_request_id() {
  list_state *s = &lists[TYPE - 1];
  return s->open_count > 0 ? s->request_id : 0;
}
template <uint32_t TYPE>
void *hook_find_by_index(uint32_t index) {
  return find_by_index(&lists[TYPE - 1], index);
}
template <uint32_t TYPE>
void *hook_find_by_id(uint32_t id) {
  return find_by_id(&lists[TYPE - 1], id);
}
void global_result(uint32_t) {}
void personal_result(uint32_t result) { lists[1].result = result; }

}  // namespace

// Must run before the lists are used, because plain zeroed slots would claim index 0.
void model_contacts_init() {
  for (auto &s : lists) {
    std::memset(&s, 0, sizeof s);
    s.request_id = 1;
    for (auto &e : s.entries) clear_entry(&e);
    clear_ribbon(&s);
    reset_window(&s);
  }
}

bool model_contacts_fetch_data(uint32_t type, uint32_t sort_order, const qz_wchar *search,
                               model_contacts_update_callback callback) {
  list_state *s = state(type);
  // Later users share the open list; their sort order, search text and callback are not applied.
  if (++s->open_count > 1) return true;
  s->request_id = controller_pbx_next_contact_request_id();
  s->sort_order = sort_order;
  s->per_open_flag = 0;
  qz_wchar wanted[MODEL_SEARCH_LEN] = {};
  if (search) qz_wcsncpy(wanted, search, MODEL_SEARCH_LEN - 1);
  // The window is reset only for a different search, so reopening with the same text comes back to
  // the earlier position.
  if (qz_wcsncmp(wanted, s->search, MODEL_SEARCH_LEN) != 0) {
    reset_window(s);
    std::memcpy(s->search, wanted, sizeof s->search);
  }
  s->callback = callback;
  s->fetch_pending = 1;
  if (!fetch(s, s->first, MODEL_CONTACT_WINDOW)) {
    // Undoes the open, so the next attempt fetches again and the caller has nothing to release.
    s->open_count = 0;
    return false;
  }
  return true;
}

// Must be paired with a successful fetch. The last release drops entries, size, ribbon and photo
// buffers, but leaves the window and search text for reopening.
void model_contacts_release_data(uint32_t type) {
  list_state *s = state(type);
  QZ_ASSERT(s->open_count > 0);
  if (--s->open_count > 0) return;
  for (auto &e : s->entries) clear_entry(&e);
  s->size_known = 0;
  clear_ribbon(s);
  for (auto &b : s->photos) b.last_alloc = 0;
  controller_pbx_close_contact_list(type, 0);
}

// Called with the index the user is looking at. Near an edge the window moves by up to 5; a longer
// jump builds a new one.
void model_contacts_update_data(uint32_t type, int32_t wanted) {
  list_state *s = state(type);
  if (s->fetch_pending) return;
  QZ_INFO(DEBUG_PHONE, "WANT %i", wanted);
  QZ_INFO(DEBUG_PHONE, "RANGE: %i (%i) -> %i (%i)", s->first, s->low, s->last, s->high);
  int32_t size = static_cast<int32_t>(s->size);
  if (wanted < s->low && s->first > 0) {
    // Window 20 to 49, wanted 22: step is 5, indices 45 to 49 are emptied, the window becomes 15
    // to 44, and 5 entries are fetched from 15. Wanted 8 would be too far and recentres.
    int32_t step = s->first < 5 ? s->first : 5;
    int32_t start = s->first - step;
    if (step < 5 || wanted >= start - step) {
      // Has to come before the fetch, because the entries that leave share their slots with those
      // that arrive, such as 45 and 15.
      empty_range(s, s->last - step + 1, step);
      move_window(s, -step);
      fetch(s, start, step);
    } else {
      recentre(s, wanted, true);
    }
  } else if (wanted > s->high && s->size_known && s->last < size - 1) {
    // Near the end the step shrinks to what is left: window 0 to 29 in a list of 32 moves by 2.
    int32_t step = size - 1 - s->last < 5 ? size - 1 - s->last : 5;
    int32_t start = s->last + 1;
    if (wanted <= s->last + step + 1) {
      empty_range(s, s->first, step);
      move_window(s, step);
      fetch(s, start, step);
    } else {
      recentre(s, wanted, false);
    }
  }
}

bool model_contacts_fetch_detail(uint32_t type, uint32_t contact_id) {
  list_state *s = state(type);
  model_contact_t *e = find_by_id(s, contact_id);
  if (!e) return false;
  if (!e->detail) {
    // Remembers the request, so asking again does not send a second one until
    // model_contacts_release_detail clears the mark.
    e->detail = 1;
    controller_pbx_fetch_detailed_contact(type, s->request_id, s->sort_order, contact_id, s->search, 0);
  }
  return true;
}

void model_contacts_release_detail(uint32_t type) {
  for (auto &e : state(type)->entries) e.detail = 0;
}

// Returns -1 until the size has arrived, which keeps an unknown size apart from an empty list.
int32_t model_contacts_get_size(uint32_t type) {
  list_state *s = state(type);
  return s->size_known ? static_cast<int32_t>(s->size) : -1;
}

uint32_t model_contacts_get_sort_order(uint32_t type) {
  list_state *s = state(type);
  return s->open_count > 0 ? s->sort_order : 0;
}

// A pure lookup: unlike the parser's find_by_index it claims nothing, and gives null if the slot
// holds another index. The entry found may still be incomplete, so check index_is_valid.
model_contact_t *model_contacts_find_by_index(uint32_t type, uint32_t index) {
  model_contact_t *e = &state(type)->entries[index % MODEL_CONTACT_WINDOW];
  return e->index == index ? e : nullptr;
}

bool model_contacts_index_is_valid(uint32_t type, uint32_t index) {
  model_contact_t *e = model_contacts_find_by_index(type, index);
  return e && e->valid;
}

bool model_contacts_detail_is_valid(uint32_t type, uint32_t index) {
  model_contact_t *e = model_contacts_find_by_index(type, index);
  return e && e->valid && e->detail;
}

void model_contacts_reset_range(uint32_t type) { reset_window(state(type)); }

void model_contacts_global_set_ribbon_index(const uint8_t *data, uint32_t length) {
  set_ribbon(&lists[0], data, length);
}
void model_contacts_personal_set_ribbon_index(const uint8_t *data, uint32_t length) {
  set_ribbon(&lists[1], data, length);
}

bool model_contacts_have_ribbon_index(uint32_t type) { return state(type)->ribbon_present; }

// Gives -1 without a complete ribbon, for a position past its end, or where the stored value is
// UINT32_MAX.
int32_t model_contacts_ribbon_index_to_index(uint32_t type, uint32_t position) {
  list_state *s = state(type);
  if (!s->ribbon_present || position >= MODEL_RIBBON_ENTRIES) return -1;
  return static_cast<int32_t>(s->ribbon[position]);
}

void model_contacts_global_set_size(uint32_t size) { set_size(&lists[0], size); }
void model_contacts_personal_set_size(uint32_t size) { set_size(&lists[1], size); }

// Only the personal list with personal_contacts_type 2 has a result. An empty user name gives 512
// without looking at the stored one.
uint32_t model_contacts_get_result(uint32_t type) {
  const model_phone_t *phone = model_get_phone();
  if (type != CONTACT_TYPE_PERSONAL || phone->personal_contacts_type != 2) return 0;
  return phone->pushed.contacts_user_name[0] ? lists[1].result : 512;
}

model_contacts_window model_contacts_get_window(uint32_t type) {
  list_state *s = state(type);
  return {s->first, s->low, s->high, s->last};
}

// The favourite and recent records come from the lists module.
extern const model_contact_list_handler model_favourite_list_handler;
extern const model_contact_list_handler model_recent_list_handler;

// Order matters: global and personal match the template arguments 1 and 2, followed by favourites
// and recents. The first two share their setters, which find the right list through the entry's
// address.
const model_contact_list_handler model_contact_list_handlers[4] = {
    {"GLOBAL", hook_request_id<1>, global_result, hook_find_by_index<1>, hook_find_by_id<1>, hook_set_index,
     hook_set_id, hook_set_name, hook_set_number, hook_set_has_photo, hook_set_photo_size, hook_add_photo_bytes,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, hook_update},
    {"PERSONAL", hook_request_id<2>, personal_result, hook_find_by_index<2>, hook_find_by_id<2>, hook_set_index,
     hook_set_id, hook_set_name, hook_set_number, hook_set_has_photo, hook_set_photo_size, hook_add_photo_bytes,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, hook_update},
    model_favourite_list_handler,
    model_recent_list_handler,
};
