// What changes the chat lists besides the service's fetches: the pool of
// subscriptions on the top of "all", local previews and read marks, the
// missed-call badge, the connection's events and signing out.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/common/ploop/ploop.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_search_internal.h"

namespace {

// A burst of commits subscribes and unsubscribes in turn without a pause
// between pool updates.
constexpr int64_t POOL_UPDATE_GAP_MS = 500;

struct pool_entry {
  uint64_t id;
  im_conversation_ref *ref;
};

pool_entry pool[IM_SEARCH_POOL_SIZE];
uint32_t pool_count;
qzloop_timer pool_timer;
bool pool_timer_made;
bool pool_update_done;
qz_time last_pool_update;

void return_refs(pool_entry *entries, uint32_t n) {
  im_model *model = im_model_get();
  for (uint32_t i = 0; i < n; i++)
    if (model && entries[i].ref) im_model_return_ref(model, entries[i].ref);
}

void pool_update(qzloop_timer *, void *) {
  last_pool_update = time_internal_clock();
  pool_update_done = true;
  im_search_view *view = im_search_get_view(IM_SEARCH_ALL);
  im_model *model = im_model_get();
  pool_entry fresh[IM_SEARCH_POOL_SIZE] = {};
  uint32_t n = 0;
  for (auto *c = view ? static_cast<const action_contact *>(dlist_head(&view->entries)) : nullptr;
       model && c && n < IM_SEARCH_POOL_SIZE; c = static_cast<const action_contact *>(dlist_next_i(c))) {
    im_ref_options options = {};
    if (im_model_take_ref(model, c->conversation_id, &options, &fresh[n].ref) != ERROR_SUCCESS) continue;
    fresh[n++].id = c->conversation_id;
  }
  // The new references are taken first, so a conversation that stays in
  // the pool is never unsubscribed in between.
  return_refs(pool, pool_count);
  memcpy(pool, fresh, sizeof pool);
  pool_count = n;
}

// Changes a view's entry; the kept rendering goes with the old content.
void touch(im_search_view *view, action_contact *entry) {
  action_contacts_forget_rendering(entry);
  view->search_sequence++;
  entry->search_sequence = view->search_sequence;
}

action_contact *find_conversation(im_search_view *view, uint64_t id) {
  for (auto *c = static_cast<action_contact *>(dlist_head(&view->entries)); c;
       c = static_cast<action_contact *>(dlist_next_i(c)))
    if (view->type != IM_SEARCH_CALLS && c->conversation_id == id) return c;
  return nullptr;
}

im_message_preview *local_preview(const char *text, uint32_t origin, int64_t timestamp) {
  auto *preview = static_cast<im_message_preview *>(small_alloc(sizeof(im_message_preview)));
  auto *members = static_cast<im_member **>(small_alloc(sizeof(im_member *)));
  auto *member = static_cast<im_member *>(small_alloc(sizeof(im_member)));
  auto *message = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  if (!preview || !members || !member || !message || !im_copy_string(&message->payload_string, text)) {
    small_free(preview);
    small_free(members);
    small_free(member);
    small_free(message);
    return nullptr;
  }
  *preview = {};
  *member = {};
  member->member_index = origin;
  members[0] = member;
  preview->members = members;
  preview->member_count = 1;
  char *payload = message->payload_string;
  *message = {};
  message->payload_string = payload;
  message->origin = origin;
  message->timestamp = timestamp;
  preview->message = message;
  return preview;
}

}  // namespace

void im_search_schedule_pool_update() {
  if (pool_timer_made && qzloop_timer_is_scheduled(&pool_timer)) return;
  if (!pool_timer_made) {
    qzloop *loop = ploop_get();
    if (!loop || qzloop_timer_create(loop, "subscription_update_timer", &pool_timer) != ERROR_SUCCESS) return;
    pool_timer_made = true;
  }
  qz_time when = last_pool_update + qz_dur_from_ms(POOL_UPDATE_GAP_MS);
  qz_time now = time_internal_clock();
  if (!pool_update_done || when < now) when = now;
  qzloop_timer_schedule_abs(&pool_timer, when, pool_update, nullptr);
}

void im_search_return_pool() {
  return_refs(pool, pool_count);
  memset(pool, 0, sizeof pool);
  pool_count = 0;
}

uint32_t im_search_pool_size() { return pool_count; }

error_code im_search_cache_set_message_preview(uint64_t conversation_id, const char *text, uint32_t origin,
                                               int64_t timestamp) {
  for (auto *v = static_cast<im_search_view *>(dlist_head(im_search_views())); v;
       v = static_cast<im_search_view *>(dlist_next_i(v))) {
    action_contact *entry = find_conversation(v, conversation_id);
    if (!entry) continue;
    uint32_t index = entry->index;
    for (auto *later = static_cast<action_contact *>(dlist_next_i(entry)); later;
         later = static_cast<action_contact *>(dlist_next_i(later)))
      later->index--;
    dlist_remove_i(&v->entries, entry);
    if (im_message_preview *preview = local_preview(text, origin, timestamp)) {
      action_contacts_free_message_preview(entry->preview);
      entry->preview = preview;
    }
    entry->index = v->type == IM_SEARCH_ALL ? 0 : index;
    im_search_insert_entry(v, entry);
    touch(v, entry);
    im_search_recompute_range(v);
    im_search_store_view(v);
  }
  im_state_search_invalidate();
  return ERROR_SUCCESS;
}

error_code im_search_cache_clear_unread(uint64_t conversation_id) {
  for (auto *v = static_cast<im_search_view *>(dlist_head(im_search_views())); v;
       v = static_cast<im_search_view *>(dlist_next_i(v))) {
    action_contact *entry = find_conversation(v, conversation_id);
    if (!entry) continue;
    if (v->badge_count >= entry->unread) v->badge_count -= entry->unread;
    entry->unread = 0;
    touch(v, entry);
    im_search_store_view(v);
  }
  im_state_search_invalidate();
  return ERROR_SUCCESS;
}

void im_search_set_missed_call_count(uint32_t count, uint32_t clear) {
  im_search_view *view = im_search_get_view(IM_SEARCH_CALLS);
  if (!view) return;
  QZ_DEBUG(DEBUG_IM, "set badge_count = %u type = %d", count, static_cast<int>(view->type));
  view->badge_count = count;
  view->search_sequence++;
  if (count == 0 && clear && !dlist_empty(&view->entries)) {
    view->clear_timestamp = static_cast<const action_contact *>(dlist_head(&view->entries))->call_time;
    im_search_send_clear_timestamp(view);
  }
  im_search_store_view(view);
  im_state_search_invalidate();
}

void im_search_cache_notify(uint32_t event) {
  if (event == IM_NOTIFY_DISCONNECTED) {
    action_contacts_clear_invalidation_handlers();
    for (auto *v = static_cast<im_search_view *>(dlist_head(im_search_views())); v;
         v = static_cast<im_search_view *>(dlist_next_i(v))) {
      bool any = false;
      for (auto *c = static_cast<action_contact *>(dlist_head(&v->entries)); c;
           c = static_cast<action_contact *>(dlist_next_i(c))) {
        if (!c->has_presence && c->last_active == 0 && c->typing_count == 0) continue;
        action_contacts_forget_rendering(c);
        c->search_sequence = v->search_sequence + 1;
        any = true;
      }
      if (any) v->search_sequence++;
    }
    im_state_search_invalidate();
  } else if (event == IM_NOTIFY_END_OF_RESPONSES) {
    QZ_INFO(DEBUG_IM, "im_search_evsip_connection_changed. Connected, will now invalidate");
    for (auto *v = static_cast<im_search_view *>(dlist_head(im_search_views())); v;
         v = static_cast<im_search_view *>(dlist_next_i(v))) {
      im_search_remove_all_fetches(v);
      v->view_sequence = IM_SEARCH_NO_SEQUENCE;
      if (im_search_make_fetch(v, v->desired_start, v->desired_count, IM_SEARCH_NO_SEQUENCE) == ERROR_SUCCESS) continue;
      QZ_WARN(DEBUG_IM, "failed to make fetch for invalidation");
      im_search_free_entries(v);
      v->local_start = v->local_count = 0;
      v->total_entries = v->badge_count = v->clear_timestamp = 0;
      v->state = IM_SEARCH_VIEW_NEW;
    }
    if (im_search_view *calls = im_search_get_view(IM_SEARCH_CALLS)) im_search_send_clear_timestamp(calls);
  }
}

void im_search_delete_all() {
  QZ_INFO(DEBUG_IM, "im_search_cache_delete_all");
  for (auto *v = static_cast<im_search_view *>(dlist_head(im_search_views())); v;
       v = static_cast<im_search_view *>(dlist_next_i(v))) {
    im_search_remove_all_fetches(v);
    im_search_free_entries(v);
    v->clear_timestamp = 0;
    v->view_sequence = IM_SEARCH_NO_SEQUENCE;
    v->total_entries = v->search_sequence = v->badge_count = 0;
    v->local_start = v->local_count = 0;
    v->desired_start = 0;
    v->desired_count = IM_SEARCH_FIRST_PAGE;
    v->state = IM_SEARCH_VIEW_NEW;
  }
  im_search_return_pool();
}
