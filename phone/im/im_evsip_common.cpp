#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/im/im_evsip_keys.h"
#include "phone/im/im_evsip_text.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_preview.h"

// The avatar items, and the reduced parsers of message previews and of the
// decrypted parts of messages: metadata and attachment attributes.

namespace {


constexpr auto skip = im_evsip_skip;

error_code reply_payload_item(void *user, uint32_t key, bytebuf *v) {
  auto *reply = static_cast<message_reply *>(user);
  if (key == KEY_TEXT) return im_evsip_read_string(v, &reply->payload.string);
  skip(v);
  return ERROR_SUCCESS;
}

error_code reply_item(void *user, uint32_t key, bytebuf *v) {
  auto *reply = static_cast<message_reply *>(user);
  uint64_t w = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_CLOUD_INDEX: return im_evsip_read_u32(v, &reply->index);
    case KEY_ORIGIN: return im_evsip_read_u32(v, &reply->origin);
    case KEY_TIMESTAMP:
      if ((err = im_evsip_read_u64(v, &w)) == ERROR_SUCCESS) reply->timestamp = static_cast<int64_t>(w);
      return err;
    case KEY_MESSAGE_TYPE: return im_evsip_read_u32(v, &reply->type);
    case KEY_PAYLOAD: return bytebuf_parse_evsip(v, reply, reply_payload_item);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code mention_item(void *user, uint32_t key, bytebuf *v) {
  auto *mention = static_cast<message_mention *>(user);
  switch (key) {
    case KEY_MENTION_START: return im_evsip_read_u32(v, &mention->start);
    case KEY_MENTION_END: return im_evsip_read_u32(v, &mention->end);
    case KEY_MEMBER_INDEX: return im_evsip_read_u32(v, &mention->member_index);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code meta_item(void *user, uint32_t key, bytebuf *v) {
  auto *meta = static_cast<message_metadata *>(user);
  switch (key) {
    case KEY_VERSION: return im_evsip_read_u32(v, &meta->version);
    case KEY_REPLY: return bytebuf_parse_evsip(v, &meta->reply, reply_item);
    case KEY_MENTION: {
      auto *mention = im_small_zeroed<message_mention>();
      if (!mention) return ERROR_OUT_OF_MEMORY;
      error_code err = bytebuf_parse_evsip(v, mention, mention_item);
      if (err != ERROR_SUCCESS) {
        small_free(mention);
        return err;
      }
      dlist_push_back_i(&meta->mentions, mention);
      return ERROR_SUCCESS;
    }
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code attrs_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<im_message *>(user);
  uint32_t n = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_WIDTH:
      if ((err = im_evsip_read_u32(v, &n)) == ERROR_SUCCESS) m->attachment_meta.image.width = n;
      return err;
    case KEY_HEIGHT:
      if ((err = im_evsip_read_u32(v, &n)) == ERROR_SUCCESS) m->attachment_meta.image.height = n;
      return err;
    case KEY_PREVIEW: {
      size_t length = bytebuf_size_remaining(v);
      auto *bytes = static_cast<uint8_t *>(small_alloc(length ? length : 1));
      if (!bytes) {
        skip(v);
        return ERROR_OUT_OF_MEMORY;
      }
      bytebuf_read_blob(v, bytes, length);
      small_free(m->attachment_preview);
      m->attachment_preview = bytes;
      m->attachment_preview_length = static_cast<uint32_t>(length);
      return ERROR_SUCCESS;
    }
    default: skip(v); return ERROR_SUCCESS;
  }
}

// Reduced forms for previews.

struct preview_member_list {
  im_message_preview *preview;
};

error_code preview_member_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<im_member *>(user);
  switch (key) {
    case KEY_MEMBER_INDEX: return im_evsip_read_u32(v, &m->member_index);
    case KEY_NAME: return im_evsip_read_string(v, &m->name);
    case KEY_MEMBER_FLAGS: return im_evsip_read_u32(v, &m->flags);
    case KEY_USER_UID: return im_evsip_read_uid(v, m->user_uid, &m->has_user_uid);
    default: return im_evsip_parse_avatar_item(&m->avatar, key, v);
  }
}

error_code preview_members_item(void *user, uint32_t key, bytebuf *v) {
  auto *preview = static_cast<im_message_preview *>(user);
  if (key != KEY_MEMBER) {
    skip(v);
    return ERROR_SUCCESS;
  }
  auto *m = im_small_zeroed<im_member>();
  if (!m) return ERROR_OUT_OF_MEMORY;
  error_code err = bytebuf_parse_evsip(v, m, preview_member_item);
  auto **grown = err == ERROR_SUCCESS ? static_cast<im_member **>(small_alloc(sizeof(im_member *) * (preview->member_count + 1)))
                                      : nullptr;
  if (!grown) {
    im_member_free(m);
    return err == ERROR_SUCCESS ? ERROR_OUT_OF_MEMORY : err;
  }
  if (preview->member_count) memcpy(grown, preview->members, sizeof(im_member *) * preview->member_count);
  small_free(preview->members);
  grown[preview->member_count++] = m;
  preview->members = grown;
  return ERROR_SUCCESS;
}

error_code contact_item(void *user, uint32_t key, bytebuf *v) {
  auto *contact = static_cast<im_interstice_contact *>(user);
  switch (key) {
    case KEY_CONTACT_NAME: return im_evsip_read_string(v, &contact->display_name);
    case KEY_CONTACT_NUMBER: return im_evsip_read_string(v, &contact->number);
    case KEY_CONTACT_DISPLAY_NUMBER: return im_evsip_read_string(v, &contact->display_number);
    case KEY_CONTACT_LABEL: return im_evsip_read_string(v, &contact->label);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code parse_contact(bytebuf *v, im_interstice_contact **slot) {
  if (!*slot && !(*slot = im_small_zeroed<im_interstice_contact>())) return ERROR_OUT_OF_MEMORY;
  return bytebuf_parse_evsip(v, *slot, contact_item);
}

error_code preview_attachment_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<im_message *>(user);
  uint64_t w = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_FILE_SIZE:
      if ((err = im_evsip_read_u64(v, &w)) == ERROR_SUCCESS) m->attachment_meta.filesize = static_cast<int64_t>(w);
      return err;
    case KEY_FILE_NAME:
    case KEY_PLAIN_FILE_NAME: return im_evsip_read_string(v, &m->attachment_meta.filename);
    case KEY_MIME_TYPE: return im_evsip_read_string(v, &m->attachment_meta.mimetype);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code preview_payload_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<im_message *>(user);
  if (m->type == IM_MESSAGE_STRING || m->type == IM_MESSAGE_ATTACHMENT) {
    if (key == KEY_PLAIN_TEXT) return im_evsip_read_string(v, &m->payload_string);
    if (key == KEY_TEXT && m->type == IM_MESSAGE_STRING) QZ_WARN(DEBUG_NOTIFY, "Encrypted messages are not supported.");
    if (key == KEY_ATTACHMENT && m->type == IM_MESSAGE_ATTACHMENT) return bytebuf_parse_evsip(v, m, preview_attachment_item);
    skip(v);
    return ERROR_SUCCESS;
  }
  return im_evsip_parse_interstice_item(m, key, v, true);
}

error_code preview_message_item(void *user, uint32_t key, bytebuf *v) {
  auto *m = static_cast<im_message *>(user);
  if (key != KEY_PAYLOAD) return im_evsip_parse_message_head(m, key, v, &m->message_index);
  if (im_evsip_message_has_payload(m->type)) return bytebuf_parse_evsip(v, m, preview_payload_item);
  QZ_WARN(DEBUG_IM, "Unsupported message type %d.", static_cast<int>(m->type));
  skip(v);
  return ERROR_SUCCESS;
}

}  // namespace

bool im_evsip_message_has_payload(uint32_t type) {
  return type == IM_MESSAGE_STRING || type == IM_MESSAGE_ATTACHMENT || (type >= 1 && type <= 7) ||
         (type >= 9 && type <= 12) || (type >= 16 && type <= 18);
}

error_code im_evsip_parse_message_head(im_message *m, uint32_t key, bytebuf *v, uint32_t *index) {
  uint64_t w = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_CLOUD_INDEX: return im_evsip_read_u32(v, index);
    case KEY_ORIGIN: return im_evsip_read_u32(v, &m->origin);
    case KEY_TIMESTAMP:
      if ((err = im_evsip_read_u64(v, &w)) == ERROR_SUCCESS) m->timestamp = static_cast<int64_t>(w);
      return err;
    case KEY_MESSAGE_TYPE: return im_evsip_read_u32(v, &m->type);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code im_evsip_parse_interstice_item(im_message *m, uint32_t key, bytebuf *v, bool preview) {
  uint32_t n = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_TITLE: return im_evsip_read_string(v, &m->interstice_title);
    case KEY_FLAGS: return im_evsip_read_u32(v, &m->interstice_conv_flags);
    case KEY_SUBJECT_INDEX: return im_evsip_read_u32(v, &m->interstice_subject_index);
    case KEY_OBJECT_INDEX: return im_evsip_read_u32(v, &m->interstice_object_index);
    case KEY_SUBJECT: return parse_contact(v, &m->interstice_subject);
    case KEY_OBJECT: return parse_contact(v, &m->interstice_object);
    case KEY_ORIGINAL_TARGET:
      return parse_contact(v, preview ? &m->interstice_object : &m->interstice_original_target);
    case KEY_CALL_DURATION:
      if ((err = im_evsip_read_u32(v, &n)) == ERROR_SUCCESS) m->interstice_call_duration = n;
      return err;
    case KEY_CALL_START:
      if ((err = im_evsip_read_u32(v, &n)) == ERROR_SUCCESS) m->interstice_call_start_time = n;
      return err;
    case KEY_CALL_OUTCOME: return im_evsip_read_u32(v, &m->interstice_call_outcome);
    case KEY_CALL_MEDIA: return im_evsip_read_u32(v, &m->interstice_call_media_status);
    case KEY_CALL_REDIRECT: return im_evsip_read_u32(v, &m->interstice_call_redirect_reason);
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code im_evsip_parse_avatar_item(qz_avatar *avatar, uint32_t key, bytebuf *value) {
  switch (key) {
    case CONTACT_AVATAR_INITIALS:
    case CONTACT_AVATAR_COLOUR:
    case CONTACT_ENTITY_TYPE:
    case CONTACT_AVATAR_PORTS:
    case CONTACT_AVATAR_TYPE:
    case CONTACT_AVATAR_SEQ: break;
    default: skip(value); return ERROR_SUCCESS;
  }
  controller_avatar record = {avatar->type, avatar->colour, nullptr, avatar->custom != 0, avatar->custom_type,
                              avatar->version};
  error_code err = controller_parse_avatar(&record, key, value);
  skip(value);
  if (err != ERROR_SUCCESS) {
    controller_avatar_clear(&record);
    return err;
  }
  avatar->type = record.entity_type;
  avatar->colour = record.colour;
  avatar->custom = record.uploaded;
  avatar->custom_type = record.type;
  avatar->version = record.sequence;
  if (record.initials) {
    char *text = im_utf8_copy(reinterpret_cast<const uint8_t *>(record.initials), strlen(record.initials));
    controller_avatar_clear(&record);
    if (!text) return ERROR_OUT_OF_MEMORY;
    small_free(avatar->initials);
    avatar->initials = text;
  }
  return ERROR_SUCCESS;
}

error_code im_evsip_common_parse_message_meta(bytebuf *value, message_metadata *metadata) {
  return bytebuf_parse_evsip(value, metadata, meta_item);
}

error_code im_evsip_common_parse_attachment_attrs(bytebuf *value, im_message *message) {
  return bytebuf_parse_evsip(value, message, attrs_item);
}

error_code im_evsip_common_parse_message(bytebuf *reader, im_message *message) {
  return bytebuf_parse_evsip(reader, message, preview_message_item);
}

error_code im_evsip_common_parse_member_list(bytebuf *reader, im_message_preview *preview) {
  return bytebuf_parse_evsip(reader, preview, preview_members_item);
}
