#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/state_offline.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"

// The conversation and member helpers of the IM model.

namespace {

// Blanks a non-empty text in place; whether it was non-empty.
bool blank(char *text) {
  if (!text || !text[0]) return false;
  text[0] = 0;
  return true;
}

}  // namespace

error_code im_conversation_add_member(im_conversation *conversation, im_member *member) {
  if (im_conversation_find_member(conversation, member->member_index)) return ERROR_ALREADY_EXISTS;
  dlist_push_back_i(&conversation->members, member);
  return ERROR_SUCCESS;
}

im_member *im_conversation_find_member(const im_conversation *conversation, uint32_t member_index) {
  for (auto *m = static_cast<im_member *>(dlist_head(&conversation->members)); m; m = static_cast<im_member *>(dlist_next_i(m)))
    if (m->member_index == member_index) return m;
  return nullptr;
}

im_member *im_conversation_find_self(const im_conversation *conversation) {
  for (auto *m = static_cast<im_member *>(dlist_head(&conversation->members)); m; m = static_cast<im_member *>(dlist_next_i(m)))
    if (im_member_is_self(m)) return m;
  return nullptr;
}

im_member *im_conversation_find_other(const im_conversation *conversation) {
  if (conversation->type != IM_CONVERSATION_TYPE_DUOLOGUE) return nullptr;
  for (auto *m = static_cast<im_member *>(dlist_head(&conversation->members)); m; m = static_cast<im_member *>(dlist_next_i(m)))
    if (!im_member_is_self(m)) return m;
  return nullptr;
}

bool im_conversation_self_is_active(const im_conversation *conversation) {
  const im_member *self = im_conversation_find_self(conversation);
  return !self || im_member_is_active(self) || (conversation->flags & IM_CONVERSATION_FLAG_PUBLIC) ||
         conversation->type == IM_CONVERSATION_TYPE_DUOLOGUE;
}

error_code im_conversation_send_message(im_conversation *conversation, im_message *message) {
  const im_member *self = im_conversation_find_self(conversation);
  if (!self) return ERROR_INVALID_ARGUMENT;
  int64_t offset = phone_offline_state() ? phone_offline_state()->clock_offset : 0;
  message->timestamp = qz_dur_to_secs(time_internal_clock()) - offset;
  message->origin = self->member_index;
  return im_messages_model_send(conversation->messages, message);
}

bool im_member_is_self(const im_member *member) { return (member->flags & IM_MEMBER_FLAG_SELF) != 0; }

bool im_member_is_active(const im_member *member) { return (member->flags & IM_MEMBER_FLAG_ACTIVE) != 0; }

bool im_member_scrub_user_info(im_member *member) {
  bool changed = blank(member->name);
  changed |= blank(member->address);
  changed |= blank(member->display_address);
  changed |= blank(member->avatar.initials);
  if (member->avatar.colour) {
    member->avatar.colour = 0;
    changed = true;
  }
  if (member->has_user_uid) {
    static const uint8_t zero[QZ_USER_UID_SIZE] = {};
    if (memcmp(member->user_uid, zero, sizeof zero) != 0) changed = true;
    memset(member->user_uid, 0, sizeof member->user_uid);
    member->has_user_uid = 0;
  }
  return changed;
}
