#pragma once
// The EVSIP requests of messaging. Each builder returns a new ACTION message
// (small_alloc'd; the caller frees it with small_free, or the request queue
// takes it), or null when it could not be allocated or did not fit. The
// builders only build; the send-message builder also takes the next
// message counter. Phone loop only.

#include <cstdint>

#include "phone/common/evsip/controller_message.h"

struct im_conversation;
struct im_message;
struct im_subscription_data;

enum : uint32_t {
  IM_SUBSCRIBE = 3072,
  IM_UNSUBSCRIBE = 3073,
  IM_CREATE_GROUP_CHAT = 3074,
  IM_ADD_MEMBER_BY_EMAIL = 3075,
  IM_REMOVE_MEMBER = 3077,
  IM_SET_TITLE = 3078,
  IM_SET_DESCRIPTION = 3079,
  IM_SET_RECEIPTS = 3080,
  IM_SEND_MESSAGE = 3081,
  IM_COMMIT_CONVERSATION = 3082,
  IM_ADD_MEMBER_BY_UID = 3083,
  IM_CREATE_DUOLOGUE = 3084,
  IM_PROMOTE_MEMBER = 3085,
  IM_DEMOTE_MEMBER = 3086,
  IM_SET_RECEIPTS_AND_SEND_MESSAGE = 3087,
  IM_LEAVE_CONVERSATION = 3088,
  IM_MUTE_CONVERSATION = 3089,
  IM_UNMUTE_CONVERSATION = 3090,
  IM_JOIN_CONVERSATION = 3091,
  IM_MAKE_PUBLIC = 3092,
  IM_MAKE_PRIVATE = 3093,
  IM_MEET_NOW = 3094,
  IM_RESPONSE_ACK = 3095,
  IM_HIDE_CONVERSATION = 3096,
  IM_UNHIDE_CONVERSATION = 3097,
  IM_ATTACHMENT_UPLOAD = 3098,
};

controller_message_t *controller_im_acknowledge(uint32_t request_id);
controller_message_t *controller_im_subscribe(uint64_t conversation_id, uint64_t change_sequence, uint32_t super);
controller_message_t *controller_im_unsubscribe(uint64_t conversation_id);
controller_message_t *controller_im_create_group();
controller_message_t *controller_im_create_duologue(const uint8_t *user_uid, uint8_t visible);
controller_message_t *controller_im_commit_group(uint64_t conversation_id);
controller_message_t *controller_im_join_group(uint64_t conversation_id);
controller_message_t *controller_im_leave_conversation(uint64_t conversation_id);
controller_message_t *controller_im_hide_conversation(uint64_t conversation_id);
controller_message_t *controller_im_unhide_conversation(uint64_t conversation_id);
controller_message_t *controller_im_mute_conversation(uint64_t conversation_id);
controller_message_t *controller_im_unmute_conversation(uint64_t conversation_id);
controller_message_t *controller_im_make_public(uint64_t conversation_id);
controller_message_t *controller_im_make_private(uint64_t conversation_id);
controller_message_t *controller_im_meet_now(uint64_t conversation_id);
controller_message_t *controller_im_add_member_by_uuid(uint64_t conversation_id, const uint8_t *user_uid);
controller_message_t *controller_im_remove_member(uint64_t conversation_id, uint32_t member_index);
controller_message_t *controller_im_promote_member(uint64_t conversation_id, uint32_t member_index);
controller_message_t *controller_im_demote_member(uint64_t conversation_id, uint32_t member_index);
controller_message_t *controller_im_set_title(uint64_t conversation_id, const char *title);
controller_message_t *controller_im_set_description(uint64_t conversation_id, const char *description);
controller_message_t *controller_im_set_receipts(uint64_t conversation_id, uint32_t delivered_index,
                                                 uint32_t read_index);
// Only STRING and ATTACHMENT messages. Null also when the conversation has
// no nonce yet or no message counter is reserved: the sender waits.
controller_message_t *controller_im_send_message(const im_conversation *conversation,
                                                 const im_subscription_data *subscription, const im_message *message);
controller_message_t *controller_im_attachment_upload(uint64_t conversation_id, uint64_t file_size);
// Appends 5216 at the end of a built message; false when it does not fit.
bool controller_im_write_request_id(controller_message_t *msg, uint32_t request_id);
