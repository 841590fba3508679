#include "phone/im/im_records.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/qzc/os/alloc.h"

namespace {

template <typename T>
T *zeroed() {
  auto *p = static_cast<T *>(small_alloc(sizeof(T)));
  if (p) memset(p, 0, sizeof(T));
  return p;
}

bool copy_avatar(qz_avatar *out, const qz_avatar *in) {
  *out = *in;
  out->initials = nullptr;
  return im_copy_string(&out->initials, in->initials);
}

void free_contact(im_interstice_contact *c) {
  if (!c) return;
  small_free(c->display_name);
  small_free(c->number);
  small_free(c->display_number);
  small_free(c->label);
  small_free(c);
}

bool copy_contact(im_interstice_contact **out, const im_interstice_contact *in) {
  *out = nullptr;
  if (!in) return true;
  im_interstice_contact *c = zeroed<im_interstice_contact>();
  if (!c) return false;
  *out = c;
  return im_copy_string(&c->display_name, in->display_name) && im_copy_string(&c->number, in->number) &&
         im_copy_string(&c->display_number, in->display_number) && im_copy_string(&c->label, in->label);
}

bool copy_metadata(message_metadata *out, const message_metadata *in) {
  *out = *in;
  out->link = {};
  out->reply.payload.string = nullptr;
  dlist_init(&out->mentions);
  if (!im_copy_string(&out->reply.payload.string, in->reply.payload.string)) return false;
  for (auto *m = static_cast<const message_mention *>(dlist_head(&in->mentions)); m;
       m = static_cast<const message_mention *>(dlist_next_i(m))) {
    message_mention *copy = zeroed<message_mention>();
    if (!copy) return false;
    copy->start = m->start;
    copy->end = m->end;
    copy->member_index = m->member_index;
    dlist_push_back_i(&out->mentions, copy);
  }
  return true;
}

bool copy_attachment_meta(attachment_meta *out, const attachment_meta *in) {
  *out = *in;
  out->mimetype = out->filename = nullptr;
  return im_copy_string(&out->mimetype, in->mimetype) && im_copy_string(&out->filename, in->filename);
}

}  // namespace

bool im_copy_string(char **out, const char *text) {
  *out = nullptr;
  if (!text) return true;
  size_t n = strlen(text) + 1;
  *out = static_cast<char *>(small_alloc(n));
  if (!*out) return false;
  memcpy(*out, text, n);
  return true;
}

void qz_avatar_reset(qz_avatar *avatar) {
  small_free(avatar->initials);
  memset(avatar, 0, sizeof *avatar);
}

im_member *im_member_clone(const im_member *member) {
  im_member *copy = zeroed<im_member>();
  if (!copy) return nullptr;
  *copy = *member;
  copy->link = {};
  copy->address = copy->display_address = copy->name = nullptr;
  copy->avatar.initials = nullptr;
  if (!im_copy_string(&copy->address, member->address) ||
      !im_copy_string(&copy->display_address, member->display_address) || !im_copy_string(&copy->name, member->name) ||
      !copy_avatar(&copy->avatar, &member->avatar)) {
    im_member_free(copy);
    return nullptr;
  }
  return copy;
}

void im_member_free(im_member *member) {
  if (!member) return;
  small_free(member->address);
  small_free(member->display_address);
  small_free(member->name);
  qz_avatar_reset(&member->avatar);
  small_free(member);
}

im_conversation *im_conversation_clone(const im_conversation *conversation) {
  im_conversation *copy = zeroed<im_conversation>();
  if (!copy) return nullptr;
  *copy = *conversation;
  copy->link = {};
  copy->title = copy->description = nullptr;
  copy->avatar.initials = nullptr;
  copy->messages = nullptr;
  dlist_init(&copy->members);
  bool ok = im_copy_string(&copy->title, conversation->title) &&
            im_copy_string(&copy->description, conversation->description) &&
            copy_avatar(&copy->avatar, &conversation->avatar);
  for (auto *m = static_cast<const im_member *>(dlist_head(&conversation->members)); ok && m;
       m = static_cast<const im_member *>(dlist_next_i(m))) {
    im_member *member = im_member_clone(m);
    if (member) dlist_push_back_i(&copy->members, member);
    ok = member != nullptr;
  }
  if (!ok) {
    im_conversation_free(copy);
    return nullptr;
  }
  return copy;
}

void im_conversation_free(im_conversation *conversation) {
  if (!conversation) return;
  small_free(conversation->title);
  small_free(conversation->description);
  qz_avatar_reset(&conversation->avatar);
  while (auto *m = static_cast<im_member *>(dlist_pop_front(&conversation->members))) im_member_free(m);
  OPENSSL_cleanse(conversation->encryption_key, sizeof conversation->encryption_key);
  small_free(conversation);
}

im_message *im_message_clone(const im_message *message) {
  im_message *copy = zeroed<im_message>();
  if (!copy) return nullptr;
  *copy = *message;
  copy->link = {};
  // Nothing owned is shared until each copy is made.
  copy->payload_string = copy->interstice_title = copy->attachment_id = nullptr;
  copy->attachment_path = copy->attachment_preview_path = nullptr;
  copy->interstice_subject = copy->interstice_object = copy->interstice_original_target = nullptr;
  copy->attachment_preview = nullptr;
  copy->metadata = {};
  copy->attachment_meta = {};
  bool ok = copy_metadata(&copy->metadata, &message->metadata) &&
            copy_attachment_meta(&copy->attachment_meta, &message->attachment_meta) &&
            im_copy_string(&copy->payload_string, message->payload_string) &&
            im_copy_string(&copy->interstice_title, message->interstice_title) &&
            im_copy_string(&copy->attachment_id, message->attachment_id) &&
            im_copy_string(&copy->attachment_path, message->attachment_path) &&
            im_copy_string(&copy->attachment_preview_path, message->attachment_preview_path) &&
            copy_contact(&copy->interstice_subject, message->interstice_subject) &&
            copy_contact(&copy->interstice_object, message->interstice_object) &&
            copy_contact(&copy->interstice_original_target, message->interstice_original_target);
  if (ok && message->attachment_preview && message->attachment_preview_length) {
    copy->attachment_preview = static_cast<uint8_t *>(small_alloc(message->attachment_preview_length));
    if (copy->attachment_preview)
      memcpy(copy->attachment_preview, message->attachment_preview, message->attachment_preview_length);
    ok = copy->attachment_preview != nullptr;
  } else if (!message->attachment_preview) {
    copy->attachment_preview_length = 0;
  }
  if (!ok) {
    im_message_free(copy);
    return nullptr;
  }
  return copy;
}

void im_message_free(im_message *message) {
  if (!message) return;
  small_free(message->payload_string);
  small_free(message->interstice_title);
  free_contact(message->interstice_subject);
  free_contact(message->interstice_object);
  free_contact(message->interstice_original_target);
  small_free(message->attachment_id);
  small_free(message->attachment_path);
  small_free(message->attachment_preview_path);
  small_free(message->attachment_preview);
  im_reset_attachment_meta(&message->attachment_meta);
  im_reset_message_metadata(&message->metadata);
  small_free(message);
}
