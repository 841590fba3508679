#pragma once
// The contact details of conversation members (and of the signed-in user),
// fetched from the service one at a time on demand, with three tries
// 3000 ms apart. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/aa_tree.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"

struct im_model;
struct action_contact;

constexpr int64_t IM_CONTACT_CACHE_TIMEOUT_MS = 3000;
constexpr uint32_t IM_CONTACT_CACHE_TRIES = 3;

struct im_contact_cache_key {
  uint64_t conversation_id;
  uint32_t member_index;
};

struct im_contact_cache {
  aa_tree entries;
  dlist waiting;    // of fetches, first in first out
  dlist in_flight;  // at most one
  qzloop_timer timer;  // "contact_cache_timer"
  im_model *model;
};

im_contact_cache_key im_contact_cache_key_member(uint64_t conversation_id, uint32_t member_index);
im_contact_cache_key im_contact_cache_key_self();
error_code im_contact_cache_create(im_model *model, qzloop *loop, im_contact_cache **out);
void im_contact_cache_destroy(im_contact_cache *cache);
// Takes the contact (may be null); 4 without memory (the old entry is gone).
error_code im_contact_cache_insert_contact(im_contact_cache *cache, im_contact_cache_key key, action_contact *contact);
void im_contact_cache_free_contact(action_contact *contact);
// 7 without an entry holding a contact; out may be null.
error_code im_contact_cache_get_contact(im_contact_cache *cache, im_contact_cache_key key, action_contact **out);
error_code im_contact_cache_remove_contact(im_contact_cache *cache, im_contact_cache_key key);
void im_contact_cache_remove_conversation(im_contact_cache *cache, uint64_t conversation_id);
// 8 while the signalling connection is down (the entry is kept).
error_code im_contact_cache_update(im_contact_cache *cache, im_contact_cache_key key);
void im_contact_cache_notify(im_contact_cache *cache, uint32_t event);
