// The contacts cache: up to 16 views of the service's lists, each holding the
// contacts received for it by index; fetches that ask the service only for
// what a view lacks, and the favourites the service pushes unasked.

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/wc/qz_wcs.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_calls.h"
#include "phone/common/ploop/ploop.h"

namespace {

// Measured from start_time, which make_fetch sets again as it sends. A fetch this old is finished
// with what has arrived, so its callback still runs.
const qz_dur FETCH_TIMEOUT = qz_dur_from_secs(5);
// Applies only to views with index -1 that hold contacts and have no fetch outstanding, counted
// from last_update.
const qz_dur VIEW_TIMEOUT = qz_dur_from_secs(900);
// Stands for "no active call" and is also the first last_call_id, so the first update made without
// a call clears nothing.
constexpr uint32_t NO_CALL = 0xFFFFFFFFu;

// One request to the service. It sits on cache.fetches from new_fetch until finish_fetch, which
// frees it; a pointer to it is dead after any call that may finish it.
struct contacts_fetch {
  dlist_node link;
  // Not owned. A view must finish its fetches before it is freed or recycled, or this would
  // dangle; free_view and get_view both do so.
  contacts_view *view;
  uint32_t start;
  uint32_t count;
  // A detail fetch ends with the first contact pushed for it, whatever that contact's index.
  bool detail;
  uint32_t detail_id;
  // Set together with detail, so it has to be tested before detail when the request is chosen.
  bool by_uid;
  uint8_t uid[CONTACT_UID_SIZE];
  qz_time start_time;
  // Ties the fetch to the evsip handler that brings the answers; finish_fetch frees the handler by
  // this number.
  uint32_t request_id;
  contacts_callback callback;
  void *user_data;
  uint64_t bits;  // bit i: index start+i arrived or is not needed
};

struct contacts_cache {
  os_lock lock;
  dlist views;    // most recently used first
  dlist fetches;  // newest first
  // Records living in all views together. Reusing a record leaves it alone; only alloc_contact's
  // fresh allocation and free_contact change it.
  size_t allocated;
  qzloop_timer timer;
  // The timer is made on first need, once there is a loop to put it on.
  bool timer_created;
  uint32_t last_call_id = NO_CALL;
};
contacts_cache cache;

// NULL at the end of the list, which ends the walks. Where the body may free the item, the next
// one has to be read beforehand.
template <typename T>
T *next_of(T *item) {
  return static_cast<T *>(dlist_next_i(item));
}

// A mask with the low count bits set: 3 gives 7 and 0 gives 0. Shifting a 64-bit value by 64 is
// undefined, so 64 and above take the full mask directly.
uint64_t all_bits(uint32_t count) { return count >= 64 ? ~0ull : (1ull << count) - 1; }

bool sequence_known(uint32_t s) { return s != CONTACTS_NO_SEQUENCE; }

bool is_favourites(const contacts_view *v) { return v->type == CONTACT_FAVOURITE; }

// A view's records are also chained by index, so that a lookup by index
// does not walk a full view; the use stamps keep the list's order, whose
// first match is the one a lookup gives.
void index_add(contacts_view *view, action_contact *c) {
  // The mask picks a bucket only if CONTACTS_INDEX_BUCKETS is a power of two. With 16 buckets, for
  // instance, indices 3 and 19 would share bucket 3.
  action_contact **head = &view->by_index[c->index & (CONTACTS_INDEX_BUCKETS - 1)];
  c->index_next = *head;
  // index_link holds the address of whatever pointer leads to this record, either the bucket head
  // or the previous record's index_next, so removal needs neither the bucket nor a walk.
  c->index_link = head;
  if (*head) (*head)->index_link = &c->index_next;
  *head = c;
}

// A null index_link means the record is in no chain, which makes a second removal harmless.
void index_remove(action_contact *c) {
  if (!c->index_link) return;
  *c->index_link = c->index_next;
  if (c->index_next) c->index_next->index_link = c->index_link;
  c->index_next = nullptr;
  c->index_link = nullptr;
}

// The bucket depends on the index, so the record must leave its old chain before the index changes
// and join the new one after.
void set_index(contacts_view *view, action_contact *c, uint32_t index) {
  index_remove(c);
  c->index = index;
  index_add(view, c);
}

// Into the view, at the front of its list.
void attach(contacts_view *view, action_contact *c) {
  dlist_push_front_i(&view->contacts, c);
  // Stamps grow with each move to the front, so the list runs from the highest stamp to the
  // lowest. Any new way of reordering the list has to keep this, as lookup relies on it.
  c->used = ++view->clock;
  index_add(view, c);
}

// Undoes attach, leaving the record's contents alone. Its owner must then free it, reuse it or
// attach it again.
void detach(contacts_view *view, action_contact *c) {
  dlist_remove_i(&view->contacts, c);
  index_remove(c);
}

// The view's first record in list order with the index (and the type, when
// typed), or NULL.
action_contact *lookup(const contacts_view *view, uint32_t index, bool typed, uint32_t type) {
  // A chain is in order of insertion, not of use, and holds other indices too. The whole chain is
  // therefore walked and the highest stamp wins, which is the record nearest the front of the
  // list.
  action_contact *best = nullptr;
  for (action_contact *c = view->by_index[index & (CONTACTS_INDEX_BUCKETS - 1)]; c; c = c->index_next) {
    if (c->index == index && (!typed || c->type == type) && (!best || c->used > best->used)) best = c;
  }
  return best;
}

void log_view(const char *what, const contacts_view *v) {
  if (v->searched)
    QZ_INFO(DEBUG_ACTION, "%s: type %s mask %x field_mask %x index %d search %ls sort %u.", what,
            action_contacts_type_name(v->type), v->type_mask, v->field_mask, v->view_index,
            reinterpret_cast<const wchar_t *>(v->search), v->sort);
  else
    QZ_INFO(DEBUG_ACTION, "%s: type %s mask %x field_mask %x index %d unsearched sort %u.", what,
            action_contacts_type_name(v->type), v->type_mask, v->field_mask, v->view_index, v->sort);
}

// Detaching comes first because clearing zeroes the whole record, its links included.
void free_contact(contacts_view *view, action_contact *c) {
  detach(view, c);
  action_contacts_clear_contact(c);
  small_free(c);
  cache.allocated--;
}

void free_contacts(contacts_view *view) {
  while (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts))) free_contact(view, c);
}

// Empties a view and forgets what the service said of it.
void clear_view(contacts_view *view) {
  // The view itself stays listed, with its key and its outstanding fetches; only contents and the
  // service's figures go.
  free_contacts(view);
  view->view_sequence = CONTACTS_NO_SEQUENCE;
  view->total_known = false;
  view->total = 0;
  view->unread_valid = false;
  view->ribbon_valid = false;
}

// The stamp is renewed even for a record already at the front. The index chain is untouched, since
// the index does not change.
void move_to_front(contacts_view *view, action_contact *c) {
  c->used = ++view->clock;
  if (dlist_head(&view->contacts) == c) return;
  dlist_remove_i(&view->contacts, c);
  dlist_push_front_i(&view->contacts, c);
}

// Takes a record for the view: a new one, or one reused from the least
// recently used end of this view or of another.
action_contact *alloc_contact(contacts_view *view) {
  // Exactly one of c and donor is set by the branches below: a fresh zeroed record, or a view
  // whose last record is taken over.
  action_contact *c = nullptr;
  contacts_view *donor = nullptr;
  // A view at its limit recycles its own tail even when the cache could still allocate, so one
  // long list cannot push out the others.
  if (dlist_size(&view->contacts) >= CONTACTS_MAX_PER_VIEW) {
    donor = view;
    QZ_DEBUG(DEBUG_ACTION, "Reuse contact from same view (%zu cached).", static_cast<size_t>(dlist_size(&view->contacts)));
  } else if (cache.allocated < CONTACTS_MAX_ALLOCATED) {
    c = static_cast<action_contact *>(small_alloc(sizeof(action_contact)));
    if (!c) return nullptr;
    memset(c, 0, sizeof *c);
    cache.allocated++;
    QZ_TRACE(DEBUG_ACTION, "Allocate a new contact.");
  } else {
    // Starting with the least recently used view, look for one holding more than
    // CONTACTS_LEND_ABOVE, so that small views keep their records while a larger one can give.
    for (auto *v = static_cast<contacts_view *>(dlist_tail(&cache.views)); v;
         v = static_cast<contacts_view *>(dlist_prev_i(v))) {
      if (dlist_size(&v->contacts) > CONTACTS_LEND_ABOVE) {
        donor = v;
        break;
      }
    }
    // No view holds more than its share: the least recently used view that
    // holds anything gives its least recently used record.
    for (auto *v = static_cast<contacts_view *>(dlist_tail(&cache.views)); !donor && v;
         v = static_cast<contacts_view *>(dlist_prev_i(v))) {
      if (!dlist_empty(&v->contacts)) donor = v;
    }
    if (!donor) return nullptr;
    QZ_DEBUG(DEBUG_ACTION, "Reuse contact from another view (%s, %zu cached).", action_contacts_type_name(donor->type),
             static_cast<size_t>(dlist_size(&donor->contacts)));
  }
  if (donor) {
    // The tail is the donor's least recently used record. It leaves the donor's list and chain
    // before clearing wipes the links, and cache.allocated stays as it was.
    c = static_cast<action_contact *>(dlist_tail(&donor->contacts));
    detach(donor, c);
    action_contacts_clear_contact(c);
  }
  // The type is set after clearing, which reads the old type to decide what to free. The index
  // stays unknown until the caller gives one.
  c->type = view->type;
  c->index = CONTACT_NO_INDEX;
  attach(view, c);
  return c;
}

void on_view_invalidated(void *, uint32_t sequence);

// The fetch leaves the cache; its callback runs (unless told not to) with
// whatever the view holds.
void finish_fetch(contacts_fetch *f, bool run_callback) {
  // Off the list first, so that nothing walking cache.fetches during the callback can finish the
  // same fetch again.
  dlist_remove_i(&cache.fetches, f);
  contacts_view *view = f->view;
  // Only a view with index -1 and a known, non-zero sequence registers for invalidation. It is
  // done as each fetch ends, because on_view_invalidated skips views with fetches outstanding and
  // still drops the registration.
  if (view->view_index == -1 && view->view_sequence != 0 && sequence_known(view->view_sequence))
    action_contacts_evsip_invalidate_register(view->view_sequence, nullptr, on_view_invalidated);
  // The view still counts this fetch as outstanding while the callback runs, so get_view prefers
  // idle views for recycling and on_view_invalidated leaves this one alone.
  if (run_callback && f->callback) f->callback(f->user_data, view);
  view->outstanding--;
  // The handler's context points at f, so it goes before f is freed.
  action_contacts_evsip_free_handler(f->request_id, 0);
  small_free(f);
}

// Each cancelled fetch still runs its callback, so every requester hears back even though the view
// is about to go.
void finish_view_fetches(contacts_view *view) {
  for (auto *f = static_cast<contacts_fetch *>(dlist_head(&cache.fetches)); f;) {
    auto *next = next_of(f);
    if (f->view == view) {
      QZ_INFO(DEBUG_ACTION, "Cancel fetch for index %u length %u, started %p{qz_reltime}.", f->start, f->count,
              &f->start_time);
      finish_fetch(f, true);
    }
    f = next;
  }
}

void free_view(contacts_view *view) {
  // Fetches go first: they point at the view, and their callbacks may read its contacts.
  finish_view_fetches(view);
  free_contacts(view);
  dlist_remove_i(&cache.views, view);
  small_free(view);
}

void on_view_invalidated(void *, uint32_t sequence) {
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    // A view being fetched is passed over: it takes its new sequence from the answer, and
    // finish_fetch registers again.
    if (v->view_index != -1 || v->view_sequence != sequence || v->outstanding) continue;
    QZ_INFO(DEBUG_ACTION, "Invalidate view: type %s mask %x field_mask %x unsearched sort %u view_sequence %u.",
            action_contacts_type_name(v->type), v->type_mask, v->field_mask, v->sort, sequence);
    clear_view(v);
  }
  action_contacts_evsip_invalidate_unregister(sequence);
}

// The view takes the service's sequence; a newer list empties it. keep is
// a record being filled right now, which survives.
void update_view(contacts_view *view, uint32_t sequence, action_contact *keep) {
  // Counts as a sign of life even when the sequence is unchanged, which puts off the view's
  // time-out.
  view->last_update = time_internal_clock();
  if (is_favourites(view)) return;
  // With the view at 7, a 7 or a 5 keeps the contacts and an 8 empties them. If either side is
  // unknown the two cannot be compared, and the view is emptied.
  if (sequence_known(sequence) && sequence_known(view->view_sequence) && view->view_sequence >= sequence) return;
  QZ_DEBUG(DEBUG_ACTION, "Invalidate view: type %s index %d (sequence %u -> %u).", action_contacts_type_name(view->type),
           view->view_index, view->view_sequence, sequence);
  // This has to come before clear_view, which resets total_known.
  if (view->view_index != -1 && view->total_known) controller_pbx_close_contact_list(view->type, view->view_index);
  // Taken out for the moment so that clear_view does not free the record the caller is still
  // filling; attaching it again restores both list and index chain.
  if (keep) detach(view, keep);
  clear_view(view);
  if (keep) attach(view, keep);
  view->view_sequence = sequence;
}

bool search_equal(const contacts_view *v, const qz_wchar *search) {
  // A null search and an empty one are the same thing: no search.
  bool empty = !search || !search[0];
  if (empty) return !v->searched;
  return v->searched && qz_wcscmp(v->search, search) == 0;
}

contacts_view *get_view(uint32_t type, uint32_t type_mask, uint32_t field_mask, int32_t view_index, uint32_t sort,
                        const qz_wchar *search) {
  // All six parts of the key must match. A hit moves the view to the front, which is what keeps
  // cache.views in order of use.
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    if (v->type == type && v->type_mask == type_mask && v->field_mask == field_mask && v->view_index == view_index &&
        v->sort == sort && search_equal(v, search)) {
      dlist_remove_i(&cache.views, v);
      dlist_push_front_i(&cache.views, v);
      return v;
    }
  }
  // A numbered list has one view per type and index. Asking for it with another mask, sort or
  // search frees the old view, whose pending callbacks run first.
  if (view_index != -1) {
    for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v;) {
      auto *next = next_of(v);
      if (v->type == type && v->view_index == view_index && !is_favourites(v)) free_view(v);
      v = next;
    }
  }
  contacts_view *view = nullptr;
  if (dlist_size(&cache.views) < CONTACTS_MAX_VIEWS) {
    QZ_DEBUG(DEBUG_ACTION, "Allocate a new view.");
    view = static_cast<contacts_view *>(small_alloc(sizeof(contacts_view)));
    if (!view) return nullptr;
  } else {
    // With every slot taken, the least recently used view without fetches is recycled. Favourites
    // are never chosen, since the service pushes them unasked.
    for (auto *v = static_cast<contacts_view *>(dlist_tail(&cache.views)); v;
         v = static_cast<contacts_view *>(dlist_prev_i(v))) {
      if (!is_favourites(v) && !v->outstanding) {
        view = v;
        QZ_DEBUG(DEBUG_ACTION, "Reuse the oldest unused view (type %s, sequence %u).",
                 action_contacts_type_name(v->type), v->view_sequence);
        break;
      }
    }
    // Every other view is being fetched, so the oldest is taken all the same and its fetches are
    // cancelled below.
    for (auto *v = static_cast<contacts_view *>(dlist_tail(&cache.views)); !view && v;
         v = static_cast<contacts_view *>(dlist_prev_i(v))) {
      if (!is_favourites(v)) {
        view = v;
        QZ_DEBUG(DEBUG_ACTION, "Reuse the oldest view, but still in use (type %s, sequence %u).",
                 action_contacts_type_name(v->type), v->view_sequence);
      }
    }
    if (!view) return nullptr;
    // The view's memory is reused, so its fetches, contacts and place in the list must all be gone
    // before the memset wipes them.
    finish_view_fetches(view);
    free_contacts(view);
    dlist_remove_i(&cache.views, view);
  }
  memset(view, 0, sizeof *view);
  view->type = type;
  view->type_mask = type_mask;
  view->field_mask = field_mask;
  view->view_index = view_index;
  view->sort = sort;
  view->view_sequence = CONTACTS_NO_SEQUENCE;
  view->last_update = time_internal_clock();
  if (search && search[0]) {
    view->searched = true;
    qz_wcsncpy(view->search, search, CONTACTS_SEARCH_LEN - 1);
    view->search[CONTACTS_SEARCH_LEN - 1] = 0;
  }
  log_view("New view", view);
  dlist_push_front_i(&cache.views, view);
  return view;
}

// Made on first need with index 0 rather than -1, which keeps it clear of the idle time-out and of
// on_view_invalidated.
contacts_view *favourites_view() {
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    if (is_favourites(v)) return v;
  }
  return get_view(CONTACT_FAVOURITE, 0, 0, 0, 0, nullptr);
}

// NULL for the handler of pushed favourites, which is created without user data; the functions
// below use that to tell a push from an answer.
contacts_fetch *fetch_of(contacts_request_context *context) { return static_cast<contacts_fetch *>(context->user_data); }

contacts_view *view_of(contacts_request_context *context) {
  contacts_fetch *f = fetch_of(context);
  return f ? f->view : favourites_view();
}

// An omni view mixes types, so its records carry the type received; in other views a record keeps
// the view's own type.
action_contact *new_contact_for(contacts_view *view, uint32_t contact_type) {
  action_contact *c = alloc_contact(view);
  if (c && view->type == CONTACT_OMNI) c->type = contact_type;
  return c;
}

action_contact *get_contact_by_index(uint32_t index, uint32_t contact_type, contacts_request_context *context) {
  contacts_fetch *f = fetch_of(context);
  contacts_view *view = view_of(context);
  // A detail answer for a searched view gets no record by index.
  if (!view || (f && f->detail && view->searched)) return nullptr;
  // The type takes part in the match, so in an omni view two records of different types may share
  // an index.
  action_contact *c = lookup(view, index, true, contact_type);
  if (c) return c;
  c = new_contact_for(view, contact_type);
  // A new record is chained under CONTACT_NO_INDEX, so it has to be moved to its real index.
  if (c) set_index(view, c, index);
  return c;
}

// The index must change through set_index while the record is in a view; writing the field
// directly would leave it in the wrong chain.
void set_contact_index(action_contact *contact, uint32_t index, contacts_request_context *context) {
  contacts_view *view = view_of(context);
  if (view)
    set_index(view, contact, index);
  else
    contact->index = index;
}

action_contact *get_contact_by_id(uint32_t id, uint32_t contact_type, contacts_request_context *context) {
  contacts_view *view = view_of(context);
  if (!view) return nullptr;
  // Ids have no chain of their own, so this walks the list. A new record keeps CONTACT_NO_INDEX
  // until the service's answer sets an index.
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts)); c; c = next_of(c)) {
    if (c->id == id && c->type == contact_type) return c;
  }
  action_contact *c = new_contact_for(view, contact_type);
  if (c) c->id = id;
  return c;
}

void push_contact(action_contact *contact, contacts_request_context *context) {
  contacts_fetch *f = fetch_of(context);
  // No fetch means a favourite pushed unasked. The list is as long as the highest index seen plus
  // one: index 4 arriving on a total of 3 makes it 5.
  if (!f) {
    contacts_view *view = favourites_view();
    if (!view) return;
    // An unknown index (-1) says nothing of the list's length.
    if (contact->index != CONTACT_NO_INDEX && (!view->total_known || contact->index >= view->total)) {
      view->total = contact->index + 1;
      view->total_known = true;
    }
    state_update_push_by_type(STATE_TYPE_FAVORITES);
    return;
  }
  if (f->detail) {
    contact->detailed = true;
    // A detail fetch asks for one contact, so the first to arrive completes it.
    f->bits |= 1;
    finish_fetch(f, true);
    return;
  }
  // Widened so that start + count cannot wrap near the top of the 32-bit range. A contact outside
  // the range is logged and does not count towards the fetch.
  uint64_t index = contact->index;
  if (contact->index == CONTACT_NO_INDEX || index < f->start || index >= uint64_t{f->start} + f->count) {
    QZ_WARN(DEBUG_ACTION, "Received contact with index %u from request for %u length %u on %s?", contact->index,
            f->start, f->count, action_contacts_type_name(f->view->type));
    return;
  }
  // For start 20 and count 10, index 23 sets bit 3, and the fetch ends once all ten bits are set
  // (0x3FF). One bit per index means a fetch can span at most 64.
  f->bits |= 1ull << (index - f->start);
  if (f->bits == all_bits(f->count)) finish_fetch(f, true);
}

void push_list_info(const contacts_list_info *info, contacts_request_context *context) {
  contacts_fetch *f = fetch_of(context);
  if (!f) return;
  contacts_view *view = f->view;
  // A newer sequence empties the view and its total, so this comes before the figures below are
  // stored.
  update_view(view, info->view_sequence, nullptr);
  view->unread_valid = info->has_unread;
  if (info->has_unread) view->unread = info->unread;
  if (info->has_ribbon) {
    memcpy(view->ribbon, info->ribbon, sizeof view->ribbon);
    view->ribbon_valid = true;
  }
  if (!info->has_total) return;
  view->total = info->total;
  view->total_known = true;
  // Nothing lies in the requested range, so no contact will follow to end the fetch.
  if (info->total <= f->start) {
    finish_fetch(f, true);
    return;
  }
  // The list ends inside the range, so the indices past its end are marked as done. With start 20,
  // count 10 and total 25, bits 5 to 9 are set and the fetch waits for 20 to 24 only.
  if (uint64_t{info->total} < uint64_t{f->start} + f->count) {
    for (uint64_t i = info->total - f->start; i < f->count; i++) f->bits |= 1ull << i;
    if (f->bits == all_bits(f->count)) finish_fetch(f, true);
  }
}

void push_view_sequence(uint32_t sequence, contacts_request_context *context) {
  contacts_view *view = view_of(context);
  // The sequence can arrive while a contact is being filled; that record is passed as the one to
  // keep.
  if (view) update_view(view, sequence, context->contact);
}

void remove_favourite(uint32_t id, uint32_t, contacts_request_context *) {
  contacts_view *view = favourites_view();
  if (!view) return;
  action_contact *found = nullptr;
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts)); c; c = next_of(c)) {
    // The id sent for removal is matched against type_id, not against the id that
    // get_contact_by_id uses.
    if (c->type_id == id) {
      found = c;
      break;
    }
  }
  if (!found) {
    QZ_WARN(DEBUG_ACTION, "Asked to remove contact with id %u, but not found?", id);
    return;
  }
  // Read before the record is freed; it decides which of the others go too.
  uint32_t index = found->index;
  free_contact(view, found);
  if (index != CONTACT_NO_INDEX) {
    // The service sends those after it again.
    for (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts)); c;) {
      auto *next = next_of(c);
      // Records after the removed one would now carry a stale index, and those without an index
      // cannot be placed, so both are dropped. Removing index 2 of 0 to 4 leaves 0 and 1.
      if (c->index == CONTACT_NO_INDEX || c->index > index) free_contact(view, c);
      c = next;
    }
  }
  state_update_push_by_type(STATE_TYPE_FAVORITES);
}

void add_fetch(contacts_fetch *f) {
  // New fetches join at the front, so the tail is the oldest. It is finished early, callback
  // included, to make room.
  if (dlist_size(&cache.fetches) >= CONTACTS_MAX_FETCHES) finish_fetch(static_cast<contacts_fetch *>(dlist_tail(&cache.fetches)), true);
  dlist_push_front_i(&cache.fetches, f);
  f->view->outstanding++;
}

// The fetch is already listed and counted on return, so each path from here must end in
// finish_fetch or leave it waiting for the service. The zeroed fields make it a plain range fetch
// until the caller says otherwise.
contacts_fetch *new_fetch(contacts_view *view, uint32_t start, uint32_t count, contacts_callback callback,
                          void *user_data) {
  auto *f = static_cast<contacts_fetch *>(small_alloc(sizeof(contacts_fetch)));
  if (!f) return nullptr;
  memset(f, 0, sizeof *f);
  f->view = view;
  f->start = start;
  f->count = count;
  f->callback = callback;
  f->user_data = user_data;
  f->request_id = controller_pbx_next_contact_request_id();
  f->start_time = time_internal_clock();
  add_fetch(f);
  return f;
}

// ERROR_NO_DATA_YET means the request is out and the callback comes later. On any other result the
// fetch has been finished, callback included, and f must not be touched.
error_code make_fetch(contacts_fetch *f) {
  contacts_view *view = f->view;
  f->start_time = time_internal_clock();
  static const qz_wchar empty[1] = {0};
  bool sent;
  // A fetch by uid also has detail set, so it is tested first.
  if (f->by_uid) {
    sent = controller_pbx_fetch_detailed_contact_by_user_uid(view->type, f->request_id, view->sort, f->uid);
  } else if (f->detail) {
    sent = controller_pbx_fetch_detailed_contact(view->type, f->request_id, view->sort, f->detail_id, empty,
                                                 view->view_index < 0 ? CONTROLLER_PBX_NO_LIST : view->view_index);
  } else {
    sent = controller_pbx_fetch_contacts(view->type, f->request_id, view->sort, static_cast<int32_t>(f->start),
                                         static_cast<int32_t>(f->count), view->searched ? view->search : empty,
                                         view->view_index < 0 ? CONTROLLER_PBX_NO_LIST : view->view_index,
                                         view->type_mask, view->field_mask);
  }
  if (!sent) {
    QZ_WARN(DEBUG_ACTION, "Contact fetch failed?");
    finish_fetch(f, true);
    return ERROR_UNKNOWN;
  }
  contacts_request_context *context = nullptr;
  error_code err = action_contacts_evsip_create_handler(f->request_id, 0, &context);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to create evsip handler");
    finish_fetch(f, true);
    return err;
  }
  // From here the service's answers find the fetch through the context, and the functions set
  // below fill its view and end it.
  context->user_data = f;
  context->get_contact_by_id = get_contact_by_id;
  context->get_contact_by_index = get_contact_by_index;
  context->push_contact = push_contact;
  context->push_list_info = push_list_info;
  context->push_view_sequence = push_view_sequence;
  context->set_index = set_contact_index;
  return ERROR_NO_DATA_YET;
}

// Both public entry points refuse detail for these two types.
bool detail_allowed(uint32_t type) { return type != CONTACT_RECENT && type != CONTACT_FAVOURITE; }

// Valid types run from 1 to CONTACT_TYPE_LAST and sort orders from 0 to 4. Type 0 is refused here,
// though invalidation takes it to mean all types.
error_code refuse(uint32_t type, uint32_t sort) {
  if (type < 1 || type > CONTACT_TYPE_LAST) {
    QZ_WARN(DEBUG_ACTION, "Request for invalid contact type %d.", static_cast<int>(type));
    return ERROR_INVALID_ARGUMENT;
  }
  if (sort >= 5) {
    QZ_WARN(DEBUG_ACTION, "Request for invalid sort order %d.", static_cast<int>(sort));
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

// Runs with cache.lock held, and so do callbacks made from here. The callback has already run on
// ERROR_SUCCESS, comes later on ERROR_NO_DATA_YET, and also runs when sending fails; it does not
// run when a detail request by index finds no contact.
error_code search_locked(uint32_t type, int64_t start, int64_t count, uint32_t type_mask, uint32_t field_mask,
                         int32_t view_index, uint32_t sort, const qz_wchar *search, bool detail, uint32_t contact_id,
                         contacts_callback callback, void *user_data) {
  contacts_view *view = type == CONTACT_FAVOURITE ? favourites_view()
                                                  : get_view(type, type_mask, field_mask, view_index, sort, search);
  if (!view) return ERROR_OUT_OF_MEMORY;
  // Favourites are pushed, never fetched: the whole view is handed over at once and the requested
  // range is not applied.
  if (type == CONTACT_FAVOURITE) {
    callback(user_data, view);
    return ERROR_SUCCESS;
  }
  contacts_fetch *f = new_fetch(view, static_cast<uint32_t>(start), static_cast<uint32_t>(count), callback, user_data);
  if (!f) return ERROR_OUT_OF_MEMORY;
  f->detail = detail;
  // An id of 0 means the contact is named by its index in start instead.
  if (detail && contact_id != 0) {
    action_contact *c = nullptr;
    // A cached record is enough only if its detail has been received; one from a range fetch is
    // not marked so.
    if (action_contacts_find_by_id(view, contact_id, &c) == ERROR_SUCCESS && c->detailed) {
      QZ_DEBUG(DEBUG_ACTION, "Request for detail (by id) satisfied from cache.");
      finish_fetch(f, true);
      return ERROR_SUCCESS;
    }
    f->detail_id = contact_id;
    QZ_DEBUG(DEBUG_ACTION, "Fetch detail (by id) for %u from %s list.", contact_id, action_contacts_type_name(type));
    return make_fetch(f);
  }
  if (detail) {
    action_contact *c = nullptr;
    // Detail by index needs the contact's id, and only a cached record can supply it. The fetch is
    // dropped without its callback and the return value alone tells the caller.
    if (action_contacts_find_by_index(view, static_cast<uint32_t>(start), &c) != ERROR_SUCCESS) {
      QZ_DEBUG(DEBUG_ACTION, "Request for detail (by index) for contact not in cache.");
      finish_fetch(f, false);
      return ERROR_NOT_FOUND;
    }
    if (c->detailed) {
      QZ_DEBUG(DEBUG_ACTION, "Request for detail (by index) satisfied from cache.");
      finish_fetch(f, true);
      return ERROR_SUCCESS;
    }
    f->detail_id = c->id;
    QZ_DEBUG(DEBUG_ACTION, "Fetch detail (by index) for %u from %s list.", c->id, action_contacts_type_name(type));
    return make_fetch(f);
  }
  // Ranges are worked out in 64 bits: start + count never wraps.
  uint64_t first = static_cast<uint64_t>(start), end = first + static_cast<uint64_t>(count);
  // The records in range come to the front, each in turn in list order.
  action_contact *hits[CONTACTS_MAX_PER_VIEW];
  size_t k = 0;
  for (uint64_t i = first; i < end && i < CONTACT_NO_INDEX; i++) {
    // Records sharing an index are all collected, so k can outgrow the number of indices asked
    // for; the bound on k keeps it inside hits.
    for (action_contact *c = view->by_index[i & (CONTACTS_INDEX_BUCKETS - 1)]; c && k < CONTACTS_MAX_PER_VIEW;
         c = c->index_next) {
      if (c->index == i) hits[k++] = c;
    }
  }
  // Collecting went by index, so list order is restored from the stamps. Moving each to the front
  // in turn then reverses it: stamps 9, 5, 3 end with the record that had 3 in front.
  std::sort(hits, hits + k, [](const action_contact *a, const action_contact *b) { return a->used > b->used; });
  for (size_t i = 0; i < k; i++) {
    f->bits |= 1ull << (hits[i]->index - first);
    move_to_front(view, hits[i]);
  }
  // A known total cuts the range short: start 20, count 10 and total 25 need only 20 to 24, mask
  // 0x1F. A start at or past the total needs nothing, and neither does a count of 0.
  uint64_t needed_end = end;
  if (view->total_known) needed_end = first >= view->total ? first : (end < view->total ? end : view->total);
  uint64_t needed = all_bits(static_cast<uint32_t>(needed_end - first));
  if ((f->bits & needed) == needed) {
    if (needed == 0) QZ_DEBUG(DEBUG_ACTION, "Request is empty (or all indices out of range).");
    else QZ_DEBUG(DEBUG_ACTION, "Request fully satisfied from cache.");
    finish_fetch(f, true);
    return ERROR_SUCCESS;
  }
  QZ_DEBUG(DEBUG_ACTION, "Fetch range %" PRIu64 " to %" PRIu64 " from %s list.", first, end - 1,
           action_contacts_type_name(type));
  // In a numbered view the indices past the known total count as done. In a view with index -1
  // they stay open, and an arrival, new list info or the time-out settles them.
  if (view->view_index != -1) f->bits |= ~needed & all_bits(f->count);
  // The request still names the whole range, but the bits set for cached records let the fetch end
  // as soon as the missing indices have arrived.
  return make_fetch(f);
}

void reschedule_timer();

// action_contacts_update_cache ends its sweep by setting the timer again, so the timer keeps
// itself going while anything is waiting.
void on_timer(qzloop_timer *, void *) { action_contacts_update_cache(); }

// Sets the single timer to the earliest moment at which a fetch or an idle view times out. Called
// with cache.lock held.
void reschedule_timer() {
  qz_time now = time_internal_clock();
  // Stays at this value when nothing can time out, in which case the timer is cancelled.
  qz_time deadline = INT64_MAX;
  for (auto *f = static_cast<contacts_fetch *>(dlist_head(&cache.fetches)); f; f = next_of(f)) {
    if (f->start_time + FETCH_TIMEOUT < deadline) deadline = f->start_time + FETCH_TIMEOUT;
  }
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    // The same conditions as the sweep in action_contacts_update_cache; the two must change
    // together, or the timer would fire for views the sweep leaves alone.
    if (v->view_index == -1 && !v->outstanding && !dlist_empty(&v->contacts) && v->last_update + VIEW_TIMEOUT < deadline)
      deadline = v->last_update + VIEW_TIMEOUT;
  }
  if (!cache.timer_created) {
    qzloop *loop = ploop_get();
    // Without a loop, or if creation fails, nothing is scheduled, and the next call tries again.
    if (!loop || qzloop_timer_create(loop, "contacts cache", &cache.timer) != ERROR_SUCCESS) return;
    cache.timer_created = true;
  }
  if (deadline == INT64_MAX) {
    qzloop_timer_cancel(&cache.timer);
    return;
  }
  // A deadline already passed gives 0, so the timer fires at once rather than taking a negative
  // delay.
  qz_dur delay = deadline > now ? deadline - now : 0;
  error_code err = qzloop_timer_schedule_rel(&cache.timer, delay, on_timer, nullptr);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_ACTION, "Failed to update contacts cache timer: %p{error}.", &err);
}

// Empties the matching views without ending their fetches. persistent_only limits it to numbered
// views.
void invalidate_views_locked(uint32_t type, bool persistent_only) {
  // The type_mask bits that make a view of another type count as affected: 7 to 11 for
  // conversations, 0 to 20 for omni, 1 and 12 to 14 for global, otherwise the type's own bit, so
  // type 3 gives 0x8. Types of 32 and above get no bits, as the shift would be undefined.
  uint32_t mask = type == CONTACT_IM_CONVERSATION ? 0xF80u
                  : type == CONTACT_OMNI          ? 0x1FFFFFu
                  : type == CONTACT_GLOBAL        ? 0x7002u
                  : type < 32                     ? 1u << type
                                                  : 0u;
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    if (persistent_only && v->view_index == -1) continue;
    // Type 0 empties every view the persistent_only test let through, favourites included.
    if (type == 0 || type == v->type || (mask & v->type_mask)) clear_view(v);
  }
}

uint32_t active_call_id() {
  model_phone_t *phone = model_get_phone();
  return phone && phone->active_call ? phone->active_call->evsip_id : NO_CALL;
}

}  // namespace

const char *action_contacts_type_name(uint32_t type) {
  switch (type) {
    case CONTACT_GLOBAL: return "global";
    case CONTACT_PERSONAL: return "personal";
    case CONTACT_RECENT: return "recent";
    case CONTACT_FAVOURITE: return "favourite";
    case CONTACT_OMNI: return "omni";
    case CONTACT_IM_CONVERSATION: return "conversation";
    default: return "invalid";
  }
}

// Frees the preview with all it owns: each member, the member array and the message. NULL is
// accepted.
void action_contacts_free_message_preview(im_message_preview *preview) {
  if (!preview) return;
  for (uint32_t i = 0; i < preview->member_count; i++) im_member_free(preview->members[i]);
  small_free(preview->members);
  im_message_free(preview->message);
  small_free(preview);
}

// A deep copy that the caller owns, or NULL if any part could not be allocated, in which case the
// finished parts are freed again.
im_message_preview *action_contacts_clone_message_preview(const im_message_preview *preview) {
  auto *copy = static_cast<im_message_preview *>(small_alloc(sizeof(im_message_preview)));
  if (!copy) return nullptr;
  *copy = {};
  bool ok = true;
  if (preview->member_count) {
    copy->members = static_cast<im_member **>(small_alloc(preview->member_count * sizeof(im_member *)));
    ok = copy->members != nullptr;
    for (uint32_t i = 0; ok && i < preview->member_count; i++) {
      copy->members[i] = im_member_clone(preview->members[i]);
      ok = copy->members[i] != nullptr;
      // member_count covers only the members cloned so far, so the cleanup frees exactly those. If
      // the third one fails (i = 2), the count stays 2.
      copy->member_count = i + (ok ? 1 : 0);
    }
  }
  if (ok && preview->message) {
    copy->message = im_message_clone(preview->message);
    ok = copy->message != nullptr;
  }
  if (!ok) {
    action_contacts_free_message_preview(copy);
    return nullptr;
  }
  return copy;
}

// Frees the rendered text the record owns and leaves the rest of the record as it was.
void action_contacts_forget_rendering(action_contact *contact) {
  if (!contact->rendered) return;
  small_free(contact->rendered);
  contact->rendered = nullptr;
  contact->rendered_length = 0;
}

// Frees what the record owns, then zeroes all of it, list and index links included. A record in a
// view must be detached first; the record's own memory is left to the caller.
void action_contacts_clear_contact(action_contact *contact) {
  action_contacts_forget_rendering(contact);
  controller_avatar_clear(&contact->avatar);
  small_free(contact->email);
  if (contact->type == CONTACT_IM_CONVERSATION || contact->description || contact->preview) {
    small_free(contact->description);
    action_contacts_free_message_preview(contact->preview);
  }
  memset(contact, 0, sizeof *contact);
}

namespace {

// A null text gives null and is no failure. ok is only ever lowered, so one flag can gather the
// result of several calls.
char *copy_owned(const char *text, bool *ok) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto *out = static_cast<char *>(small_alloc(n));
  if (out) memcpy(out, text, n);
  else *ok = false;
  return out;
}

}  // namespace

action_contact *action_contacts_clone_contact(const action_contact *contact) {
  auto *copy = static_cast<action_contact *>(small_alloc(sizeof(action_contact)));
  if (!copy) return nullptr;
  memcpy(copy, contact, sizeof *copy);
  // The copy belongs to no view, so the links brought over by memcpy are dropped. The caller owns
  // it, and it does not count in cache.allocated.
  copy->link = {};
  copy->index_next = nullptr;
  copy->index_link = nullptr;
  copy->rendered = nullptr;
  copy->rendered_length = 0;
  bool ok = true;
  // After the memcpy these pointers still belong to the original. Each is replaced, by a copy or
  // by null, before ok is looked at, since the cleanup would otherwise free the original's memory.
  copy->avatar.initials = copy_owned(contact->avatar.initials, &ok);
  copy->email = copy_owned(contact->email, &ok);
  copy->description = copy_owned(contact->description, &ok);
  copy->preview = nullptr;
  if (contact->preview) {
    copy->preview = action_contacts_clone_message_preview(contact->preview);
    ok = ok && copy->preview;
  }
  if (!ok) {
    action_contacts_clear_contact(copy);
    small_free(copy);
    return nullptr;
  }
  return copy;
}

// Has to run before anything else here, as it sets up the lock and both lists. On false they are
// ready but pushed favourites have no handler.
bool action_contacts_create_cache() {
  os_lock_init(&cache.lock);
  dlist_init(&cache.views);
  dlist_init(&cache.fetches);
  contacts_request_context *context = nullptr;
  if (action_contacts_evsip_create_handler(0, CONTACT_FAVOURITE, &context) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_ACTION, "Failed to create EVSIP handler for pushed favourites");
    return false;
  }
  // No user data is set on this context, which is how fetch_of and view_of recognise a favourites
  // push. Only this handler gets remove_contact.
  context->get_contact_by_index = get_contact_by_index;
  context->get_contact_by_id = get_contact_by_id;
  context->push_contact = push_contact;
  context->remove_contact = remove_favourite;
  context->set_index = set_contact_index;
  return true;
}

// Ends every fetch, callbacks included, and frees all views but the favourites, which are emptied
// only on request because they arrive unasked and could not be fetched again.
void action_contacts_clear_cache(bool drop_favourites) {
  os_lock_obtain(&cache.lock);
  size_t entries = cache.allocated;
  QZ_INFO(DEBUG_ACTION, "Clearing action contacts cache (currently %zu entries in %zu views with %zu outstanding fetches).",
          entries, static_cast<size_t>(dlist_size(&cache.views)), static_cast<size_t>(dlist_size(&cache.fetches)));
  while (auto *f = static_cast<contacts_fetch *>(dlist_head(&cache.fetches))) finish_fetch(f, true);
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v;) {
    auto *next = next_of(v);
    if (!is_favourites(v)) {
      free_view(v);
    } else if (drop_favourites) {
      clear_view(v);
    }
    v = next;
  }
  if (drop_favourites) action_contacts_clear_invalidation_handlers();
  os_lock_release(&cache.lock);
  if (drop_favourites) state_update_push_by_type(STATE_TYPE_FAVORITES);
}

// Checks the arguments before taking the lock; a refused request never runs the callback. A count
// of 0 is accepted and ends at once with the callback and ERROR_SUCCESS.
error_code action_contacts_search(uint32_t type, int64_t start, int64_t count, uint32_t type_mask,
                                  uint32_t field_mask, int32_t view_index, uint32_t sort, const qz_wchar *search,
                                  bool detail, uint32_t contact_id, contacts_callback callback, void *user_data) {
  error_code err = refuse(type, sort);
  if (err != ERROR_SUCCESS) return err;
  // An index is 32 bits wide, so a larger start would be cut short by the cast in search_locked.
  if (start < 0 || start > INT64_C(0xFFFFFFFF) || count < 0) {
    QZ_WARN(DEBUG_ACTION, "Request for invalid range: start %" PRId64 " count %" PRId64 ".", start, count);
    return ERROR_INVALID_ARGUMENT;
  }
  // Each index of a fetch needs its own bit in contacts_fetch::bits, so CONTACTS_MAX_PER_FETCH
  // must not exceed 64.
  if (count > CONTACTS_MAX_PER_FETCH) {
    QZ_WARN(DEBUG_ACTION, "Request for too many contacts at once: want %d, max allowed is %d.", static_cast<int>(count),
            static_cast<int>(CONTACTS_MAX_PER_FETCH));
    return ERROR_INVALID_ARGUMENT;
  }
  if (detail && !detail_allowed(type)) {
    QZ_WARN(DEBUG_ACTION, "Request for detail not allowed on contact type %s.", action_contacts_type_name(type));
    return ERROR_INVALID_ARGUMENT;
  }
  if (detail && count != 1) {
    QZ_WARN(DEBUG_ACTION, "Request for detail asking for %d contacts.", static_cast<int>(count));
    return ERROR_INVALID_ARGUMENT;
  }
  os_lock_obtain(&cache.lock);
  err = search_locked(type, start, count, type_mask, field_mask, view_index, sort, search, detail, contact_id, callback,
                      user_data);
  // Only a request that is really waiting adds a new deadline.
  if (err == ERROR_NO_DATA_YET) reschedule_timer();
  os_lock_release(&cache.lock);
  return err;
}

error_code action_contacts_detail(uint32_t type, int32_t view_index, uint32_t sort, const uint8_t *user_uid,
                                  contacts_callback callback, void *user_data) {
  error_code err = refuse(type, sort);
  if (err != ERROR_SUCCESS) return err;
  if (!detail_allowed(type)) {
    QZ_WARN(DEBUG_ACTION, "Request for detail not allowed on contact type %s.", action_contacts_type_name(type));
    return ERROR_INVALID_ARGUMENT;
  }
  os_lock_obtain(&cache.lock);
  // Detail by uid uses the view with no masks and no search, whatever other views of the type
  // exist.
  contacts_view *view = get_view(type, 0, 0, view_index, sort, nullptr);
  contacts_fetch *f = view ? new_fetch(view, 0, 1, callback, user_data) : nullptr;
  if (!f) {
    os_lock_release(&cache.lock);
    return ERROR_OUT_OF_MEMORY;
  }
  // detail makes push_contact end the fetch at the first contact, and by_uid makes make_fetch send
  // the uid.
  f->detail = true;
  f->by_uid = true;
  // Copied into the fetch, so the caller's buffer need only last for this call.
  memcpy(f->uid, user_uid, CONTACT_UID_SIZE);
  action_contact *c = nullptr;
  if (action_contacts_find_by_user_uid(view, user_uid, &c) == ERROR_SUCCESS && c->detailed) {
    QZ_DEBUG(DEBUG_ACTION, "Request for detail (by UID) satisfied from cache.");
    finish_fetch(f, true);
    err = ERROR_SUCCESS;
  } else {
    QZ_DEBUG(DEBUG_ACTION, "Fetch detail (by UID) for %p{qz_user_uid} from %s list.", user_uid,
             action_contacts_type_name(type));
    err = make_fetch(f);
    if (err == ERROR_NO_DATA_YET) reschedule_timer();
  }
  os_lock_release(&cache.lock);
  return err;
}

// Returns with cache.lock held, so the view cannot change while the caller reads it;
// action_contacts_release_favourites must follow. On NULL the lock is already released and no
// release call may be made.
contacts_view *action_contacts_get_favourites() {
  os_lock_obtain(&cache.lock);
  contacts_view *view = favourites_view();
  if (!view) os_lock_release(&cache.lock);
  return view;
}

void action_contacts_release_favourites(contacts_view *) { os_lock_release(&cache.lock); }

// Takes no lock, so the caller must already hold it, as in a callback run from a search. It also
// moves the record to the front, so even a read changes which records are reused first. On failure
// out is not written.
error_code action_contacts_find_by_index(contacts_view *view, uint32_t index, action_contact **out) {
  if (view->total_known && index >= view->total) return ERROR_NOT_FOUND;
  action_contact *c = lookup(view, index, false, 0);
  if (!c) return ERROR_NOT_FOUND;
  move_to_front(view, c);
  *out = c;
  return ERROR_SUCCESS;
}

// out needs room for n pointers and is zeroed unless n is 0 or less. Gaps stay null: with start 4
// and n 3 and only 4 and 6 held, it gives record, null, record and ERROR_TRUNCATED. ERROR_SUCCESS
// means no gaps, ERROR_NOT_FOUND nothing at all.
error_code action_contacts_find_by_index_range(contacts_view *view, int64_t start, int64_t n, action_contact **out) {
  if (n <= 0) return ERROR_NOT_FOUND;
  memset(out, 0, static_cast<size_t>(n) * sizeof *out);
  if (start < 0 || start > INT64_C(0xFFFFFFFF) || (view->total_known && start >= view->total)) return ERROR_NOT_FOUND;
  int64_t found = 0;
  for (int64_t at = 0; at < n && start + at < CONTACT_NO_INDEX; at++) {
    out[at] = lookup(view, static_cast<uint32_t>(start + at), false, 0);
    if (out[at]) found++;
  }
  // Moved from last to first, so the range ends up at the front of the list in index order.
  for (int64_t i = n - 1; i >= 0; i--) {
    if (out[i]) move_to_front(view, out[i]);
  }
  return found == n ? ERROR_SUCCESS : found ? ERROR_TRUNCATED : ERROR_NOT_FOUND;
}

// The first match in list order, whatever its type; in an omni view, records of different types
// could share an id.
error_code action_contacts_find_by_id(contacts_view *view, uint32_t id, action_contact **out) {
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts)); c; c = next_of(c)) {
    if (c->id == id) {
      move_to_front(view, c);
      *out = c;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

error_code action_contacts_find_by_user_uid(contacts_view *view, const uint8_t *uid, action_contact **out) {
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts)); c; c = next_of(c)) {
    // Without the flag, a record that never received a uid would be compared by its zeroed bytes.
    if (c->has_user_uid && memcmp(c->user_uid, uid, CONTACT_UID_SIZE) == 0) {
      move_to_front(view, c);
      *out = c;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

void action_contacts_cache_invalidate_views(uint32_t type, bool persistent_only) {
  os_lock_obtain(&cache.lock);
  invalidate_views_locked(type, persistent_only);
  os_lock_release(&cache.lock);
}

// Run by the timer. It finishes late fetches, empties idle views and sets the timer again, then
// looks for a change of active call, which makes some lists out of date.
void action_contacts_update_cache() {
  os_lock_obtain(&cache.lock);
  qz_time now = time_internal_clock();
  for (auto *f = static_cast<contacts_fetch *>(dlist_head(&cache.fetches)); f;) {
    // Read first, because finish_fetch frees f.
    auto *next = next_of(f);
    if (now - f->start_time >= FETCH_TIMEOUT) finish_fetch(f, true);
    f = next;
  }
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    if (v->view_index == -1 && !v->outstanding && !dlist_empty(&v->contacts) && now - v->last_update > VIEW_TIMEOUT) {
      log_view("Time out view", v);
      clear_view(v);
    }
  }
  reschedule_timer();
  os_lock_release(&cache.lock);
  // The phone model is read with the cache lock released; the lock is taken again only if the call
  // has changed.
  uint32_t call = active_call_id();
  if (call == cache.last_call_id) return;
  cache.last_call_id = call;
  os_lock_obtain(&cache.lock);
  for (auto *v = static_cast<contacts_view *>(dlist_head(&cache.views)); v; v = next_of(v)) {
    bool recent = v->type == CONTACT_RECENT || (v->type_mask & (1u << CONTACT_RECENT));
    bool global = v->type == CONTACT_GLOBAL || (v->type_mask & ((1u << 1) | (1u << 12) | (1u << 13) | (1u << 14)));
    // Recent contacts are dropped whenever the active call changes. Numbered global views go only
    // when it ends: call 7 to none clears both kinds, while none to 7 clears recents alone.
    if (recent || (call == NO_CALL && v->view_index != -1 && global)) clear_view(v);
  }
  os_lock_release(&cache.lock);
}

size_t action_contacts_allocated() { return cache.allocated; }
