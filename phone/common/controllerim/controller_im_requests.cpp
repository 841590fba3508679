#include <cstring>

#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/controllerim/im_writer.h"

namespace {

constexpr uint32_t KEY_CONVERSATION = 5120;
constexpr uint32_t KEY_CONVERSATION_ID = 5121;
constexpr uint32_t KEY_TITLE = 5123;
constexpr uint32_t KEY_DESCRIPTION = 5124;
constexpr uint32_t KEY_CHANGE_SEQUENCE = 5128;
constexpr uint32_t KEY_MEMBER = 5152;
constexpr uint32_t KEY_MEMBER_INDEX = 5153;
constexpr uint32_t KEY_DELIVERED_INDEX = 5156;
constexpr uint32_t KEY_READ_INDEX = 5157;
constexpr uint32_t KEY_USER_UID = 5159;
constexpr uint32_t KEY_REQUEST_ID = 5216;
constexpr uint32_t KEY_SUBSCRIPTION_FIELDS = 5221;
constexpr uint32_t KEY_VISIBLE = 5222;
constexpr uint32_t KEY_ATTACHMENT = 5232;
constexpr uint32_t KEY_FILE_SIZE = 5234;

// One request being built.
struct request {
  explicit request(uint32_t action_id) : action(action_id) {
    msg = static_cast<controller_message_t *>(small_alloc(sizeof(controller_message_t)));
    if (!msg) return;
    controller_message_init(msg, EVSIP_MESSAGE_ACTION, action);
    im_writer_for_message(&w, msg);
  }
  request(const request &) = delete;
  request &operator=(const request &) = delete;
  ~request() { small_free(msg); }
  controller_message_t *done() {
    if (!msg || !im_writer_finish(&w, msg, action)) return nullptr;
    controller_message_t *out = msg;
    msg = nullptr;
    return out;
  }
  // 5120 {5121}, left open for what else belongs in it.
  void open_conversation(uint64_t conversation_id) {
    im_open(&w, KEY_CONVERSATION);
    im_write_u64(&w, KEY_CONVERSATION_ID, conversation_id);
  }
  void conversation(uint64_t conversation_id) {
    open_conversation(conversation_id);
    im_close(&w);
  }
  uint32_t action;
  controller_message_t *msg = nullptr;
  im_writer w{};
};

controller_message_t *conversation_only(uint32_t action, uint64_t conversation_id) {
  request r(action);
  if (!r.msg) return nullptr;
  r.conversation(conversation_id);
  return r.done();
}

controller_message_t *member_index_request(uint32_t action, uint64_t conversation_id, uint32_t member_index) {
  request r(action);
  if (!r.msg) return nullptr;
  r.conversation(conversation_id);
  im_open(&r.w, KEY_MEMBER);
  im_write_u32(&r.w, KEY_MEMBER_INDEX, member_index);
  im_close(&r.w);
  return r.done();
}

controller_message_t *conversation_text(uint32_t action, uint64_t conversation_id, uint32_t key, const char *text) {
  request r(action);
  if (!r.msg) return nullptr;
  r.open_conversation(conversation_id);
  im_write_string(&r.w, key, text);
  im_close(&r.w);
  return r.done();
}

}  // namespace

controller_message_t *controller_im_subscribe(uint64_t conversation_id, uint64_t change_sequence, uint32_t super) {
  request r(IM_SUBSCRIBE);
  if (!r.msg) return nullptr;
  r.open_conversation(conversation_id);
  im_write_u64(&r.w, KEY_CHANGE_SEQUENCE, change_sequence);
  im_close(&r.w);
  im_write_u32(&r.w, KEY_SUBSCRIPTION_FIELDS, super ? 2 : 0);
  return r.done();
}

controller_message_t *controller_im_unsubscribe(uint64_t conversation_id) {
  return conversation_only(IM_UNSUBSCRIBE, conversation_id);
}

controller_message_t *controller_im_create_group() {
  request r(IM_CREATE_GROUP_CHAT);
  return r.msg ? r.done() : nullptr;
}

controller_message_t *controller_im_create_duologue(const uint8_t *user_uid, uint8_t visible) {
  request r(IM_CREATE_DUOLOGUE);
  if (!r.msg) return nullptr;
  im_open(&r.w, KEY_MEMBER);
  im_write_uid(&r.w, KEY_USER_UID, user_uid);
  im_close(&r.w);
  im_write_u32(&r.w, KEY_VISIBLE, visible);
  return r.done();
}

controller_message_t *controller_im_commit_group(uint64_t id) { return conversation_only(IM_COMMIT_CONVERSATION, id); }
controller_message_t *controller_im_join_group(uint64_t id) { return conversation_only(IM_JOIN_CONVERSATION, id); }
controller_message_t *controller_im_leave_conversation(uint64_t id) {
  return conversation_only(IM_LEAVE_CONVERSATION, id);
}
controller_message_t *controller_im_hide_conversation(uint64_t id) { return conversation_only(IM_HIDE_CONVERSATION, id); }
controller_message_t *controller_im_unhide_conversation(uint64_t id) {
  return conversation_only(IM_UNHIDE_CONVERSATION, id);
}
controller_message_t *controller_im_mute_conversation(uint64_t id) { return conversation_only(IM_MUTE_CONVERSATION, id); }
controller_message_t *controller_im_unmute_conversation(uint64_t id) {
  return conversation_only(IM_UNMUTE_CONVERSATION, id);
}
controller_message_t *controller_im_make_public(uint64_t id) { return conversation_only(IM_MAKE_PUBLIC, id); }
controller_message_t *controller_im_make_private(uint64_t id) { return conversation_only(IM_MAKE_PRIVATE, id); }
controller_message_t *controller_im_meet_now(uint64_t id) { return conversation_only(IM_MEET_NOW, id); }

controller_message_t *controller_im_add_member_by_uuid(uint64_t conversation_id, const uint8_t *user_uid) {
  request r(IM_ADD_MEMBER_BY_UID);
  if (!r.msg) return nullptr;
  r.conversation(conversation_id);
  im_open(&r.w, KEY_MEMBER);
  im_write_uid(&r.w, KEY_USER_UID, user_uid);
  im_close(&r.w);
  return r.done();
}

controller_message_t *controller_im_remove_member(uint64_t id, uint32_t member) {
  return member_index_request(IM_REMOVE_MEMBER, id, member);
}
controller_message_t *controller_im_promote_member(uint64_t id, uint32_t member) {
  return member_index_request(IM_PROMOTE_MEMBER, id, member);
}
controller_message_t *controller_im_demote_member(uint64_t id, uint32_t member) {
  return member_index_request(IM_DEMOTE_MEMBER, id, member);
}

controller_message_t *controller_im_set_title(uint64_t id, const char *title) {
  return conversation_text(IM_SET_TITLE, id, KEY_TITLE, title);
}

controller_message_t *controller_im_set_description(uint64_t id, const char *description) {
  return conversation_text(IM_SET_DESCRIPTION, id, KEY_DESCRIPTION, description);
}

controller_message_t *controller_im_set_receipts(uint64_t conversation_id, uint32_t delivered_index,
                                                 uint32_t read_index) {
  request r(IM_SET_RECEIPTS);
  if (!r.msg) return nullptr;
  r.conversation(conversation_id);
  im_open(&r.w, KEY_MEMBER);
  im_write_u32(&r.w, KEY_DELIVERED_INDEX, delivered_index);
  im_write_u32(&r.w, KEY_READ_INDEX, read_index);
  im_close(&r.w);
  return r.done();
}

controller_message_t *controller_im_attachment_upload(uint64_t conversation_id, uint64_t file_size) {
  request r(IM_ATTACHMENT_UPLOAD);
  if (!r.msg) return nullptr;
  r.conversation(conversation_id);
  im_open(&r.w, KEY_ATTACHMENT);
  im_write_u64(&r.w, KEY_FILE_SIZE, file_size);
  im_close(&r.w);
  return r.done();
}

bool controller_im_write_request_id(controller_message_t *msg, uint32_t request_id) {
  im_writer w;
  im_writer_for_message(&w, msg);
  im_write_u32(&w, KEY_REQUEST_ID, request_id);
  return im_writer_finish(&w, msg, msg->body[8] << 24 | msg->body[9] << 16 | msg->body[10] << 8 | msg->body[11]);
}
