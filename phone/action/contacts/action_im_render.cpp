/*
 * Renders members, messages and call parties as objects in a response tree. Each exported function
 * makes the given node an object and then adds keys one after another, and the first failure stops
 * the rest and is returned. A message gets its common fields first, then its metadata, then a
 * payload whose keys depend on the message type, with calls and attachments handled by their own
 * helpers. A member's record is combined with the conversation's messages model for the read
 * position and, in a duologue, with the contact cache for phone numbers.
 */
#include "phone/action/contacts/action_im_render.h"

#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/im/im_contact_cache.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_preview.h"
#include "phone/preview/preview.h"

namespace {

// Compared with a member's avatar.type: a user gets an "email" key, and a room gets the room form
// of presence.
constexpr uint32_t AVATAR_USER = 0;
constexpr uint32_t AVATAR_ROOM = 2;
// The one call outcome for which render_call adds a duration and a start time.
constexpr uint32_t CALL_ANSWERED = 4;

const char *text_or_empty(const char *t) { return t ? t : ""; }

// Writes the key even for null text, as an empty string. Where a missing value should leave the
// key out instead, the caller tests the pointer first.
error_code add_text(arbitree_node *object, const char *tag, const char *text) {
  return arbitree_add_string_to_object_copied(object, tag, text_or_empty(text));
}

// Whole, however long: the formatted form stops at 255 bytes, and a store
// path with a long file name passes that, which would fail the whole reply.
error_code add_file_path(arbitree_node *object, const char *tag, const char *path) {
  static const char scheme[] = "file://";
  const char *file = text_or_empty(path);
  size_t length = strlen(file);
  // sizeof scheme is 8 because it counts the terminating zero, so this is the room for prefix,
  // path and one terminator. A path of 20 characters needs 7 + 20 + 1 = 28 bytes.
  auto *url = static_cast<char *>(small_alloc(sizeof scheme + length));
  if (!url) return ERROR_OUT_OF_MEMORY;
  memcpy(url, scheme, sizeof scheme - 1);
  // Copies the path over the place of the prefix's terminator and brings its own with the extra
  // byte.
  memcpy(url + sizeof scheme - 1, file, length + 1);
  // The tree has to take a copy, as the buffer is released straight afterwards whether or not the
  // add worked.
  error_code err = arbitree_add_string_to_object_copied(object, tag, url);
  small_free(url);
  return err;
}

// Adds the phone numbers the contact cache holds for this member, found by conversation id and
// member index. With no cache or no contact the value is null, while a contact without any used
// number gives an empty array.
error_code render_numbers(arbitree_node *object, const im_conversation *conversation, const im_member *member) {
  action_contact *contact = nullptr;
  im_contact_cache *cache = im_contact_cache_get();
  if (!cache || im_contact_cache_get_contact(cache, im_contact_cache_key_member(conversation->id, member->member_index),
                                             &contact) != ERROR_SUCCESS)
    return arbitree_add_null_to_object(object, "numbers");
  arbitree_node *numbers = nullptr;
  error_code err = arbitree_add_array_to_object(object, &numbers, "numbers");
  for (const action_contact_number &n : contact->numbers) {
    if (err != ERROR_SUCCESS) break;
    // Entries not marked as used are empty slots of the contact and get no object.
    if (!n.used) continue;
    arbitree_node *o = nullptr;
    err = arbitree_add_object_to_array(numbers, &o);
    if (err == ERROR_SUCCESS) err = action_contacts_render_phone_number(contact, &n, true, o);
  }
  return err;
}

// The metadata object is added to every message, even when it stays empty; only the reply and
// mentions inside it are optional.
error_code render_metadata(arbitree_node *object, const im_messages_model *model, const im_message *m) {
  arbitree_node *meta = nullptr;
  error_code err = arbitree_add_object_to_object(object, &meta, "metadata");
  const message_reply &reply = m->metadata.reply;
  // Either a timestamp or a payload string marks the message as a reply. A zeroed record, like
  // that of the index-0 placeholder, has neither.
  if (err == ERROR_SUCCESS && (reply.timestamp != 0 || reply.payload.string)) {
    arbitree_node *r = nullptr;
    err = arbitree_add_object_to_object(meta, &r, "reply");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "type", reply.type);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "origin", reply.origin);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "timestamp", reply.timestamp);
    // The reply refers to its original by cloud index, while readers work with local indexes. The
    // key is added only if the model finds the original; otherwise the reply goes out without
    // "index" and the rendering continues.
    im_message *replied = nullptr;
    if (err == ERROR_SUCCESS && model &&
        im_messages_model_get_by_cloud_index(model, reply.index, &replied) == ERROR_SUCCESS && replied)
      err = arbitree_add_integer_to_object(r, "index", replied->message_index);
    arbitree_node *payload = nullptr;
    if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(r, &payload, "payload");
    if (err == ERROR_SUCCESS) err = add_text(payload, "string", reply.payload.string);
  }
  if (err == ERROR_SUCCESS && !dlist_empty(&m->metadata.mentions)) {
    arbitree_node *mentions = nullptr;
    err = arbitree_add_array_to_object(meta, &mentions, "mentions");
    for (auto *x = static_cast<const message_mention *>(dlist_head(&m->metadata.mentions)); err == ERROR_SUCCESS && x;
         x = static_cast<const message_mention *>(dlist_next_i(x))) {
      arbitree_node *o = nullptr;
      err = arbitree_add_object_to_array(mentions, &o);
      if (err == ERROR_SUCCESS) err = im_message_mention_to_json(x, o);
    }
  }
  return err;
}

// A party that is not there is not an error: its key is left out.
error_code add_party(arbitree_node *payload, const char *tag, const im_interstice_contact *party) {
  if (!party) return ERROR_SUCCESS;
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_object(payload, &o, tag);
  return err == ERROR_SUCCESS ? im_render_message_interstice_contact(o, party) : err;
}

// Writes the payload of a call: member index and outcome details first, then whichever of the
// three parties are known.
error_code render_call(arbitree_node *p, const im_message *m) {
  error_code err = arbitree_add_integer_to_object(p, "subject_index", m->interstice_subject_index);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "outcome", m->interstice_call_outcome);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "redirect_reason", m->interstice_call_redirect_reason);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "media_status", m->interstice_call_media_status);
  // Other outcomes carry neither key here, but im_render_message still uses the call's start time
  // as the message timestamp.
  if (err == ERROR_SUCCESS && m->interstice_call_outcome == CALL_ANSWERED) {
    err = arbitree_add_integer_to_object(p, "duration", m->interstice_call_duration);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "start_time", m->interstice_call_start_time);
  }
  if (err == ERROR_SUCCESS) err = add_party(p, "subject", m->interstice_subject);
  if (err == ERROR_SUCCESS) err = add_party(p, "object", m->interstice_object);
  if (err == ERROR_SUCCESS) err = add_party(p, "original_target", m->interstice_original_target);
  return err;
}

// Writes an attachment's payload, where the transfer state decides which of path, progress and
// size limit appear. State 2 does not get here, because im_render_message turns it into a dummy
// without a payload.
error_code render_attachment(arbitree_node *p, const im_message *m) {
  error_code err = arbitree_add_integer_to_object(p, "state", m->attachment_state);
  // The text is optional for an attachment, so null leaves the key out, whereas a plain string
  // message writes an empty string.
  if (err == ERROR_SUCCESS && m->payload_string) err = add_text(p, "string", m->payload_string);
  if (err != ERROR_SUCCESS) return err;
  // States 1 and 10 report progress, state 6 reports the size limit, and state 10 is the one of
  // these without a path. A state not listed adds nothing here but still gets its metadata below,
  // so a new state that has a local file must be added to a case.
  switch (m->attachment_state) {
    case 0: case 3: case 4: case 5: case 7: case 11:
      err = add_file_path(p, "path", m->attachment_path);
      break;
    case 1:
      err = arbitree_add_integer_to_object(p, "progress", m->attachment_progress);
      if (err == ERROR_SUCCESS) err = add_file_path(p, "path", m->attachment_path);
      break;
    case 6:
      err = arbitree_add_integer_to_object(p, "max_file_size", m->attachment_max_file_size);
      if (err == ERROR_SUCCESS) err = add_file_path(p, "path", m->attachment_path);
      break;
    case 10:
      err = arbitree_add_integer_to_object(p, "progress", m->attachment_progress);
      break;
    default:
      break;
  }
  // Depends only on the preview path being set, not on the state.
  if (err == ERROR_SUCCESS && m->attachment_preview_path)
    err = add_file_path(p, "preview_path", m->attachment_preview_path);
  arbitree_node *meta = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(p, &meta, "metadata");
  const attachment_meta &a = m->attachment_meta;
  if (err == ERROR_SUCCESS) err = add_text(meta, "mimetype", a.mimetype);
  if (err == ERROR_SUCCESS) err = add_text(meta, "filename", a.filename);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(meta, "filesize", a.filesize);
  // Both sides must be positive, so an attachment with unknown dimensions gets no "image" object
  // at all.
  if (err == ERROR_SUCCESS && a.image.width > 0 && a.image.height > 0) {
    int64_t w = a.image.width, h = a.image.height;
    // Works in place on the local copies, so the keys carry the adjusted size and the message
    // keeps its original one.
    crop_dimensions(&w, &h);
    arbitree_node *image = nullptr;
    err = arbitree_add_object_to_object(meta, &image, "image");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(image, "cropped_width", w);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(image, "cropped_height", h);
  }
  return err;
}

// Adds the type-specific keys to a payload object that the caller has already made. A type without
// a case succeeds and leaves the object empty, so an unknown message does not fail the whole page.
error_code render_payload(arbitree_node *p, const im_message *m) {
  auto subject = [&] { return arbitree_add_integer_to_object(p, "subject_index", m->interstice_subject_index); };
  error_code err = ERROR_SUCCESS;
  switch (m->type) {
    case IM_MESSAGE_STRING:
      return add_text(p, "string", m->payload_string);
    case IM_MESSAGE_MEMBER_ADDED:
    case IM_MESSAGE_MEMBER_REMOVED:
      err = arbitree_add_integer_to_object(p, "object_index", m->interstice_object_index);
      return err == ERROR_SUCCESS ? subject() : err;
    case IM_MESSAGE_MEMBER_JOINED:
    case IM_MESSAGE_MEMBER_LEFT:
    case IM_MESSAGE_MEET_NOW:
    case IM_MESSAGE_MAKING_PUBLIC:
    case IM_MESSAGE_MAKING_PRIVATE:
    case IM_MESSAGE_AVATAR_CHANGED:
      return subject();
    // These two types write the title even when it is null, as an empty string, unlike the newer
    // committed type below.
    case IM_MESSAGE_CONVERSATION_COMMITTED_OLD:
    case IM_MESSAGE_TITLE_CHANGED:
      err = subject();
      return err == ERROR_SUCCESS ? add_text(p, "title", m->interstice_title) : err;
    case IM_MESSAGE_CALL:
      return render_call(p, m);
    case IM_MESSAGE_CONVERSATION_COMMITTED:
      err = subject();
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "flags", m->interstice_conv_flags);
      // The group's name at its making: without it the line reads "created
      // the group  with ...".
      return err == ERROR_SUCCESS && m->interstice_title ? add_text(p, "title", m->interstice_title) : err;
    case IM_MESSAGE_DUOLOGUE_START:
      return arbitree_add_integer_to_object(p, "object_index", m->interstice_object_index);
    case IM_MESSAGE_GUEST_SIGNED_IN:
    case IM_MESSAGE_ALREADY_SIGNED_UP:
      // The object is worked out as the other one of two members with indexes 0 and 1: subject 0
      // gives object 1, and subject 1 gives object 0. The cast keeps the subtraction signed, so an
      // index above 1 would give a negative number instead of wrapping round.
      err = subject();
      return err == ERROR_SUCCESS
                 ? arbitree_add_integer_to_object(p, "object_index", 1 - static_cast<int64_t>(m->interstice_subject_index))
                 : err;
    case IM_MESSAGE_ATTACHMENT:
      return render_attachment(p, m);
    default:
      return ERROR_SUCCESS;
  }
}

}  // namespace

// Renders one member for the members page and for the self and other objects of the detail reply.
// The super argument comes from the caller, so a page of members needs a single lookup for it.
error_code im_render_member(arbitree_node *object, const im_conversation *conversation, const im_member *member,
                            bool super) {
  error_code err = arbitree_make_object(object);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "index", member->member_index);
  // A member without a user uid gets no such key. The text is built in a local buffer, so the tree
  // must copy it.
  if (err == ERROR_SUCCESS && member->has_user_uid) {
    char text[QZ_USER_UID_TEXT_SIZE];
    err = arbitree_add_string_to_object_copied(object, "user_uid", qz_user_uid_text(member->user_uid, text));
  }
  // The local user is never shown as typing. The flag is hidden twice, in the rendered name here
  // and in the "flags" value below, and the two have to agree.
  bool self = (member->flags & IM_MEMBER_FLAG_SELF) != 0;
  bool typing = !self && (member->flags & IM_MEMBER_FLAG_TYPING) != 0;
  if (err == ERROR_SUCCESS) err = qz_im_render_member_name(object, text_or_empty(member->name), typing);
  if (err == ERROR_SUCCESS) {
    im_avatar avatar = {member->avatar.type, member->avatar.colour, member->avatar.initials};
    // The bytes are copied in any case, but the avatar gets the uid only if the member really has
    // one.
    qz_user_uid uid;
    memcpy(uid.bytes, member->user_uid, sizeof uid.bytes);
    err = qz_avatar_render(object, &avatar, member->has_user_uid ? &uid : nullptr, nullptr);
  }
  uint32_t flags = self ? member->flags & ~IM_MEMBER_FLAG_TYPING : member->flags;
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "flags", flags);
  // The higher of the member's own read index and the translated cloud one is sent. With 12
  // stored, a cloud position that maps to 15 gives 15, and one that maps to 9 leaves 12. Without a
  // model, or if the transform fails, the stored value stands.
  uint32_t read_index = member->read_index, cloud_read = 0;
  if (conversation->messages &&
      im_messages_model_transform(conversation->messages, member->cloud_read_index, IM_TRANSFORM_CLOUD_TO_LOCAL,
                                  &cloud_read) == ERROR_SUCCESS &&
      cloud_read > read_index)
    read_index = cloud_read;
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "read_index", read_index);
  // Needs both a known presence and a super subscription; if either is missing, the presence is
  // left out without an error.
  if (err == ERROR_SUCCESS && member->has_presence && super) {
    err = member->avatar.type == AVATAR_ROOM
              ? qz_im_presence_render_room(object, member->presence)
              : qz_im_presence_render_user(object, member->presence, member->last_active_im, member->dnd_end_time);
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "change_seq", static_cast<int64_t>(member->change_seq));
  // Outside a duologue the key is missing altogether, which differs from the null written when the
  // cache has no contact.
  if (err == ERROR_SUCCESS && conversation->type == IM_CONVERSATION_TYPE_DUOLOGUE)
    err = render_numbers(object, conversation, member);
  // The same address may go out twice: as "email" for users only, and as "display_address" for
  // every member.
  if (err == ERROR_SUCCESS && member->avatar.type == AVATAR_USER) err = add_text(object, "email", member->address);
  if (err == ERROR_SUCCESS) err = add_text(object, "display_address", member->address);
  return err;
}

// Renders one message, whether from the model or made up for index 0. The model serves only to
// find the message a reply refers to, and render_metadata accepts null for it.
error_code im_render_message(arbitree_node *object, const im_messages_model *model, const im_message *m) {
  error_code err = arbitree_make_object(object);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "index", m->message_index);
  // A call is dated by when it started, not by the message's own timestamp.
  int64_t timestamp = m->type == IM_MESSAGE_CALL ? m->interstice_call_start_time : m->timestamp;
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "timestamp", timestamp);
  // An attachment in state 2 is presented as a dummy. Only this local value changes: the origin
  // check below tests m->type, so such a message still carries its origin.
  uint32_t type = m->type == IM_MESSAGE_ATTACHMENT && m->attachment_state == 2 ? IM_MESSAGE_DUMMY : m->type;
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "type", type);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "state", m->state);
  if (err == ERROR_SUCCESS) err = render_metadata(object, model, m);
  if (err == ERROR_SUCCESS && (m->type == IM_MESSAGE_STRING || m->type == IM_MESSAGE_ATTACHMENT))
    err = arbitree_add_integer_to_object(object, "origin", m->origin);
  // Added for every type, so readers find a payload object even where it stays empty.
  arbitree_node *payload = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(object, &payload, "payload");
  // A cancelled upload shows as a placeholder without its attachment.
  if (err == ERROR_SUCCESS && type != IM_MESSAGE_DUMMY) err = render_payload(payload, m);
  return err;
}

// Renders one party of a call, with number and display_number present in every case.
error_code im_render_message_interstice_contact(arbitree_node *object, const im_interstice_contact *party) {
  error_code err = arbitree_make_object(object);
  // Null and empty display numbers both fall back to the plain number: with number "100" and
  // display number "", both keys read "100".
  const char *display = party->display_number && party->display_number[0] ? party->display_number : party->number;
  if (err == ERROR_SUCCESS) err = add_text(object, "number", party->number);
  if (err == ERROR_SUCCESS) err = add_text(object, "display_number", display);
  // Name and label are left out when null, so a reader can tell an unknown name from an empty one.
  if (err == ERROR_SUCCESS && party->display_name) err = add_text(object, "display_name", party->display_name);
  if (err == ERROR_SUCCESS && party->label) err = add_text(object, "label", party->label);
  return err;
}
