#pragma once
// The IM model: the conversations that someone holds a reference on, each
// with its members and its window of messages, and the parts of messaging
// it owns (request queue, subscriptions, contact cache). Changes are marked
// on the records; a 50 ms pass stores them in im.db and pushes the "im"
// state. Phone loop only.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_message.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/im/im_records.h"

struct im_cloud_queue;
struct im_subscription_model;
struct im_contact_cache;
struct im_action_cache;
struct im_avatar_model;
struct im_avatar_controller;

constexpr uint32_t IM_MODEL_LISTENER_SLOTS = 5;

// IM_MEMBER_FLAGS and IM_CONVERSATION_FLAGS bits the model reads.
enum : uint32_t {
  IM_MEMBER_FLAG_ACTIVE = 1u << 2,
  IM_MEMBER_FLAG_SELF = 1u << 3,
  IM_MEMBER_FLAG_TYPING = 1u << 7,
  IM_CONVERSATION_FLAG_PUBLIC = 1u << 2,
  IM_PRESENCE_DND = 1u << 1,
  IM_PRESENCE_IM_ACTIVE = 1u << 9,
};

struct im_model {
  dlist conversations;             // complete, in insertion order
  dlist incomplete_conversations;  // created by a push, cycle not finished
  dlist refs;                      // of the model's reference entries
  qzloop *loop;
  qzloop_timer update_timer;  // "im_model_update"
  bool update_timer_made;
  qzloop_message_queue *message_queue;
  uint32_t listener_count;
  int listener_slots[IM_MODEL_LISTENER_SLOTS];
  im_cloud_queue *cloud_queue;
  im_subscription_model *subscriptions;
  im_contact_cache *contact_cache;
  im_action_cache *action_cache;
  im_avatar_model *avatar_model;
  im_avatar_controller *avatar_controller;
  bool caches_made;  // the attachment store and worker are this model's
};

struct im_ref_options {
  uint8_t super;    // wants a super subscription
  uint8_t no_load;  // just created by the service: nothing in im.db yet
  void (*callback)(error_code err, void *user);  // once the im.db load has finished
  void *user;
};

struct im_conversation_ref;

// 0, or the failing part's code; the model is published as the one model.
error_code im_model_create(qzloop *loop, qzloop_message_queue *queue, im_model **out);
// Frees the model, its parts and its conversations, and forgets it.
void im_model_free(im_model *model);
// The one model, or null before it is made (the state renders without one).
im_model *im_model_get();
im_cloud_queue *im_cloud_queue_get();
im_subscription_model *im_subscription_model_get();
im_contact_cache *im_contact_cache_get();

error_code im_model_notify(im_model *model, uint32_t event);
im_conversation *im_model_find_conversation(im_model *model, uint64_t id);
im_conversation *im_model_find_incomplete_conversation(im_model *model, uint64_t id);
// The complete conversation after previous (the first for null), or null.
const im_conversation *im_model_iterate_conversations(im_model *model, const im_conversation *previous);
im_conversation *im_model_create_incomplete_conversation(im_model *model, uint64_t id);
error_code im_model_complete_conversation(im_model *model, im_conversation *conversation);
// 7 when id is not a complete conversation.
error_code im_model_update_conversation(im_model *model, uint64_t id);
error_code im_model_update_member(im_model *model, uint64_t id, uint32_t member_index);
// Hands the changes still waiting for their batch to the store now: for a
// stop, which cannot wait for the batch's timer.
void im_model_store_now(im_model *model);
error_code im_model_take_ref(im_model *model, uint64_t id, const im_ref_options *options, im_conversation_ref **out);
error_code im_model_return_ref(im_model *model, im_conversation_ref *ref);
uint64_t im_conversation_ref_id(const im_conversation_ref *ref);

// 23 when a member with that index exists (the member is not taken).
error_code im_conversation_add_member(im_conversation *conversation, im_member *member);
im_member *im_conversation_find_member(const im_conversation *conversation, uint32_t member_index);
im_member *im_conversation_find_self(const im_conversation *conversation);
// The first member without SELF, and only in a duologue.
im_member *im_conversation_find_other(const im_conversation *conversation);
bool im_conversation_self_is_active(const im_conversation *conversation);
// 2 without a self member (the message stays the caller's).
error_code im_conversation_send_message(im_conversation *conversation, im_message *message);
bool im_member_is_self(const im_member *member);
bool im_member_is_active(const im_member *member);
// Blanks the member's personal data; whether anything changed.
bool im_member_scrub_user_info(im_member *member);
// Frees a model's own conversation record with its messages model.
void im_model_conversation_free(im_conversation *conversation);

// The attachment store, its worker on the given (phone) loop, and the
// stored account row's load; false when the store or the worker fails.
bool im_cache_create(qzloop *loop);
// Stops the worker and forgets both.
void im_cache_destroy();
error_code im_cache_update_local_read_index(uint64_t id, uint32_t local_index);
error_code im_cache_clear_transient_state();
void im_cache_delete_all();

bool im_search_cache_create();
bool im_cloud_storage_init();

// The avatar key of a user (15-byte uid) or else of a conversation.
void im_avatar_key_text(char *out, size_t size, const uint8_t *uid, const char *conversation_id);
