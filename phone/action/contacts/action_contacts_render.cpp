// Contact records into the reply's JSON members.

#include <cstdio>
#include <cstring>

#include "base/qzc/os/qz_printf.h"
#include "phone/action/action.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/schema/im/im_action_send_attachment.h"

namespace {

// Compared with the avatar's entity_type in add_presence, so the kind of presence written hangs on
// the avatar record and not on the contact type.
constexpr uint32_t ENTITY_ROOM = 2;
constexpr uint32_t CONVERSATION_GROUP = 1;
constexpr uint32_t CONVERSATION_DUOLOGUE = 0;

// A null action counts as having no features, so such a caller gets the reduced form. The shifted
// one is 64 bits wide, which lets bit numbers up to 63 work.
bool has_feature(const action *a, int bit) { return a && (a->features & (1ull << bit)); }

// The uid's text is built in a buffer that ends with this function, so the tree must not be left
// holding a pointer to it.
error_code add_user_uid(arbitree_node *object, const uint8_t *uid) {
  char text[QZ_USER_UID_TEXT_SIZE];
  return arbitree_add_string_to_object_copied(object, "user_uid", qz_user_uid_text(uid, text));
}

// A wide text without bold bits as a JSON string member.
error_code add_text(arbitree_node *object, const char *tag, const qz_wchar *text) {
  // Names, titles and numbers pass through this buffer as well as labels, so any of them is cut
  // after CONTACT_LABEL_LEN - 1 characters.
  qz_wchar plain[CONTACT_LABEL_LEN];
  action_contacts_display_name(text, plain, CONTACT_LABEL_LEN);
  return arbitree_add_string_to_objectw(object, tag, plain);
}

// The display name split by its bold characters, with the parts' leading
// spaces skipped and trailing spaces trimmed.
error_code add_first_last(arbitree_node *object, const qz_wchar *name, uint32_t sort) {
  // The zero fill is what terminates both parts, since the loop stores characters without a
  // terminator. This holds for a name that ends within its field.
  qz_wchar bold[CONTACT_NAME_LEN] = {}, plain[CONTACT_NAME_LEN] = {};
  size_t nb = 0, np = 0;
  for (size_t i = 0; i < CONTACT_NAME_LEN && name[i]; i++) {
    qz_wchar c = name[i];
    bool is_bold = c & EVSIP_BOLD_BIT;
    c &= ~EVSIP_BOLD_BIT;
    qz_wchar *part = is_bold ? bold : plain;
    size_t &n = is_bold ? nb : np;
    // n is the length of the part this character belongs to, so a space is dropped only while its
    // own part is still empty. Inner spaces stay: plain "Anna ", bold "Smith" and plain " Lee"
    // give the plain part "Anna  Lee" with two spaces.
    if (c == ' ' && n == 0) continue;
    part[n++] = c;
  }
  while (nb && bold[nb - 1] == ' ') bold[--nb] = 0;
  while (np && plain[np - 1] == ' ') plain[--np] = 0;
  // The bold part is the one the list is sorted by. With "Smith" bold and "Anna" plain, sort 1
  // gives first_name "Smith", while 2, 3 and 4 give last_name "Smith". A name without bold
  // characters lands wholly in the plain part, and the other member is written as an empty string.
  bool first_bold = sort == CONTACTS_SORT_FIRST_LAST;
  error_code err = arbitree_add_string_to_objectw(object, "first_name", first_bold ? bold : plain);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectw(object, "last_name", first_bold ? plain : bold);
  return err;
}

// Adds the named member first and then lets the shared phone number renderer fill it, so a single
// number and an entry of the "numbers" array have the same shape.
error_code add_number(const action *a, arbitree_node *object, const char *tag, const action_contact *contact,
                      const action_contact_number *number) {
  arbitree_node *n = nullptr;
  error_code err = arbitree_add_object_to_object(object, &n, tag);
  return err == ERROR_SUCCESS ? action_contacts_render_phone_number(contact, number, has_feature(a, ACTION_FEATURE_FULL), n)
                              : err;
}

error_code add_presence(arbitree_node *object, const action_contact *contact) {
  // entity_type is read only when has_avatar is set; a contact without an avatar gets user
  // presence. The room form takes neither last_active nor dnd_end.
  if (contact->has_avatar && contact->avatar.entity_type == ENTITY_ROOM)
    return qz_im_presence_render_room(object, contact->presence);
  return qz_im_presence_render_user(object, contact->presence, static_cast<int64_t>(contact->last_active),
                                    static_cast<int64_t>(contact->dnd_end));
}

// A call need not have every party, so a null one counts as success and leaves its member out
// altogether.
error_code add_party(arbitree_node *payload, const char *tag, const im_interstice_contact *party) {
  if (!party) return ERROR_SUCCESS;
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_object(payload, &o, tag);
  return err == ERROR_SUCCESS ? action_contacts_render_message_interstice_contact(o, party) : err;
}

// Writes type, an origin for some types, and a payload whose members depend on the type. The
// payload object is created before the type is examined, so a type with nothing to say still
// yields "payload":{}.
error_code render_message(arbitree_node *object, const im_message *m) {
  error_code err = arbitree_add_integer_to_object(object, "type", m->type);
  if (err == ERROR_SUCCESS && (m->type == IM_MESSAGE_STRING || m->type == IM_MESSAGE_ATTACHMENT))
    err = arbitree_add_integer_to_object(object, "origin", m->origin);
  arbitree_node *payload = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(object, &payload, "payload");
  if (err != ERROR_SUCCESS) return err;
  // err is ERROR_SUCCESS from here on, so each case may start writing without testing it.
  switch (m->type) {
    case IM_MESSAGE_STRING:
      // A null string is written as "", so a string message has this member in every case. The
      // attachment case below differs: there a null string leaves the member out.
      return arbitree_add_string_to_object_copied(payload, "string", m->payload_string ? m->payload_string : "");
    case IM_MESSAGE_MEMBER_ADDED:
    case IM_MESSAGE_MEMBER_REMOVED:
      err = arbitree_add_integer_to_object(payload, "object_index", m->interstice_object_index);
      return err == ERROR_SUCCESS ? arbitree_add_integer_to_object(payload, "subject_index", m->interstice_subject_index)
                                  : err;
    case IM_MESSAGE_CALL:
      err = arbitree_add_integer_to_object(payload, "subject_index", m->interstice_subject_index);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(payload, "outcome", m->interstice_call_outcome);
      if (err == ERROR_SUCCESS)
        err = arbitree_add_integer_to_object(payload, "redirect_reason", m->interstice_call_redirect_reason);
      if (err == ERROR_SUCCESS)
        err = arbitree_add_integer_to_object(payload, "media_status", m->interstice_call_media_status);
      // Duration and start time are written for outcome 4 alone. A call with outcome 3 and a
      // stored duration of 50 shows neither, whatever the fields hold.
      if (err == ERROR_SUCCESS && m->interstice_call_outcome == 4) {
        err = arbitree_add_integer_to_object(payload, "duration", m->interstice_call_duration);
        if (err == ERROR_SUCCESS)
          err = arbitree_add_integer_to_object(payload, "start_time", m->interstice_call_start_time);
      }
      // The parties come after the numeric members, and each is left out on its own when null.
      if (err == ERROR_SUCCESS) err = add_party(payload, "subject", m->interstice_subject);
      if (err == ERROR_SUCCESS) err = add_party(payload, "object", m->interstice_object);
      if (err == ERROR_SUCCESS) err = add_party(payload, "original_target", m->interstice_original_target);
      return err;
    case IM_MESSAGE_ATTACHMENT: {
      // The list names the file by its kind and name, so the metadata goes too.
      if (m->payload_string) err = arbitree_add_string_to_object_copied(payload, "string", m->payload_string);
      arbitree_node *meta = nullptr;
      if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(payload, &meta, "metadata");
      return err == ERROR_SUCCESS ? im_attachment_meta_to_json(&m->attachment_meta, meta) : err;
    }
    // These types end with the empty payload; without the cases they would fall to the default and
    // gain a subject_index.
    case 8:
    case IM_MESSAGE_DUOLOGUE_START:
    case 15:
      return ERROR_SUCCESS;
    default:
      // A type above 18 is not an error: 19 gives {"type":19,"payload":{}}, so one unfamiliar
      // message does not fail the whole contact. Types up to 18 that have no case of their own
      // carry the subject's index.
      if (m->type > 18) return ERROR_SUCCESS;
      return arbitree_add_integer_to_object(payload, "subject_index", m->interstice_subject_index);
  }
}

}  // namespace

// Copies at most count - 1 characters and then terminates, so a count of 4 leaves room for three.
// count must be at least 1, because the terminator is written even when the loop copies nothing.
void action_contacts_display_name(const qz_wchar *text, qz_wchar *out, size_t count) {
  size_t i = 0;
  for (; i + 1 < count && text[i]; i++) out[i] = text[i] & ~EVSIP_BOLD_BIT;
  out[i] = 0;
}

// The keys do not follow the order of the types (2841 gives 3, but 2839 gives 4), so the result
// cannot be computed from an offset. An unlisted key such as 2849 is no error and gives 0.
uint32_t action_contacts_number_type(uint32_t key) {
  switch (key) {
    case 2837: return 1;
    case 2847: return 2;
    case 2841: return 3;
    case 2839: return 4;
    case 2840: return 5;
    default: return 0;
  }
}

// Several bits may be set at once and the order of the tests decides between them: a word with
// both the DND and the in-call bit gives 3, not 2. The returned values are codes and not ranks, as
// 5 is tested before 6. Moving a line changes what users see.
int32_t action_contacts_favourite_presence(uint32_t presence) {
  if (presence & PRESENCE_DISCONNECTED) return 5;
  if (presence & PRESENCE_NOTIFIABLE) return 6;
  if (presence & PRESENCE_CALL_FORWARD) return 4;
  if (presence & PRESENCE_DND) return 3;
  if (presence & PRESENCE_INCALL) return 2;
  if (presence & PRESENCE_IDLE) return 1;
  return 0;
}

// Turns a bare node into an object and fills it, so callers pass a node that has just been added.
// The contact is read only in the full form; the reduced form needs the number alone.
error_code action_contacts_render_phone_number(const action_contact *contact, const action_contact_number *number,
                                               bool full, arbitree_node *object) {
  error_code err = arbitree_make_object(object);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "type", action_contacts_number_type(number->key));
  if (err == ERROR_SUCCESS) err = add_text(object, "number", number->number);
  // Leaves either on an error or with the finished reduced form of type and number.
  if (err != ERROR_SUCCESS || !full) return err;
  err = arbitree_add_integer_to_object(object, "contact_type", contact->type);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "evsip_type", number->key);
  if (err == ERROR_SUCCESS) err = add_text(object, "label", number->label);
  // An empty display number falls back to the dialled number, so a full client can show this
  // member without a check of its own.
  if (err == ERROR_SUCCESS)
    err = add_text(object, "display_number", number->display_number[0] ? number->display_number : number->number);
  if (err != ERROR_SUCCESS) return err;
  // A conversation member is identified by its conversation and its index there, and gets no
  // contact_id. The conversation id goes out as text because readers that hold JSON numbers as
  // doubles lose exactness above 2^53.
  if (contact->type == CONTACT_IM_MEMBER) {
    err = arbitree_add_string_to_objectf(object, "convid", "%llu",
                                         static_cast<unsigned long long>(contact->member_conversation_id));
    return err == ERROR_SUCCESS ? arbitree_add_integer_to_object(object, "member_index", contact->member_index) : err;
  }
  return arbitree_add_integer_to_object(object, "contact_id", contact->id);
}

// The number and display number are written even when null, as "", while the name and label are
// left out when null or empty. A reader can thus count on the first two and must test for the
// others.
error_code action_contacts_render_message_interstice_contact(arbitree_node *object,
                                                             const im_interstice_contact *party) {
  auto text = [](const char *t) { return t ? t : ""; };
  error_code err = arbitree_make_object(object);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(object, "subject_number", text(party->number));
  if (err == ERROR_SUCCESS)
    err = arbitree_add_string_to_object_copied(object, "subject_display_number", text(party->display_number));
  // text() turns null into "" before the first character is read, so the plain pointer passed on
  // below is known not to be null.
  if (err == ERROR_SUCCESS && text(party->display_name)[0])
    err = arbitree_add_string_to_object_copied(object, "subject_display_name", party->display_name);
  if (err == ERROR_SUCCESS && text(party->label)[0])
    err = arbitree_add_string_to_object_copied(object, "subject_label", party->label);
  return err;
}

// Makes its own object from the bare node, then writes the member list and, if there is one, the
// message. With a member_count of 0 the members pointer is not read and may be null.
error_code action_contacts_render_message_preview(arbitree_node *object, const im_message_preview *preview) {
  error_code err = arbitree_make_object(object);
  arbitree_node *members = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(object, &members, "member_list");
  // err is part of the condition, so the first failure ends the loop and its code is what the
  // function returns.
  for (uint32_t i = 0; err == ERROR_SUCCESS && i < preview->member_count; i++) {
    const im_member *m = preview->members[i];
    arbitree_node *o = nullptr;
    err = arbitree_add_object_to_array(members, &o);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "index", m->member_index);
    bool named = m->name && m->name[0];
    if (err == ERROR_SUCCESS && named) err = qz_im_render_member_name(o, m->name, false);
    // Flag 8 marks a member without a name: such an entry is just its index and "flags":8, whereas
    // a named one has its name members and flags 0.
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "flags", named ? 0 : 8);
  }
  // A preview without a message is still a success and ends after its member list.
  if (err != ERROR_SUCCESS || !preview->message) return err;
  arbitree_node *message = nullptr;
  err = arbitree_add_object_to_object(object, &message, "message");
  return err == ERROR_SUCCESS ? render_message(message, preview->message) : err;
}

// Adds members to a node that must already be an object, unlike the preview renderer, which makes
// its own. Each step runs only if the one before succeeded, so after a failure the object holds
// the members written so far.
error_code action_contacts_render_conversation(arbitree_node *object, const action_contact *contact,
                                               uint32_t field_mask) {
  // Exact to 2^64-1: a signed integer would turn the top half negative.
  arbitree_node *id = nullptr;
  error_code err = arbitree_add_to_object(object, &id, "id");
  if (err == ERROR_SUCCESS) err = arbitree_make_unsigned(id, contact->conversation_id);
  // The same id again as text, for readers whose numbers cannot hold 64 bits exactly.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_string_to_objectf(object, "conversation_id", "%llu",
                                         static_cast<unsigned long long>(contact->conversation_id));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "type", contact->conversation_type);
  if (err == ERROR_SUCCESS) err = add_text(object, "title", contact->name);
  const char *description = contact->description ? contact->description : "";
  // Bit value 2 wins over 1: a mask of 3 writes the description without untruncated_desc_len, a
  // mask of 1 writes both, and a mask with neither bit writes no description. A null description
  // is sent as "" when one was asked for.
  if (err == ERROR_SUCCESS && (field_mask & 2)) {
    err = arbitree_add_string_to_object_copied(object, "description", description);
  } else if (err == ERROR_SUCCESS && (field_mask & 1)) {
    err = arbitree_add_string_to_object_copied(object, "description", description);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "untruncated_desc_len", contact->description_length);
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "unread_messages", contact->unread);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "last_activity", static_cast<int64_t>(contact->last_activity));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "member_flags", contact->member_flags);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "flags", contact->conversation_flags);
  // Needs both the caller's bit 18 (0x40000) and a group; a duologue gets no count even when
  // asked.
  if (err == ERROR_SUCCESS && (field_mask & (1u << 18)) && contact->conversation_type == CONVERSATION_GROUP)
    err = arbitree_add_integer_to_object(object, "active_member_count", contact->active_members);
  // A group without a last message has no preview: an empty one would read
  // as a message of the user's own with no text.
  arbitree_node *preview = nullptr;
  bool previewed = contact->preview || contact->conversation_type == CONVERSATION_DUOLOGUE;
  // Added as a bare node because the preview renderer turns it into an object itself.
  if (err == ERROR_SUCCESS && previewed) err = arbitree_add_to_object(object, &preview, "message_preview");
  if (err == ERROR_SUCCESS && previewed) {
    if (contact->preview) {
      err = action_contacts_render_message_preview(preview, contact->preview);
    } else {
      // A duologue that has no messages yet still shows its start.
      im_message start = {};
      // Everything but the type stays zero, which gives an empty member list and a message of
      // {"type":13,"payload":{}}. Both structures are local and need to last only for the call
      // below.
      start.type = IM_MESSAGE_DUOLOGUE_START;
      im_message_preview empty = {};
      empty.message = &start;
      err = action_contacts_render_message_preview(preview, &empty);
    }
  }
  if (err == ERROR_SUCCESS && contact->has_presence) err = add_presence(object, contact);
  if (err == ERROR_SUCCESS && contact->has_user_uid)
    err = add_user_uid(object, contact->user_uid);
  // Read once so that the three typing members agree with each other. While disconnected they
  // report nobody typing, whatever count the record still holds.
  bool connected = controller_evsip_is_connected();
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "typing", connected && contact->typing_count);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "typing_count", connected ? contact->typing_count : 0);
  // The name is given only for exactly one typist; with two or more the reader has just the count.
  if (err == ERROR_SUCCESS && connected && contact->typing_count == 1)
    err = qz_im_render_member_name(object, contact->typing_name, true);
  return err;
}

// Writes the members shared by all types, then those of the contact's own type, then email and
// presence. object must already be an object. On an error it keeps what was written, so the caller
// decides whether to use it.
error_code action_contacts_render_contact(const action *a, arbitree_node *object, const action_contact *contact,
                                          uint32_t sort, uint32_t field_mask) {
  bool full = has_feature(a, ACTION_FEATURE_FULL);
  error_code err = arbitree_add_integer_to_object(object, "result_type", contact->type);
  if (err == ERROR_SUCCESS && full) {
    if (contact->has_user_uid)
      err = add_user_uid(object, contact->user_uid);
    if (err == ERROR_SUCCESS && contact->has_duologue)
      err = arbitree_add_string_to_objectf(object, "duologue_id", "%llu",
                                           static_cast<unsigned long long>(contact->duologue_id));
    if (err == ERROR_SUCCESS && contact->has_avatar) err = action_contacts_render_avatar(object, contact);
  }
  if (err != ERROR_SUCCESS) return err;
  switch (contact->type) {
    case CONTACT_GLOBAL:
    case CONTACT_PERSONAL: {
      err = arbitree_add_integer_to_object(object, "id", contact->type_id);
      if (err == ERROR_SUCCESS) err = add_text(object, "display_name", contact->name);
      if (err == ERROR_SUCCESS) err = add_first_last(object, contact->name, sort);
      arbitree_node *numbers = nullptr;
      if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(object, &numbers, "numbers");
      // Unused slots are skipped rather than ending the loop, so used slots 0 and 2 become two
      // adjacent entries. After an error the remaining rounds do nothing, which keeps the first
      // error code.
      for (const auto &n : contact->numbers) {
        if (err != ERROR_SUCCESS || !n.used) continue;
        arbitree_node *o = nullptr;
        err = arbitree_add_to_array(numbers, &o);
        if (err == ERROR_SUCCESS) err = action_contacts_render_phone_number(contact, &n, full, o);
      }
      break;
    }
    case CONTACT_RECENT:
      err = arbitree_add_integer_to_object(object, "id", contact->type_id);
      if (err == ERROR_SUCCESS) err = add_text(object, "display_name", contact->name);
      // The single number is taken from slot 0 without a look at its used flag, so the record must
      // keep it there.
      if (err == ERROR_SUCCESS) err = add_number(a, object, "number", contact, &contact->numbers[0]);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "count", contact->call_count);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "time", contact->call_time);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "outcome", contact->call_outcome);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "duration", contact->call_duration);
      if (err == ERROR_SUCCESS && full) err = arbitree_add_integer_to_object(object, "media_status", contact->media_status);
      break;
    // For this type call_duration holds the presence word and no duration. It is reduced to one
    // code for everyone, so 0x8 gives 2, and the word itself is added for callers with the raw
    // feature.
    case CONTACT_FAVOURITE:
      err = arbitree_add_integer_to_object(object, "id", contact->type_id);
      if (err == ERROR_SUCCESS) err = add_text(object, "display_name", contact->name);
      if (err == ERROR_SUCCESS)
        err = arbitree_add_integer_to_object(object, "presence", action_contacts_favourite_presence(contact->call_duration));
      if (err == ERROR_SUCCESS && has_feature(a, ACTION_FEATURE_RAW))
        err = arbitree_add_integer_to_object(object, "evsip_presence", contact->call_duration);
      if (err == ERROR_SUCCESS) err = add_number(a, object, "number", contact, &contact->numbers[0]);
      break;
    case CONTACT_RECENT_EMAIL:
      err = arbitree_add_integer_to_object(object, "id", contact->type_id);
      // This type keeps its address as the text of number slot 0, not in contact->email.
      if (err == ERROR_SUCCESS) err = add_text(object, "email", contact->numbers[0].number);
      break;
    case CONTACT_IM_CONVERSATION:
      err = action_contacts_render_conversation(object, contact, field_mask);
      break;
    case CONTACT_DIALSTRING:
      err = add_number(a, object, "number", contact, &contact->numbers[0]);
      // An empty name leaves the member out here, while the types above write it even when empty.
      if (err == ERROR_SUCCESS && contact->name[0]) err = add_text(object, "display_name", contact->name);
      break;
    default:
      // result_type has already been written by now, so the object is not empty when this error is
      // returned.
      return ERROR_INVALID_ARGUMENT;
  }
  // The recent email type has written "email" above from its number slot; without the exclusion
  // the object could hold that member twice.
  if (err == ERROR_SUCCESS && contact->type != CONTACT_RECENT_EMAIL && contact->email)
    err = arbitree_add_string_to_object_copied(object, "email", contact->email);
  // Conversations are not in this list because their renderer has already added its own presence.
  bool person = contact->type == CONTACT_GLOBAL || contact->type == CONTACT_PERSONAL || contact->type == CONTACT_RECENT;
  if (err == ERROR_SUCCESS && person && full && contact->has_presence) {
    err = add_presence(object, contact);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_boolean_to_object(object, "im_capable", (contact->presence & PRESENCE_IM_AVAILABLE) != 0);
  }
  return err;
}

// Picks what the avatar points at: the user uid if there is one, else the conversation's own id,
// else the duologue id, else nothing.
error_code action_contacts_render_avatar(arbitree_node *object, const action_contact *contact) {
  im_avatar avatar = {contact->avatar.entity_type, contact->avatar.colour, contact->avatar.initials};
  qz_user_uid uid;
  // Copied even when has_user_uid is not set; the result is handed on only if it is.
  memcpy(uid.bytes, contact->user_uid, sizeof uid.bytes);
  // The largest 64-bit number has 20 digits, so 24 characters hold any id and its terminator.
  char target[24] = "";
  if (!contact->has_user_uid) {
    uint64_t id = contact->type == CONTACT_IM_CONVERSATION ? contact->conversation_id
                  : contact->has_duologue                 ? contact->duologue_id
                                                           : 0;
    // Tests again whether an id exists instead of comparing it with 0, so a conversation whose id
    // is 0 is still written as "0" and only a contact without an id leaves target empty.
    if (contact->type == CONTACT_IM_CONVERSATION || contact->has_duologue)
      snprintf(target, sizeof target, "%llu", static_cast<unsigned long long>(id));
  }
  // At most one of the two targets is non-null, and both are null for a contact with neither uid
  // nor id.
  return qz_avatar_render(object, &avatar, contact->has_user_uid ? &uid : nullptr, target[0] ? target : nullptr);
}
