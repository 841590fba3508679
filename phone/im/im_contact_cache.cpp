#include "phone/im/im_contact_cache.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/action/state_offline.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_model.h"
#include "phone/im/im_store.h"

namespace {

constexpr uint32_t CONTACT_TYPE_IM_MEMBER = 20;

struct entry {
  aa_node node;
  im_contact_cache_key key;
  action_contact *contact;
};

struct fetch {
  dlist_node link;
  uint32_t request_id;
  im_contact_cache_key key;
  im_contact_cache *cache;
  uint32_t attempts;
  bool in_flight;
};

bool key_less(const void *a, const void *b) {
  auto *x = static_cast<const im_contact_cache_key *>(a);
  auto *y = static_cast<const im_contact_cache_key *>(b);
  return x->conversation_id != y->conversation_id ? x->conversation_id < y->conversation_id
                                                  : x->member_index < y->member_index;
}

bool same(im_contact_cache_key a, im_contact_cache_key b) {
  return a.conversation_id == b.conversation_id && a.member_index == b.member_index;
}

bool is_self(im_contact_cache_key key) { return same(key, im_contact_cache_key_self()); }

entry *find(const im_contact_cache *cache, im_contact_cache_key key) {
  return static_cast<entry *>(aa_tree_find(&cache->entries, &key));
}

void destroy_fetch(fetch *f) {
  im_contact_cache *cache = f->cache;
  if (f->in_flight) {
    qzloop_timer_cancel(&cache->timer);
    dlist_remove_i(&cache->in_flight, f);
  } else {
    dlist_remove_i(&cache->waiting, f);
  }
  action_contacts_evsip_free_handler(f->request_id, 0);
  free(f);
}

void drain(im_contact_cache *cache);

action_contact *make_contact(uint32_t id, uint32_t contact_type, contacts_request_context *context) {
  auto *f = static_cast<fetch *>(context->user_data);
  auto *contact = static_cast<action_contact *>(small_alloc(sizeof(action_contact)));
  if (!contact) return nullptr;
  memset(contact, 0, sizeof *contact);
  contact->id = id;
  contact->type = contact_type;
  if (contact_type == CONTACT_TYPE_IM_MEMBER) {
    contact->member_conversation_id = f->key.conversation_id;
    contact->member_index = f->key.member_index;
  }
  return contact;
}

// A detail is asked for by member, so a list index in the answer is the
// service's, not ours to trust: that item is dropped and the contact is
// taken from its id, instead of ending the program on outside input.
action_contact *make_contact_by_index(uint32_t index, uint32_t, contacts_request_context *) {
  QZ_WARN(DEBUG_IM, "im_contact_cache: contact by index %u not asked for; dropped", index);
  return nullptr;
}

void deliver(action_contact *contact, contacts_request_context *context) {
  auto *f = static_cast<fetch *>(context->user_data);
  im_contact_cache *cache = f->cache;
  im_contact_cache_key key = f->key;
  if (entry *e = find(cache, key)) {
    im_contact_cache_free_contact(e->contact);
    e->contact = contact;
    action_contact *copy = action_contacts_clone_contact(contact);
    datastore_worker *worker = im_datastore_worker_get();
    datastore_op_handle *op =
        copy && worker ? datastore_im_store_contact(key.conversation_id, key.member_index, copy, nullptr,
                                                    [](error_code, void *, action_contact *c) {
                                                      im_contact_cache_free_contact(c);
                                                    })
                       : nullptr;
    if (op) datastore_worker_submit(worker, op);
    else im_contact_cache_free_contact(copy);
    if (is_self(key)) state_update_push_by_type(STATE_TYPE_ACCOUNT);
    else im_model_update_member(cache->model, key.conversation_id, key.member_index);
  } else {
    im_contact_cache_free_contact(contact);
  }
  destroy_fetch(f);
  drain(cache);
}

void timed_out(qzloop_timer *, void *arg);

void drain(im_contact_cache *cache) {
  if (!dlist_empty(&cache->in_flight)) return;
  auto *f = static_cast<fetch *>(dlist_head(&cache->waiting));
  if (!f) return;
  bool sent;
  if (is_self(f->key)) {
    const phone_offline_state_record *offline = phone_offline_state();
    const model_owner_t *owner = offline ? &offline->owner.owner : nullptr;
    sent = owner && owner->uid_valid && controller_pbx_fetch_detailed_contact_by_user_uid(1, f->request_id, 1, owner->uid);
  } else {
    sent = controller_pbx_fetch_detailed_im_contact(f->request_id, f->key.conversation_id, f->key.member_index);
  }
  if (!sent) {
    destroy_fetch(f);
    return;
  }
  dlist_remove_i(&cache->waiting, f);
  dlist_push_back_i(&cache->in_flight, f);
  f->in_flight = true;
  contacts_request_context *context = nullptr;
  if (action_contacts_evsip_create_handler(f->request_id, 0, &context) != ERROR_SUCCESS || !context) {
    destroy_fetch(f);
    return;
  }
  context->user_data = f;
  context->get_contact_by_id = make_contact;
  context->get_contact_by_index = make_contact_by_index;
  context->push_contact = deliver;
  qzloop_timer_schedule_rel(&cache->timer, qz_dur_from_ms(IM_CONTACT_CACHE_TIMEOUT_MS), timed_out, cache);
}

void timed_out(qzloop_timer *, void *arg) {
  auto *cache = static_cast<im_contact_cache *>(arg);
  auto *f = static_cast<fetch *>(dlist_head(&cache->in_flight));
  if (!f) return;
  f->attempts++;
  QZ_DEBUG(DEBUG_IM, "Contact detail for %llu/%u (request_id=%u) timed out",
           static_cast<unsigned long long>(f->key.conversation_id), f->key.member_index, f->request_id);
  if (f->attempts >= IM_CONTACT_CACHE_TRIES) {
    destroy_fetch(f);
    return;
  }
  dlist_remove_i(&cache->in_flight, f);
  f->in_flight = false;
  dlist_push_back_i(&cache->waiting, f);
  action_contacts_evsip_free_handler(f->request_id, 0);
  drain(cache);
}

void drop_fetches(im_contact_cache *cache, bool (*match)(const fetch *, const void *), const void *what) {
  for (dlist *list : {&cache->in_flight, &cache->waiting}) {
    for (auto *f = static_cast<fetch *>(dlist_head(list)); f;) {
      auto *next = static_cast<fetch *>(dlist_next_i(f));
      if (match(f, what)) destroy_fetch(f);
      f = next;
    }
  }
}

void remove_entry(im_contact_cache *cache, entry *e) {
  im_contact_cache_key key = e->key;
  aa_tree_remove(&cache->entries, &e->key);
  im_contact_cache_free_contact(e->contact);
  free(e);
  drop_fetches(
      cache, [](const fetch *f, const void *k) { return same(f->key, *static_cast<const im_contact_cache_key *>(k)); },
      &key);
}

}  // namespace

im_contact_cache_key im_contact_cache_key_member(uint64_t conversation_id, uint32_t member_index) {
  return {conversation_id, member_index};
}

im_contact_cache_key im_contact_cache_key_self() { return {UINT64_MAX, UINT32_MAX}; }

error_code im_contact_cache_create(im_model *model, qzloop *loop, im_contact_cache **out) {
  auto *cache = static_cast<im_contact_cache *>(calloc(1, sizeof(im_contact_cache)));
  if (!cache) return ERROR_OUT_OF_MEMORY;
  aa_tree_init_i(&cache->entries, offsetof(entry, key), key_less);
  dlist_init(&cache->waiting);
  dlist_init(&cache->in_flight);
  cache->model = model;
  error_code err = qzloop_timer_create(loop, "contact_cache_timer", &cache->timer);
  if (err != ERROR_SUCCESS) {
    free(cache);
    return err;
  }
  *out = cache;
  return ERROR_SUCCESS;
}

void im_contact_cache_destroy(im_contact_cache *cache) {
  if (!cache) return;
  drop_fetches(cache, [](const fetch *, const void *) { return true; }, nullptr);
  while (!aa_tree_empty(&cache->entries)) {
    auto *e = static_cast<entry *>(aa_tree_iter_begin(&cache->entries));
    aa_tree_remove(&cache->entries, &e->key);
    im_contact_cache_free_contact(e->contact);
    free(e);
  }
  qzloop_timer_destroy(&cache->timer);
  free(cache);
}

error_code im_contact_cache_insert_contact(im_contact_cache *cache, im_contact_cache_key key, action_contact *contact) {
  if (entry *old = find(cache, key)) {
    aa_tree_remove(&cache->entries, &old->key);
    im_contact_cache_free_contact(old->contact);
    free(old);
  }
  auto *e = static_cast<entry *>(calloc(1, sizeof(entry)));
  if (!e) return ERROR_OUT_OF_MEMORY;
  e->key = key;
  e->contact = contact;
  aa_tree_insert_i(&cache->entries, e);
  return ERROR_SUCCESS;
}

void im_contact_cache_free_contact(action_contact *contact) { qz::phone::datastore::datastore_im_free_contact(contact); }

error_code im_contact_cache_get_contact(im_contact_cache *cache, im_contact_cache_key key, action_contact **out) {
  entry *e = find(cache, key);
  if (!e || !e->contact) return ERROR_NOT_FOUND;
  if (out) *out = e->contact;
  return ERROR_SUCCESS;
}

error_code im_contact_cache_remove_contact(im_contact_cache *cache, im_contact_cache_key key) {
  entry *e = find(cache, key);
  if (!e) return ERROR_NOT_FOUND;
  remove_entry(cache, e);
  return ERROR_SUCCESS;
}

void im_contact_cache_remove_conversation(im_contact_cache *cache, uint64_t conversation_id) {
  for (auto *e = static_cast<entry *>(aa_tree_iter_begin(&cache->entries)); e;) {
    auto *next = static_cast<entry *>(aa_tree_iter_next(e));
    if (e->key.conversation_id == conversation_id) {
      remove_entry(cache, e);
      next = static_cast<entry *>(aa_tree_iter_begin(&cache->entries));  // the tree was rebalanced
    }
    e = next;
  }
}

error_code im_contact_cache_update(im_contact_cache *cache, im_contact_cache_key key) {
  if (!find(cache, key)) {
    error_code err = im_contact_cache_insert_contact(cache, key, nullptr);
    if (err != ERROR_SUCCESS) return err;
  }
  if (!controller_evsip_is_connected()) return ERROR_NOT_CONNECTED;
  auto *f = static_cast<fetch *>(calloc(1, sizeof(fetch)));
  if (!f) return ERROR_OUT_OF_MEMORY;
  f->request_id = controller_pbx_next_contact_request_id();
  f->key = key;
  f->cache = cache;
  dlist_push_back_i(&cache->waiting, f);
  drain(cache);
  return ERROR_SUCCESS;
}

void im_contact_cache_notify(im_contact_cache *cache, uint32_t event) {
  if (event == IM_NOTIFY_DISCONNECTED) {
    drop_fetches(cache, [](const fetch *, const void *) { return true; }, nullptr);
  } else if (event == IM_NOTIFY_END_OF_RESPONSES) {
    // Keys first: an update may drain and deliver before the walk ends.
    size_t n = 0;
    for (auto *e = static_cast<entry *>(aa_tree_iter_begin(&cache->entries)); e; e = static_cast<entry *>(aa_tree_iter_next(e))) n++;
    auto *keys = static_cast<im_contact_cache_key *>(calloc(n ? n : 1, sizeof(im_contact_cache_key)));
    if (!keys) return;
    size_t i = 0;
    for (auto *e = static_cast<entry *>(aa_tree_iter_begin(&cache->entries)); e; e = static_cast<entry *>(aa_tree_iter_next(e))) keys[i++] = e->key;
    for (i = 0; i < n; i++) im_contact_cache_update(cache, keys[i]);
    free(keys);
  }
}
