#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_model.h"
#include "phone/im/im_search_internal.h"
#include "phone/im/im_store.h"

namespace {

dlist make_list() {
  dlist l;
  dlist_init(&l);
  return l;
}

dlist views = make_list();

// How each search type is asked of the service: bit sets over the contact
// types and the contact fields.
struct fetch_shape {
  uint32_t contact_type;
  uint32_t sort;
  uint32_t filter;
};
constexpr uint32_t FIELDS_MASK = 0x2000C;  // message preview, unread count, presence
constexpr fetch_shape shapes[IM_SEARCH_TYPES] = {
    {CONTACT_IM_CONVERSATION, CONTACTS_SORT_MOST_RECENT_FIRST, 0x700},
    {CONTACT_IM_CONVERSATION, CONTACTS_SORT_ALPHABETICAL, 0x10700},
    {CONTACT_IM_CONVERSATION, CONTACTS_SORT_MOST_RECENT_FIRST, 0x20700},
    {CONTACT_RECENT, CONTACTS_SORT_MOST_RECENT_FIRST, 0x8},
};

im_search_view *new_view(uint32_t type) {
  auto *v = static_cast<im_search_view *>(small_alloc(sizeof(im_search_view)));
  if (!v) return nullptr;
  memset(v, 0, sizeof *v);
  dlist_init(&v->entries);
  dlist_init(&v->staging_views);
  dlist_init(&v->search_fetches);
  v->type = type;
  v->view_sequence = IM_SEARCH_NO_SEQUENCE;
  return v;
}

bool real_sequence(uint32_t sequence) { return sequence != 0 && sequence != IM_SEARCH_NO_SEQUENCE; }

// The view and the position of the same contact: the same conversation in
// the conversation lists, the same recent call (its id) in the calls list,
// whose entries have no conversation.
bool same_contact(const im_search_view *view, const action_contact *a, const action_contact *b) {
  if (view->type == IM_SEARCH_CALLS) return a->id == b->id;
  return a->conversation_id == b->conversation_id;
}

im_search_view *staging_for(im_search_view *view, uint32_t sequence) {
  for (auto *s = static_cast<im_search_view *>(dlist_head(&view->staging_views)); s;
       s = static_cast<im_search_view *>(dlist_next_i(s)))
    if (s->view_sequence == sequence) return s;
  return nullptr;
}

void free_staging(im_search_view *staging) {
  im_search_free_entries(staging);
  small_free(staging);
}

im_search_view *view_of_sequence(uint32_t sequence) {
  for (auto *v = static_cast<im_search_view *>(dlist_head(&views)); v; v = static_cast<im_search_view *>(dlist_next_i(v)))
    if (v->view_sequence == sequence || staging_for(v, sequence)) return v;
  return nullptr;
}

void view_sequence_invalidated(void *, uint32_t sequence) {
  QZ_INFO(DEBUG_IM, "im_search_view_sequence_invalidated for view_sequence %u", sequence);
  action_contacts_evsip_invalidate_unregister(sequence);
  im_search_view *view = view_of_sequence(sequence);
  if (!view) {
    QZ_WARN(DEBUG_IM, "no view found with view_sequence %u", sequence);
    return;
  }
  if (im_search_make_fetch(view, view->desired_start, view->desired_count, sequence) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_IM, "failed to issue post-invalidation fetch");
}

// The parser's callbacks: one fetch is the context's user data.
action_contact *entry_for(uint32_t index, uint32_t id, uint32_t contact_type, contacts_request_context *context) {
  auto *f = static_cast<im_search_fetch *>(context->user_data);
  im_search_free_entry(f->pending);
  auto *c = static_cast<action_contact *>(small_alloc(sizeof(action_contact)));
  if (c) {
    memset(c, 0, sizeof *c);
    c->type = contact_type;
    c->index = index;
    c->id = id;
  }
  f->pending = c;
  return c;
}

action_contact *entry_by_index(uint32_t key, uint32_t contact_type, contacts_request_context *context) {
  return entry_for(key, 0, contact_type, context);
}

action_contact *entry_by_id(uint32_t key, uint32_t contact_type, contacts_request_context *context) {
  return entry_for(CONTACT_NO_INDEX, key, contact_type, context);
}

void on_list_info(const contacts_list_info *info, contacts_request_context *context) {
  auto *f = static_cast<im_search_fetch *>(context->user_data);
  im_search_view *view = f->view;
  im_search_view *staging = staging_for(view, info->view_sequence);
  if (!staging && (staging = new_view(view->type))) {
    staging->view_sequence = info->view_sequence;
    dlist_push_back_i(&view->staging_views, staging);
  }
  if (!staging) {
    QZ_WARN(DEBUG_IM, "failed to get staging view for update");
    im_search_remove_fetch(view, f);
    return;
  }
  f->staging = staging;
  action_contacts_evsip_invalidate_register(info->view_sequence, nullptr, view_sequence_invalidated);
  if (info->has_total) staging->total_entries = info->total;
  if (info->has_unread) staging->badge_count = info->unread;
}

void on_contact(action_contact *contact, contacts_request_context *context) {
  auto *f = static_cast<im_search_fetch *>(context->user_data);
  if (contact != f->pending) return;
  // The parser still reads the record after this call: a dropped one stays
  // pending until the next record or the fetch's end frees it.
  if (!f->staging) {
    QZ_WARN(DEBUG_IM, "im_search contact before the list information, dropped");
    return;
  }
  // A list entry without its place in the list cannot be kept in order.
  if (contact->index == CONTACT_NO_INDEX) {
    QZ_WARN(DEBUG_IM, "im_search contact without an index, dropped");
    return;
  }
  f->pending = nullptr;
  dlist *entries = &f->staging->entries;
  auto *after = static_cast<action_contact *>(dlist_tail(entries));
  while (after && after->index >= contact->index) after = static_cast<action_contact *>(dlist_prev_i(after));
  // A second record of the same index replaces the first.
  auto *same = after ? static_cast<action_contact *>(dlist_next_i(after)) : static_cast<action_contact *>(dlist_head(entries));
  if (same && same->index == contact->index) {
    dlist_remove_i(entries, same);
    im_search_free_entry(same);
  }
  if (after) dlist_insert_after_i(entries, after, contact);
  else dlist_push_front_i(entries, contact);
}

void remove_same(im_search_view *view, const action_contact *entry) {
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->entries)); c;
       c = static_cast<action_contact *>(dlist_next_i(c))) {
    if (!same_contact(view, c, entry)) continue;
    for (auto *later = static_cast<action_contact *>(dlist_next_i(c)); later;
         later = static_cast<action_contact *>(dlist_next_i(later)))
      later->index--;
    dlist_remove_i(&view->entries, c);
    im_search_free_entry(c);
    return;
  }
}

void commit(im_search_view *view, im_search_fetch *f) {
  im_search_view *staging = f->staging;
  QZ_INFO(DEBUG_IM,
          "im_search fetched finished request_id %u type %d, base view_sequence %u, staging view_sequence %u, "
          "delta %d, total_entries %u",
          f->request_id, static_cast<int>(view->type), view->view_sequence, staging->view_sequence, f->delta ? 1 : 0,
          staging->total_entries);
  // A fetch that is not committed leaves the view whole: its total goes with
  // its entries, which only a commit prunes.
  if (!f->delta && real_sequence(view->view_sequence) && view->view_sequence != staging->view_sequence) {
    QZ_INFO(DEBUG_IM, "im_search fetch complete, not committing yet");
    uint32_t own = view->view_sequence;
    im_search_remove_fetch(view, f);
    view_sequence_invalidated(nullptr, own);
    return;
  }
  view->total_entries = staging->total_entries;
  if (view->type != IM_SEARCH_CALLS) view->badge_count = staging->badge_count;
  if (static_cast<int64_t>(view->total_entries) < view->desired_count) view->desired_count = view->total_entries;
  QZ_INFO(DEBUG_IM, "im_search committing view_sequence %u to type %d", staging->view_sequence,
          static_cast<int>(view->type));
  view->search_sequence++;
  while (auto *entry = static_cast<action_contact *>(dlist_pop_front(&staging->entries))) {
    remove_same(view, entry);
    im_search_insert_entry(view, entry);
    entry->search_sequence = view->search_sequence;
  }
  view->view_sequence = staging->view_sequence;
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->entries)); c;) {
    auto *next = static_cast<action_contact *>(dlist_next_i(c));
    if (c->index >= view->total_entries || static_cast<int64_t>(c->index) >= view->desired_count) {
      dlist_remove_i(&view->entries, c);
      im_search_free_entry(c);
    }
    c = next;
  }
  im_search_recompute_range(view);
  view->state = IM_SEARCH_VIEW_LOADED;
  im_search_store_view(view);
  if (view->type == IM_SEARCH_ALL) im_search_schedule_pool_update();
  im_state_search_invalidate();
  im_search_remove_fetch(view, f);
}

void on_list_end(contacts_request_context *context) {
  auto *f = static_cast<im_search_fetch *>(context->user_data);
  im_search_view *view = f->view;
  if (!f->staging) {
    QZ_WARN(DEBUG_IM, "failed to get staging view for update");
    im_search_remove_fetch(view, f);
    return;
  }
  commit(view, f);
}

void on_loaded(error_code err, void *user_data, im_search_view *stored) {
  auto *request = static_cast<im_search_load_request *>(user_data);
  im_search_view *view = im_search_get_view(request->type);
  if (view && err == ERROR_SUCCESS && stored) {
    view->state = IM_SEARCH_VIEW_LOADED;
    view->view_sequence = IM_SEARCH_NO_SEQUENCE;
    view->search_sequence = 0;
    view->total_entries = stored->total_entries;
    view->badge_count = stored->badge_count;
    view->clear_timestamp = stored->clear_timestamp;
    im_search_free_entries(view);
    while (void *c = dlist_pop_front(&stored->entries)) dlist_push_back_i(&view->entries, c);
    im_search_recompute_range(view);
    view->local_count = static_cast<int64_t>(dlist_size(&view->entries));
    view->desired_start = 0;
    view->desired_count = view->local_count;
  }
  qz::phone::datastore::datastore_im_free_search_view(stored);
  if (view && im_search_make_fetch(view, view->desired_start, view->desired_count, IM_SEARCH_NO_SEQUENCE) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_IM, "failed to make fetch for load continuation");
  if (request->callback) request->callback(request);
  else small_free(request);
  im_state_search_invalidate();
  if (!view) return;
  if (view->type == IM_SEARCH_CALLS) im_search_send_clear_timestamp(view);
  if (view->type == IM_SEARCH_ALL) im_search_schedule_pool_update();
}

}  // namespace

dlist *im_search_views() { return &views; }

const dlist *im_search_get_views() { return &views; }

const char *im_search_type_name(uint32_t type) {
  static const char *const names[IM_SEARCH_TYPES] = {"all", "favourites", "non_favourites", "calls"};
  return type < IM_SEARCH_TYPES ? names[type] : nullptr;
}

im_search_view *im_search_get_view(uint32_t type) {
  if (type >= IM_SEARCH_TYPES) return nullptr;
  for (auto *v = static_cast<im_search_view *>(dlist_head(&views)); v; v = static_cast<im_search_view *>(dlist_next_i(v)))
    if (v->type == type) return v;
  im_search_view *v = new_view(type);
  if (!v) return nullptr;
  v->desired_count = IM_SEARCH_FIRST_PAGE;
  dlist_push_back_i(&views, v);
  return v;
}

bool im_search_cache_create() {
  for (uint32_t type : {IM_SEARCH_ALL, IM_SEARCH_FAVOURITES, IM_SEARCH_CALLS}) {
    im_search_view *view = im_search_get_view(type);
    if (!view || view->state != IM_SEARCH_VIEW_NEW) continue;
    auto *request = static_cast<im_search_load_request *>(small_alloc(sizeof(im_search_load_request)));
    if (!request) continue;
    *request = {};
    request->type = type;
    request->count = IM_SEARCH_FIRST_PAGE;
    im_search_load_view(request);
  }
  return true;
}

error_code im_search_load_view(im_search_load_request *request) {
  im_search_view *view = im_search_get_view(request->type);
  error_code refusal = !view ? ERROR_UNKNOWN
                       : view->state != IM_SEARCH_VIEW_NEW ? ERROR_NOT_SUPPORTED
                       : request->start != 0 ? ERROR_INVALID_ARGUMENT
                                             : ERROR_SUCCESS;
  datastore_worker *worker = im_datastore_worker_get();
  if (refusal == ERROR_SUCCESS && !worker) refusal = ERROR_UNKNOWN;
  if (refusal != ERROR_SUCCESS) {
    small_free(request);
    return refusal;
  }
  view->desired_start = 0;
  view->desired_count = request->count;
  datastore_op_handle *op = datastore_im_load_search_view(view->type, request, on_loaded);
  if (!op) {
    small_free(request);
    return ERROR_UNKNOWN;
  }
  view->state = IM_SEARCH_VIEW_LOADING;
  datastore_worker_submit(worker, op);
  return ERROR_SUCCESS;
}

bool im_search_view_contains_range(const im_search_view *view, int64_t start, int64_t count) {
  if (start >= static_cast<int64_t>(view->total_entries) || start < view->local_start) return false;
  int64_t end = start + count;
  if (end > static_cast<int64_t>(view->total_entries)) end = view->total_entries;
  return view->local_start + view->local_count >= end;
}

error_code im_search_extend_view(im_search_view *view, int64_t start, int64_t count) {
  if (view->state != IM_SEARCH_VIEW_LOADED) {
    QZ_INFO(DEBUG_IM, "skipping extend_view, view is new / loading");
    return ERROR_NOT_SUPPORTED;
  }
  if (start >= static_cast<int64_t>(view->total_entries)) {
    QZ_INFO(DEBUG_IM, "invalid range for extend_view, start:%lld >= total_entries:%u", static_cast<long long>(start),
            view->total_entries);
    return ERROR_INVALID_ARGUMENT;
  }
  int64_t desired_end = view->desired_start + view->desired_count;
  int64_t fetch_start = start;
  if (start >= view->desired_start && start < desired_end) {
    fetch_start = desired_end;
  } else if (start != desired_end) {
    QZ_INFO(DEBUG_IM, "invalid range for extend_view, start:%lld would create gaps, desired_range start:%lld count:%lld",
            static_cast<long long>(start), static_cast<long long>(view->desired_start),
            static_cast<long long>(view->desired_count));
    return ERROR_INVALID_ARGUMENT;
  }
  int64_t fetch_count = count;
  if (fetch_start + fetch_count > static_cast<int64_t>(view->total_entries))
    fetch_count = static_cast<int64_t>(view->total_entries) - fetch_start;
  if (fetch_count <= 0) return ERROR_INVALID_ARGUMENT;
  view->desired_count += fetch_count;
  QZ_INFO(DEBUG_IM, "extend_view type = %d, desired_range start:%lld count:%lld, fetch start:%lld count:%lld",
          static_cast<int>(view->type), static_cast<long long>(view->desired_start),
          static_cast<long long>(view->desired_count), static_cast<long long>(fetch_start),
          static_cast<long long>(fetch_count));
  if (im_search_make_fetch(view, fetch_start, fetch_count, IM_SEARCH_NO_SEQUENCE) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "failed to make fetch for view extension");
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

error_code im_search_make_fetch(im_search_view *view, int64_t start, int64_t count, uint32_t view_sequence) {
  if (start < 0 || count < 0 || start > INT32_MAX || count > INT32_MAX) return ERROR_INVALID_ARGUMENT;
  const fetch_shape &shape = shapes[view->type];
  uint32_t request_id = controller_pbx_next_contact_request_id();
  auto *f = static_cast<im_search_fetch *>(small_alloc(sizeof(im_search_fetch)));
  if (!f) return ERROR_OUT_OF_MEMORY;
  *f = {};
  f->request_id = request_id;
  f->type = view->type;
  f->start = start;
  f->count = count;
  f->delta = real_sequence(view_sequence);
  f->view = view;
  contacts_request_context *context = nullptr;
  error_code err = action_contacts_evsip_create_handler(request_id, 0, &context);
  if (err != ERROR_SUCCESS) {
    small_free(f);
    return err;
  }
  context->user_data = f;
  context->get_contact_by_index = entry_by_index;
  context->get_contact_by_id = entry_by_id;
  context->push_list_info = on_list_info;
  context->push_contact = on_contact;
  context->list_end = on_list_end;
  if (!controller_pbx_subscribe_contacts(shape.contact_type, request_id, shape.sort, static_cast<int32_t>(start),
                                         static_cast<int32_t>(count), shape.filter, FIELDS_MASK, view_sequence)) {
    action_contacts_evsip_free_handler(request_id, 0);
    small_free(f);
    return ERROR_UNKNOWN;
  }
  dlist_push_back_i(&view->search_fetches, f);
  return ERROR_SUCCESS;
}

void im_search_remove_fetch(im_search_view *view, im_search_fetch *fetch) {
  if (dlist_contains(&view->search_fetches, fetch)) dlist_remove_i(&view->search_fetches, fetch);
  else QZ_WARN(DEBUG_IM, "im_search fetch not found in fetch list");
  action_contacts_evsip_free_handler(fetch->request_id, 0);
  im_search_free_entry(fetch->pending);
  if (dlist_empty(&view->search_fetches)) {
    while (auto *s = static_cast<im_search_view *>(dlist_pop_front(&view->staging_views))) {
      QZ_INFO(DEBUG_IM, "im_search will free staged view %u, no longer required", s->view_sequence);
      free_staging(s);
    }
  }
  small_free(fetch);
}

void im_search_remove_all_fetches(im_search_view *view) {
  while (auto *f = static_cast<im_search_fetch *>(dlist_head(&view->search_fetches))) im_search_remove_fetch(view, f);
}

void im_search_insert_entry(im_search_view *view, action_contact *entry) {
  auto *at = static_cast<action_contact *>(dlist_head(&view->entries));
  while (at && at->index < entry->index) at = static_cast<action_contact *>(dlist_next_i(at));
  if (at) {
    dlist_insert_before_i(&view->entries, at, entry);
    for (auto *c = at; c; c = static_cast<action_contact *>(dlist_next_i(c))) c->index++;
  } else {
    dlist_push_back_i(&view->entries, entry);
  }
}

void im_search_free_entry(action_contact *entry) { qz::phone::datastore::datastore_im_free_contact(entry); }

void im_search_free_entries(im_search_view *view) {
  while (auto *c = static_cast<action_contact *>(dlist_pop_front(&view->entries))) im_search_free_entry(c);
}

void im_search_recompute_range(im_search_view *view) {
  auto *first = static_cast<const action_contact *>(dlist_head(&view->entries));
  auto *last = static_cast<const action_contact *>(dlist_tail(&view->entries));
  view->local_start = first ? first->index : 0;
  view->local_count = first ? static_cast<int64_t>(last->index) - first->index + 1 : 0;
}

void im_search_store_view(const im_search_view *view) {
  datastore_worker *worker = im_datastore_worker_get();
  if (!worker) return;
  im_search_view *clone = new_view(view->type);
  if (!clone) return;
  clone->view_sequence = view->view_sequence;
  clone->search_sequence = view->search_sequence;
  clone->total_entries = view->total_entries;
  clone->badge_count = view->badge_count;
  clone->clear_timestamp = view->clear_timestamp;
  for (auto *c = static_cast<const action_contact *>(dlist_head(&view->entries)); c;
       c = static_cast<const action_contact *>(dlist_next_i(c))) {
    if (action_contact *copy = action_contacts_clone_contact(c)) dlist_push_back_i(&clone->entries, copy);
  }
  datastore_op_handle *op = datastore_im_store_search_view(
      clone, nullptr, [](error_code, void *, im_search_view *v) { qz::phone::datastore::datastore_im_free_search_view(v); });
  if (!op) {
    qz::phone::datastore::datastore_im_free_search_view(clone);
    return;
  }
  datastore_worker_submit(worker, op);
}

void im_search_send_clear_timestamp(const im_search_view *view) {
  if (view->clear_timestamp != 0) controller_pbx_clear_missed_call_count(view->clear_timestamp);
}
