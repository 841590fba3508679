// The NOTIFICATION item: its badges, type and the payload of its kind.
// Every fixed-size value must be as long as its type and every text is the
// value's bytes up to the first zero, made valid UTF-8.

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/notification.h"
#include "phone/im/im_evsip_text.h"

namespace {

enum : uint32_t {
  KEY_MISSED_CALLS = 259,
  KEY_MESSAGE_COUNT = 260,
  KEY_UNREAD_IM = 297,
  KEY_TYPE = 5633,
  KEY_GENERIC = 5664,
  KEY_GENERIC_TITLE = 5665,
  KEY_GENERIC_BODY = 5666,
  KEY_CALL = 768,
  KEY_CALL_START_TIME = 777,
  KEY_PARTICIPANT = 1024,
  KEY_P_ID = 1025,
  KEY_P_NAME = 1028,
  KEY_P_LABEL = 1029,
  KEY_P_NUMBER = 1030,
  KEY_P_USER_UID = 1038,
  KEY_CONFERENCE = 704,
  KEY_CONF_ID = 705,
  KEY_CONF_LABEL = 706,
  KEY_CONF_START = 707,
  KEY_CONF_END = 708,
  KEY_CONF_STATE = 709,
  KEY_CONF_CONVERSATION = 720,
  KEY_CONVERSATION = 5120,
  KEY_CONVERSATION_ID = 5121,
  KEY_CONVERSATION_TYPE = 5122,
  KEY_TITLE = 5123,
  KEY_UNREAD = 5126,
  KEY_FLAGS = 5129,
  KEY_MEMBER_LIST = 5200,
  KEY_MEMBER = 5152,
  KEY_MEMBER_INDEX = 5153,
  KEY_MEMBER_NAME = 5155,
  KEY_MEMBER_FLAGS = 5158,
  KEY_MEMBER_USER_UID = 5159,
  KEY_MESSAGE = 5168,
  KEY_MESSAGE_INDEX = 5169,
  KEY_ORIGIN = 5170,
  KEY_TIMESTAMP = 5171,
  KEY_MESSAGE_TYPE = 5172,
  KEY_PAYLOAD = 5178,
  KEY_ENCRYPTED_TEXT = 5179,
  KEY_TEXT = 5180,
  KEY_SUBJECT_INDEX = 5181,
  KEY_OBJECT_INDEX = 5182,
  KEY_SUBJECT = 5183,
  KEY_OBJECT = 5184,
  KEY_ORIGINAL_TARGET = 2861,
  KEY_CALL_OUTCOME = 2858,
  KEY_CALL_MEDIA = 2859,
  KEY_CALL_REDIRECT = 2860,
  KEY_CALL_DURATION = 2832,
  KEY_CALL_TIME = 2834,
  KEY_NUMBER = 2842,
  KEY_DISPLAY_NUMBER = 2857,
  KEY_DISPLAY_NAME = 2825,
  KEY_LABEL = 2843,
  KEY_ATTACHMENT = 5232,
  KEY_FILE_SIZE = 5234,
  KEY_FILE_NAME = 5239,
  KEY_MIME_TYPE = 5240,
  MESSAGE_STRING = 0,
  MESSAGE_ATTACHMENT = 14,
};

constexpr auto skip = im_evsip_skip;

error_code read_u32_into(bytebuf *v, int64_t *out) {
  uint32_t n = 0;
  error_code err = im_evsip_read_u32(v, &n);
  if (err == ERROR_SUCCESS) *out = n;
  return err;
}

error_code read_u64_into(bytebuf *v, int64_t *out) {
  uint64_t n = 0;
  error_code err = im_evsip_read_u64(v, &n);
  if (err == ERROR_SUCCESS) *out = static_cast<int64_t>(n);
  return err;
}

bool known_type(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 30:
    case 31:
    case 32:
    case 60:
    case 61:
    case 90: return true;
    default: return false;
  }
}

bool interstice_type(uint32_t type) {
  return (type >= 1 && type <= 7) || (type >= 9 && type <= 12) || (type >= 16 && type <= 18);
}

// Initials come as raw bytes: repaired like every other text.
error_code repair_initials(controller_avatar *avatar) {
  if (!avatar->initials) return ERROR_SUCCESS;
  char *text = im_utf8_copy(reinterpret_cast<const uint8_t *>(avatar->initials), strlen(avatar->initials));
  if (!text) return ERROR_OUT_OF_MEMORY;
  small_free(avatar->initials);
  avatar->initials = text;
  return ERROR_SUCCESS;
}

error_code avatar_item(controller_avatar *avatar, uint32_t key, bytebuf *v) {
  switch (key) {
    case CONTACT_AVATAR_COLOUR:
    case CONTACT_ENTITY_TYPE:
    case CONTACT_AVATAR_TYPE:
    case CONTACT_AVATAR_SEQ:
      if (bytebuf_size_remaining(v) < 4) return ERROR_SYNTAX;
      return controller_parse_avatar(avatar, key, v);
    case CONTACT_AVATAR_INITIALS: {
      error_code err = controller_parse_avatar(avatar, key, v);
      return err == ERROR_SUCCESS ? repair_initials(avatar) : err;
    }
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code generic_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  if (key == KEY_GENERIC_TITLE) return im_evsip_read_string(v, &n->title);
  if (key == KEY_GENERIC_BODY) return im_evsip_read_string(v, &n->body);
  skip(v);
  return ERROR_SUCCESS;
}

error_code participant_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  switch (key) {
    case KEY_P_ID: return im_evsip_read_u32(v, &n->call.call_id);
    case KEY_P_NAME: return im_evsip_read_string(v, &n->call.name);
    case KEY_P_LABEL: return im_evsip_read_string(v, &n->call.label);
    case KEY_P_NUMBER: return im_evsip_read_string(v, &n->call.number);
    case KEY_P_USER_UID: return im_evsip_read_uid(v, n->call.user_uid, nullptr);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code call_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  if (key == KEY_CALL_START_TIME) return read_u64_into(v, &n->call.start_time);
  if (key == KEY_PARTICIPANT) return bytebuf_parse_evsip(v, n, participant_item);
  skip(v);
  return ERROR_SUCCESS;
}

error_code conference_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  switch (key) {
    case KEY_CONF_ID: return im_evsip_read_u32(v, &n->conference.id);
    case KEY_CONF_LABEL: return im_evsip_read_string(v, &n->conference.label);
    case KEY_CONF_START: return read_u32_into(v, &n->conference.start_time);
    case KEY_CONF_END: return read_u32_into(v, &n->conference.end_time);
    case KEY_CONF_STATE: return im_evsip_read_u32(v, &n->conference.state);
    case KEY_CONF_CONVERSATION: return im_evsip_read_u64(v, &n->conference.conversation_id);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code conversation_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  switch (key) {
    case KEY_CONVERSATION_ID: return im_evsip_read_u64(v, &n->conversation.id);
    case KEY_CONVERSATION_TYPE: return im_evsip_read_u32(v, &n->conversation.type);
    case KEY_TITLE: return im_evsip_read_string(v, &n->conversation.title);
    case KEY_UNREAD: return im_evsip_read_u32(v, &n->conversation.unread_messages);
    case KEY_FLAGS: return im_evsip_read_u32(v, &n->conversation.flags);
    default: return avatar_item(&n->conversation.avatar, key, v);
  }
}

error_code member_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<notification_member *>(user);
  switch (key) {
    case KEY_MEMBER_INDEX: return im_evsip_read_u32(v, &m->index);
    case KEY_MEMBER_NAME: return im_evsip_read_string(v, &m->name);
    case KEY_MEMBER_FLAGS: return im_evsip_read_u32(v, &m->flags);
    case KEY_MEMBER_USER_UID: {
      uint8_t has = 0;
      error_code err = im_evsip_read_uid(v, m->user_uid, &has);
      m->has_user_uid = has != 0;
      return err;
    }
    default: return avatar_item(&m->avatar, key, v);
  }
}

error_code member_list_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  if (key != KEY_MEMBER) {
    skip(v);
    return ERROR_SUCCESS;
  }
  auto *m = im_small_zeroed<notification_member>();
  if (!m) return ERROR_OUT_OF_MEMORY;
  dlist_push_back_i(&n->members, m);
  return bytebuf_parse_evsip(v, m, member_item);
}

error_code contact_item(void *user, uint32_t key, bytebuf *v) {
  auto *c = static_cast<notification_contact *>(user);
  switch (key) {
    case KEY_NUMBER: return im_evsip_read_string(v, &c->number);
    case KEY_DISPLAY_NUMBER: return im_evsip_read_string(v, &c->display_number);
    case KEY_DISPLAY_NAME: return im_evsip_read_string(v, &c->display_name);
    case KEY_LABEL: return im_evsip_read_string(v, &c->label);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code contact(bytebuf *v, notification_contact *c) {
  c->present = true;
  return bytebuf_parse_evsip(v, c, contact_item);
}

// The attachment's name and type stay absent when they cannot be kept.
error_code attachment_item(void *user, uint32_t key, bytebuf *v) {
  auto *meta = static_cast<attachment_meta *>(user);
  char **text = key == KEY_FILE_NAME ? &meta->filename : key == KEY_MIME_TYPE ? &meta->mimetype : nullptr;
  if (key == KEY_FILE_SIZE) return read_u64_into(v, &meta->filesize);
  if (!text) {
    skip(v);
    return ERROR_SUCCESS;
  }
  error_code err = im_evsip_read_string(v, text);
  return err == ERROR_OUT_OF_MEMORY ? ERROR_SUCCESS : err;
}

error_code payload_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<notification_message *>(user);
  if (m->type == MESSAGE_STRING || m->type == MESSAGE_ATTACHMENT) {
    if (key == KEY_TEXT) return im_evsip_read_string(v, &m->string);
    if (key == KEY_ENCRYPTED_TEXT && m->type == MESSAGE_STRING)
      QZ_WARN(DEBUG_ACTION, "Encrypted messages in notifications are not supported.");
    if (key == KEY_ATTACHMENT && m->type == MESSAGE_ATTACHMENT)
      return bytebuf_parse_evsip(v, &m->metadata, attachment_item);
    skip(v);
    return ERROR_SUCCESS;
  }
  switch (key) {
    case KEY_SUBJECT_INDEX: return im_evsip_read_u32(v, &m->subject_index);
    case KEY_OBJECT_INDEX: return im_evsip_read_u32(v, &m->object_index);
    case KEY_TITLE: return im_evsip_read_string(v, &m->title);
    case KEY_FLAGS: return im_evsip_read_u32(v, &m->flags);
    case KEY_CALL_OUTCOME: return im_evsip_read_u32(v, &m->call_outcome);
    case KEY_CALL_MEDIA: return im_evsip_read_u32(v, &m->media_status);
    case KEY_CALL_REDIRECT: return im_evsip_read_u32(v, &m->redirect_reason);
    case KEY_CALL_DURATION: return read_u32_into(v, &m->duration);
    case KEY_CALL_TIME: return read_u32_into(v, &m->start_time);
    case KEY_SUBJECT: return contact(v, &m->subject);
    case KEY_OBJECT: return contact(v, &m->object);
    case KEY_ORIGINAL_TARGET: return contact(v, &m->original_target);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code message_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<notification_message *>(user);
  int64_t w = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_MESSAGE_INDEX: return im_evsip_read_u32(v, &m->index);
    case KEY_ORIGIN: return im_evsip_read_u32(v, &m->origin);
    case KEY_TIMESTAMP:
      if ((err = read_u64_into(v, &w)) == ERROR_SUCCESS) m->timestamp = static_cast<uint64_t>(w);
      return err;
    case KEY_MESSAGE_TYPE: return im_evsip_read_u32(v, &m->type);
    case KEY_PAYLOAD:
      if (m->type == MESSAGE_STRING || m->type == MESSAGE_ATTACHMENT || interstice_type(m->type))
        return bytebuf_parse_evsip(v, m, payload_item);
      QZ_WARN(DEBUG_ACTION, "Unsupported message type %d.", static_cast<int>(m->type));
      skip(v);
      return ERROR_SUCCESS;
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code badge(notification *n, uint32_t *slot, bytebuf *v) {
  n->badges = true;
  return im_evsip_read_u32(v, slot);
}

error_code notification_item(void *user, uint32_t key, bytebuf *v) {
  auto *n = static_cast<notification *>(user);
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_MISSED_CALLS: return badge(n, &n->missed_calls, v);
    case KEY_MESSAGE_COUNT: return badge(n, &n->message_count, v);
    case KEY_UNREAD_IM: return badge(n, &n->unread_im, v);
    case KEY_TYPE:
      if ((err = im_evsip_read_u32(v, &n->type)) != ERROR_SUCCESS) return err;
      QZ_INFO(DEBUG_ACTION, "New notification: type %u.", n->type);
      if (!known_type(n->type)) n->type = 0;
      return ERROR_SUCCESS;
    case KEY_GENERIC: return bytebuf_parse_evsip(v, n, generic_item);
    case KEY_CALL: return bytebuf_parse_evsip(v, n, call_item);
    case KEY_CONFERENCE: return bytebuf_parse_evsip(v, n, conference_item);
    case KEY_CONVERSATION: return bytebuf_parse_evsip(v, n, conversation_item);
    case KEY_MEMBER_LIST: n->has_members = true; return bytebuf_parse_evsip(v, n, member_list_item);
    case KEY_MESSAGE: n->has_message = true; return bytebuf_parse_evsip(v, &n->message, message_item);
    default: skip(v); return ERROR_SUCCESS;
  }
}

}  // namespace

error_code notification_parse(notification *n, const uint8_t *data, uint32_t length) {
  bytebuf value;
  bytebuf_init(&value, const_cast<uint8_t *>(data), length, 0);
  return bytebuf_parse_evsip(&value, n, notification_item);
}
