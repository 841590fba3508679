// The service's contact answers, routed to the context registered for their
// request id (or, for unasked pushes, for their contact type) and decoded
// into the records that context supplies.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/evsip_field.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/im/im_avatar.h"

namespace {

// Message keys and the keys of items inside messages share one number space.
// state_update_push_contacts tests the message keys, and the item callbacks switch on the others.
// A contact item is offered to contact_fields first, then conversation_item, then person_item, so
// a key added to two of them is handled by the earlier one alone.
enum : uint32_t {
  KEY_REMOVE_CONTACT = 1796,
  KEY_VIEW_INVALIDATE = 2570,
  KEY_IM_MEMBER = 2814,
  KEY_IM_CONVERSATION = 2815,
  KEY_GLOBAL = 2816,
  KEY_PERSONAL = 2817,
  KEY_RECENT = 2818,
  KEY_FAVOURITE = 2819,
  KEY_INDEX = 2821,
  KEY_RESULT = 2822,
  KEY_FOLDER = 2823,
  KEY_ID = 2824,
  KEY_DISPLAY_NAME = 2825,
  KEY_MISC = 2826,
  KEY_EMAIL = 2827,
  KEY_HASPHOTO = 2828,
  KEY_CALL_OUTCOME = 2831,
  KEY_CALL_DURATION = 2832,
  KEY_PRESENCE = 2833,
  KEY_CALL_TIME = 2834,
  KEY_COMPANY = 2835,
  KEY_NAME = 2836,
  // FIRST and LAST bound an inclusive range of five keys, 2837 to 2841, so the three between them
  // have no names here. KEY_NUMBER_6 and KEY_NUMBER_7 lie outside the range and are tested
  // separately in person_item.
  KEY_NUMBER_FIRST = 2837,
  KEY_NUMBER_LAST = 2841,
  KEY_PHONE_NUMBER = 2842,
  KEY_PHONE_LABEL = 2843,
  KEY_PHONE_IS_FAVOURITE = 2844,
  KEY_CALL_COUNT = 2845,
  KEY_NUMBER_6 = 2846,
  KEY_NUMBER_7 = 2847,
  KEY_RECENT_EMAIL = 2849,
  KEY_MATCH_MASK = 2850,
  KEY_USER_UID = 2852,
  KEY_DUOLOGUE_ID = 2853,
  KEY_DIALSTRING = 2854,
  KEY_PHONE_DISPLAY_NUMBER = 2857,
  KEY_MEDIA_STATUS = 2859,
  KEY_LAST_ACTIVE = 2862,
  KEY_ICON = 2864,
  KEY_LIST_INFO = 2944,
  KEY_LIST_TYPE = 2945,
  KEY_RIBBON = 2946,
  KEY_TOTAL = 2947,
  KEY_VIEW_SEQUENCE = 2948,
  KEY_UNREAD = 2949,
  KEY_LIST_END = 2950,
  KEY_CONVERSATION_ID = 5121,
  KEY_CONVERSATION_TYPE = 5122,
  KEY_TITLE = 5123,
  KEY_DESCRIPTION = 5124,
  KEY_UNREAD_MESSAGES = 5126,
  KEY_LAST_ACTIVITY = 5127,
  KEY_CONVERSATION_FLAGS = 5129,
  KEY_DESCRIPTION_TRUNC = 5137,
  KEY_TYPING_NAME = 5139,
  KEY_ACTIVE_MEMBERS = 5140,
  KEY_TYPING_COUNT = 5141,
  KEY_MEMBER_FLAGS = 5158,
  KEY_IM_PRESENCE = 5161,
  KEY_DND_END = 5163,
  KEY_PREVIEW = 5167,
  KEY_PREVIEW_MESSAGE = 5168,
  KEY_PREVIEW_MEMBERS = 5200,
  KEY_USER_UID_2 = 5296,
};

// Holds two sorts of context: those with type 0 are found by request id, those with a nonzero type
// are found by that type. The list owns the nodes from create_handler until free_handler.
dlist request_contexts;
// One registered listener for the invalidation of a view, looked up by its sequence number.
// Registration refuses a second node for the same number, so the first match is the sole match.
struct invalidate_callback {
  dlist_node link;
  uint32_t view_sequence;
  void *user_data;
  contacts_invalidate_fn function;
};
dlist invalidate_callbacks;
// Encoding of the message being parsed, true for UTF-8 and false for UTF-32.
// state_update_push_contacts sets it before any parsing, and the text readers consult it instead
// of taking a parameter.
bool evsip_utf8;

// Skips contexts with a nonzero type even if their stored request id is equal, because those are
// reached through find_by_type.
contacts_request_context *find_by_request(uint32_t request_id) {
  for (auto *c = static_cast<contacts_request_context *>(dlist_head(&request_contexts)); c;
       c = static_cast<contacts_request_context *>(dlist_next_i(c))) {
    if (c->type == 0 && c->request_id == request_id) return c;
  }
  return nullptr;
}

contacts_request_context *find_by_type(uint32_t type) {
  for (auto *c = static_cast<contacts_request_context *>(dlist_head(&request_contexts)); c;
       c = static_cast<contacts_request_context *>(dlist_next_i(c))) {
    if (c->type == type) return c;
  }
  return nullptr;
}

// Forgets the record, the number marker and the list summary of the previous message. The pointers
// are dropped and not freed: the record came from the context's own callbacks and the summary
// lives on push_list_info's stack.
void reset_parse_state(contacts_request_context *c) {
  c->contact = nullptr;
  c->numbers_seen = false;
  c->list_info = nullptr;
}

// Accepts an item of exactly four bytes. On any other size it returns false with both the cursor
// and *out untouched, so callers can keep the old field value.
bool read_u32(bytebuf *v, uint32_t *out) {
  if (bytebuf_size_remaining(v) != 4) return false;
  *out = bytebuf_read_4(v);
  return true;
}

bool read_u64(bytebuf *v, uint64_t *out) {
  if (bytebuf_size_remaining(v) != 8) return false;
  *out = bytebuf_read_8(v);
  return true;
}

// The item's text in the message's encoding, into capacity wide characters.
void read_text(uint32_t key, bytebuf *v, qz_wchar *out, size_t capacity) {
  // Callers skip the rest of the item themselves afterwards, so they need not care how much of it
  // the conversion used.
  parse_string(key, out, capacity, v->cur, static_cast<uint32_t>(bytebuf_size_remaining(v)), evsip_utf8);
}

// The whole item as an owned UTF-8 string (UTF-32 items are converted).
error_code read_owned_text(bytebuf *v, char **out) {
  // On success *out owns the new string and the old one is freed, so *out must be null or come
  // from small_alloc. On failure the old string stays in place.
  size_t length = bytebuf_size_remaining(v);
  char *text = nullptr;
  if (evsip_utf8) {
    text = static_cast<char *>(small_alloc(length + 1));
    if (!text) return ERROR_OUT_OF_MEMORY;
    bytebuf_read_blob(v, text, length);
    text[length] = 0;
  } else {
    // Counts whole four-byte characters: an item of 10 bytes gives 2 characters, and the 2 spare
    // bytes are left for the caller to skip.
    size_t count = length / 4;
    auto *wide = static_cast<qz_wchar *>(small_alloc((count + 1) * sizeof(qz_wchar)));
    if (!wide) return ERROR_OUT_OF_MEMORY;
    // The top bit of each unit is cleared before conversion, so 0x80000041 is read as 0x41.
    for (size_t i = 0; i < count; i++) wide[i] = bytebuf_read_4(v) & ~0x80000000u;
    wide[count] = 0;
    // UTF-8 needs at most four bytes for a code point, hence count * 4 plus the terminator: 3
    // characters get 13 bytes.
    text = static_cast<char *>(small_alloc(count * 4 + 1));
    // A failed allocation also gives -1, which lets the wide buffer be freed once for both
    // outcomes before text is tested. A negative result with a valid buffer becomes an empty
    // string.
    long n = text ? qz_wcstombs(text, wide, count * 4 + 1) : -1;
    small_free(wide);
    if (!text) return ERROR_OUT_OF_MEMORY;
    text[n < 0 ? 0 : n] = 0;
  }
  small_free(*out);
  *out = text;
  return ERROR_SUCCESS;
}

// These types keep a list of numbers, while those of has_one_number keep just slot 0.
// CONTACT_IM_CONVERSATION is in neither group, so parse_number ignores number items for it.
bool has_five_numbers(uint32_t type) {
  return type == CONTACT_GLOBAL || type == CONTACT_PERSONAL || type == CONTACT_IM_MEMBER;
}

bool has_one_number(uint32_t type) {
  return type == CONTACT_RECENT || type == CONTACT_FAVOURITE || type == CONTACT_RECENT_EMAIL ||
         type == CONTACT_DIALSTRING;
}

// Carries the slot chosen by parse_number through the parser's void pointer to number_item.
struct number_walk {
  action_contact_number *slot;
};

error_code number_item(void *user, uint32_t key, bytebuf *v) {
  action_contact_number *slot = static_cast<number_walk *>(user)->slot;
  uint32_t flag = 0;
  switch (key) {
    case KEY_PHONE_NUMBER:
      read_text(key, v, slot->number, CONTACT_NAME_LEN);
      break;
    case KEY_PHONE_LABEL:
      read_text(key, v, slot->label, CONTACT_LABEL_LEN);
      break;
    case KEY_PHONE_IS_FAVOURITE:
      // The slot was cleared beforehand, so a flag of the wrong size leaves the number a
      // non-favourite.
      if (read_u32(v, &flag)) slot->is_favourite = flag != 0;
      break;
    case KEY_PHONE_DISPLAY_NUMBER:
      read_text(key, v, slot->display_number, CONTACT_NAME_LEN);
      break;
    default:
      break;
  }
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return ERROR_SUCCESS;
}

error_code parse_number(contacts_request_context *c, uint32_t key, bytebuf *v) {
  action_contact *contact = c->contact;
  uint32_t type = c->parse_type;
  if (!has_five_numbers(type) && !has_one_number(type)) return ERROR_SUCCESS;
  // The first number item of a message clears the whole list, so the numbers sent replace the old
  // ones together. A message without number items leaves the stored numbers as they are.
  if (!c->numbers_seen) {
    c->numbers_seen = true;
    if (has_five_numbers(type)) memset(contact->numbers, 0, sizeof contact->numbers);
  }
  action_contact_number *slot = nullptr;
  if (has_one_number(type)) {
    // Each further number item overwrites slot 0, so the last one in the message wins.
    slot = &contact->numbers[0];
  } else {
    // Slots fill in order of arrival, not by key: 2839 followed by 2837 puts 2839 in slot 0 and
    // 2837 in slot 1. The key stored in the slot is what tells them apart later.
    for (auto &n : contact->numbers) {
      if (!n.used) {
        slot = &n;
        break;
      }
    }
    if (!slot) return ERROR_SUCCESS;  // a sixth number
  }
  *slot = {};
  slot->key = key;
  slot->used = true;
  number_walk w{slot};
  return bytebuf_parse_evsip(v, &w, number_item);
}

error_code parse_preview(action_contact *contact, bytebuf *v) {
  // The new preview is built apart from the record and swapped in only after the whole item has
  // parsed, so a failure leaves the contact's old preview intact.
  auto *preview = static_cast<im_message_preview *>(small_alloc(sizeof(im_message_preview)));
  auto *message = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  if (!preview || !message) {
    small_free(preview);
    small_free(message);
    return ERROR_OUT_OF_MEMORY;
  }
  *preview = {};
  *message = {};
  // Until this point the two blocks are freed separately. Once linked, they are released through
  // action_contacts_free_message_preview.
  preview->message = message;
  error_code err = bytebuf_parse_evsip(v, preview, [](void *user, uint32_t key, bytebuf *item) -> error_code {
    auto *p = static_cast<im_message_preview *>(user);
    error_code e = ERROR_SUCCESS;
    if (key == KEY_PREVIEW_MESSAGE) e = im_evsip_common_parse_message(item, p->message);
    else if (key == KEY_PREVIEW_MEMBERS) e = im_evsip_common_parse_member_list(item, p);
    bytebuf_skip(item, bytebuf_size_remaining(item));
    return e;
  });
  if (err != ERROR_SUCCESS) {
    action_contacts_free_message_preview(preview);
    return err;
  }
  action_contacts_free_message_preview(contact->preview);
  contact->preview = preview;
  return ERROR_SUCCESS;
}

// Items that only store their number in the record; a value of another
// size is dropped.
const evsip_field contact_fields[] = {
    evsip_field_of<&action_contact::call_outcome>(KEY_CALL_OUTCOME),
    evsip_field_of<&action_contact::call_duration>(KEY_CALL_DURATION),
    evsip_field_of<&action_contact::call_time>(KEY_CALL_TIME),
    evsip_field_of<&action_contact::call_count>(KEY_CALL_COUNT),
    evsip_field_of<&action_contact::match_mask>(KEY_MATCH_MASK),
    evsip_field_of<&action_contact::media_status>(KEY_MEDIA_STATUS),
    evsip_field_of<&action_contact::media_status>(KEY_ICON),
    evsip_field_of<&action_contact::last_active>(KEY_LAST_ACTIVE),
    evsip_field_of<&action_contact::conversation_type>(KEY_CONVERSATION_TYPE),
    evsip_field_of<&action_contact::unread>(KEY_UNREAD_MESSAGES),
    evsip_field_of<&action_contact::last_activity>(KEY_LAST_ACTIVITY),
    evsip_field_of<&action_contact::conversation_flags>(KEY_CONVERSATION_FLAGS),
    evsip_field_of<&action_contact::active_members>(KEY_ACTIVE_MEMBERS),
    evsip_field_of<&action_contact::typing_count>(KEY_TYPING_COUNT),
    evsip_field_of<&action_contact::member_flags>(KEY_MEMBER_FLAGS),
    evsip_field_of<&action_contact::dnd_end>(KEY_DND_END),
};

// The item by its row of contact_fields; false when no row has its key.
bool plain_contact_item(action_contact *contact, uint32_t key, bytebuf *v) {
  // Returns true for a known key even if its value had the wrong size, so the item is not offered
  // to the later handlers. KEY_MEDIA_STATUS and KEY_ICON share the field media_status, and the
  // later of the two in a message wins.
  for (const evsip_field &row : contact_fields) {
    if (row.key != key) continue;
    uint32_t u;
    uint64_t q;
    void *field = row.address(contact);
    if (row.kind == EVSIP_FIELD_U32 && read_u32(v, &u)) *static_cast<uint32_t *>(field) = u;
    else if (row.kind == EVSIP_FIELD_U64 && read_u64(v, &q)) *static_cast<uint64_t *>(field) = q;
    return true;
  }
  return false;
}

// A conversation's description: UTF-8 whatever the message's encoding.
error_code read_description(bytebuf *v, action_contact *contact) {
  // read_owned_text takes its encoding from the shared flag, so the flag is switched for this one
  // call. It is restored on failure too, as later items still depend on the message's real
  // encoding.
  bool was = evsip_utf8;
  evsip_utf8 = true;
  error_code err = read_owned_text(v, &contact->description);
  evsip_utf8 = was;
  return err;
}

// An item that only conversations carry; false when the key is another's.
bool conversation_item(contacts_request_context *c, action_contact *contact, uint32_t key, bytebuf *v,
                       error_code *err) {
  uint32_t u = 0;
  uint64_t q = 0;
  switch (key) {
    case KEY_CONVERSATION_ID:
      if (!read_u64(v, &q)) break;
      contact->conversation_id = q;
      // A favourite can stand for a person or a conversation; the presence of a conversation id is
      // what marks it as the latter.
      if (c->parse_type == CONTACT_FAVOURITE) contact->is_conversation = true;
      break;
    case KEY_TITLE:
      read_text(key, v, contact->name, CONTACT_NAME_LEN);
      break;
    case KEY_DESCRIPTION:
      *err = read_description(v, contact);
      break;
    case KEY_DESCRIPTION_TRUNC: {
      if (bytebuf_size_remaining(v) < 4) {
        *err = ERROR_SYNTAX;
        break;
      }
      // The item starts with the full length, followed by the text that was sent. A length of 500
      // followed by 100 bytes of text stores those 100 bytes in description and 500 in
      // description_length.
      uint32_t full = bytebuf_read_4(v);
      // A nonzero length with no text after it fails the whole message, whereas a zero length
      // alone is accepted as an empty description.
      if (full != 0 && bytebuf_size_remaining(v) == 0) {
        *err = ERROR_OUT_OF_MEMORY;
        break;
      }
      *err = read_description(v, contact);
      if (*err == ERROR_SUCCESS) contact->description_length = full;
      break;
    }
    case KEY_TYPING_NAME: {
      size_t n = bytebuf_size_remaining(v);
      // Leaves room for the terminator by cutting longer names. The bytes are copied as they come,
      // without the conversion that read_text does.
      if (n >= CONTACT_TYPING_NAME_SIZE) n = CONTACT_TYPING_NAME_SIZE - 1;
      bytebuf_read_blob(v, contact->typing_name, n);
      contact->typing_name[n] = 0;
      // A name implies one person typing. A KEY_TYPING_COUNT item later in the same message
      // replaces this value.
      contact->typing_count = 1;
      break;
    }
    case KEY_IM_PRESENCE:
      if (!read_u32(v, &u)) break;
      contact->presence = u;
      contact->has_presence = true;
      // The end time is kept only while bit 1 of the presence is set: a value of 2 or 3 keeps
      // dnd_end, while 1 or 4 clears it.
      if (!(u & 2)) contact->dnd_end = 0;
      break;
    case KEY_PREVIEW:
      *err = parse_preview(contact, v);
      break;
    default:
      return false;
  }
  return true;
}

// Any other item of a person or an entry: its identity, names, photo,
// presence, avatar and numbers.
error_code person_item(contacts_request_context *c, action_contact *contact, uint32_t key, bytebuf *v) {
  uint32_t u = 0;
  uint64_t q = 0;
  switch (key) {
    case KEY_INDEX:
      // An index is assigned once. A record that already has one keeps it, so an item that merely
      // served to find the record changes nothing here. set_index, when supplied, takes over the
      // assignment.
      if (read_u32(v, &u) && contact->index == CONTACT_NO_INDEX) {
        if (c->set_index)
          c->set_index(contact, u, c);
        else
          contact->index = u;
      }
      break;
    case KEY_ID:
      if (!read_u32(v, &u)) break;
      contact->id = u;
      // For conversations and dial strings the id goes into id alone and type_id stays as it was.
      if (c->parse_type != CONTACT_IM_CONVERSATION && c->parse_type != CONTACT_DIALSTRING) contact->type_id = u;
      break;
    case KEY_DISPLAY_NAME:
      read_text(key, v, contact->name, CONTACT_NAME_LEN);
      break;
    case KEY_MISC:
      QZ_DEBUG(DEBUG_ACTION, "Misc Info dropped (%u bytes).", static_cast<unsigned>(bytebuf_size_remaining(v)));
      break;
    case KEY_EMAIL: {
      error_code err = read_owned_text(v, &contact->email);
      if (err != ERROR_SUCCESS) return err;
      QZ_DEBUG(DEBUG_ACTION, "Email: %s.", contact->email);
      break;
    }
    case KEY_HASPHOTO:
      // The value 3 alone counts as having a photo; 1 or 2 clears the flag, and an item of another
      // size leaves it alone.
      if (read_u32(v, &u)) contact->has_photo = u == 3;
      break;
    case KEY_PRESENCE:
      if (!read_u32(v, &u)) break;
      contact->presence = u;
      contact->has_presence = true;
      // For favourites the presence is mirrored in call_duration, so a change to either use of
      // that field affects the other.
      if (c->parse_type == CONTACT_FAVOURITE) contact->call_duration = u;
      break;
    case KEY_USER_UID:
    case KEY_USER_UID_2:
      if (bytebuf_size_remaining(v) != CONTACT_UID_SIZE) break;
      bytebuf_read_blob(v, contact->user_uid, CONTACT_UID_SIZE);
      contact->has_user_uid = true;
      break;
    case KEY_DUOLOGUE_ID:
      if (!read_u64(v, &q)) break;
      contact->duologue_id = q;
      contact->has_duologue = true;
      break;
    case CONTACT_AVATAR_INITIALS:
    case CONTACT_AVATAR_COLOUR:
    case CONTACT_ENTITY_TYPE:
    case CONTACT_AVATAR_PORTS:
    case CONTACT_AVATAR_TYPE:
    case CONTACT_AVATAR_SEQ: {
      // The initials and the ports may have any length and go straight to controller_parse_avatar.
      // The other four avatar keys are dropped unless they are exactly four bytes, without failing
      // the message.
      if (key != CONTACT_AVATAR_INITIALS && key != CONTACT_AVATAR_PORTS && bytebuf_size_remaining(v) != 4) break;
      error_code err = controller_parse_avatar(&contact->avatar, key, v);
      if (err != ERROR_SUCCESS) return err;
      contact->has_avatar = true;
      break;
    }
    case KEY_VIEW_SEQUENCE:
      if (!read_u32(v, &u)) break;
      QZ_WARN(DEBUG_ACTION, "contact view_sequence = %u.", u);
      // Reached when the record is already known. contact_item handles the same key itself when it
      // comes before any record.
      if (c->push_view_sequence) c->push_view_sequence(u, c);
      break;
    default:
      if ((key >= KEY_NUMBER_FIRST && key <= KEY_NUMBER_LAST) || key == KEY_NUMBER_6 || key == KEY_NUMBER_7)
        return parse_number(c, key, v);
      break;
  }
  return ERROR_SUCCESS;
}

// One item of a contact container into the context's current record.
error_code contact_item(void *user, uint32_t key, bytebuf *v) {
  auto *c = static_cast<contacts_request_context *>(user);
  uint32_t u = 0;
  // Looking up the record consumes the value, so its start is remembered and the cursor is put
  // back before the item is applied.
  uint8_t *value = v->cur;
  // The record is chosen lazily by the first item that can name it, and later items of the message
  // go to the same record. Senders therefore decide by item order whether the index or the id does
  // the lookup.
  if (!c->contact) {
    if (key == KEY_INDEX && read_u32(v, &u)) {
      c->contact = c->get_contact_by_index(u, c->parse_type, c);
    } else if (key == KEY_ID && read_u32(v, &u)) {
      c->contact = c->get_contact_by_id(u, c->parse_type, c);
    } else if (key == KEY_VIEW_SEQUENCE && read_u32(v, &u)) {
      QZ_WARN(DEBUG_ACTION, "contact view_sequence = %u.", u);
      if (c->push_view_sequence) c->push_view_sequence(u, c);
      // A view sequence concerns the list and not one person, so it is passed on without asking
      // the context for a record.
      return ERROR_SUCCESS;
    } else if (key != KEY_INDEX && key != KEY_ID && key != KEY_VIEW_SEQUENCE) {
      // A message that opens with some other key names no contact yet, so the context is asked for
      // id 0. A KEY_ID item that follows fills in the id through person_item.
      c->contact = c->get_contact_by_id(0, c->parse_type, c);
    }
    // Dropping the item counts as success so that parsing goes on. As contact is still null, the
    // next item tries the lookup again: an index the context refuses may be followed by an id it
    // accepts.
    if (!c->contact) {
      // The service can name a contact the consumer does not want: the
      // item is dropped rather than trusted.
      if (key != KEY_ID && key != KEY_INDEX && key != KEY_VIEW_SEQUENCE)
        QZ_WARN(DEBUG_ACTION, "No contact record for key %u; item dropped.", key);
      bytebuf_skip(v, bytebuf_size_remaining(v));
      return ERROR_SUCCESS;
    }
  }
  action_contact *contact = c->contact;
  action_contacts_forget_rendering(contact);
  v->cur = value;  // the item that found the record is applied to it too
  error_code err = ERROR_SUCCESS;
  // The first two handlers report whether the key was theirs, and person_item takes the rest. An
  // error from any of them ends the parse of the message.
  if (!plain_contact_item(contact, key, v) && !conversation_item(c, contact, key, v, &err))
    err = person_item(c, contact, key, v);
  if (err != ERROR_SUCCESS) return err;
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return ERROR_SUCCESS;
}

// Zero means that the key is not a contact container, which sends state_update_push_contacts on to
// its other message kinds.
uint32_t contact_type_of_key(uint32_t key) {
  switch (key) {
    case KEY_IM_MEMBER: return CONTACT_IM_MEMBER;
    case KEY_IM_CONVERSATION: return CONTACT_IM_CONVERSATION;
    case KEY_GLOBAL: return CONTACT_GLOBAL;
    case KEY_PERSONAL: return CONTACT_PERSONAL;
    case KEY_RECENT: return CONTACT_RECENT;
    case KEY_FAVOURITE: return CONTACT_FAVOURITE;
    case KEY_RECENT_EMAIL: return CONTACT_RECENT_EMAIL;
    case KEY_DIALSTRING: return CONTACT_DIALSTRING;
    default: return 0;
  }
}

void push_one_contact(uint32_t contact_type, uint32_t request_id, const uint8_t *data, uint32_t length) {
  // An unasked push carries CONTACT_NO_REQUEST and goes to the standing context of its type. An
  // answer goes to the context of its request, whatever type of contact it holds.
  contacts_request_context *c =
      request_id == CONTACT_NO_REQUEST ? find_by_type(contact_type) : find_by_request(request_id);
  if (!c) {
    QZ_WARN(DEBUG_ACTION, "Request context not found");
    return;
  }
  reset_parse_state(c);
  // The type of the container and not c->type steers the item handlers, because a request context
  // has type 0 and may receive several contact types.
  c->parse_type = contact_type;
  bytebuf reader;
  bytebuf_init(&reader, const_cast<uint8_t *>(data), length, BYTEBUF_BIG_ENDIAN);
  error_code err = bytebuf_parse_evsip(&reader, c, contact_item);
  // After an error push_contact is not called, but items applied before the failing one remain in
  // the record.
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to parse contact: %p{error}.", &err);
    return;
  }
  action_contact *contact = c->contact;
  if (!contact) return;
  if (!c->push_contact) {
    QZ_WARN(DEBUG_ACTION, "Contact for a context without push_contact dropped.");
    return;
  }
  c->push_contact(contact, c);
  // The record is read again here, so push_contact must leave it alive. The conversation id is
  // passed only for conversations, and a missing user uid is passed as null.
  if (contact->has_avatar && contact->avatar.uploaded) {
    im_evsip_parse_contact_avatar_custom(contact->has_user_uid ? contact->user_uid : nullptr,
                                         contact->type == CONTACT_IM_CONVERSATION ? contact->conversation_id : 0,
                                         contact->avatar.type, contact->avatar.sequence);
  }
}

error_code list_info_item(void *user, uint32_t key, bytebuf *v) {
  auto *c = static_cast<contacts_request_context *>(user);
  contacts_list_info *info = c->list_info;
  uint32_t u = 0;
  switch (key) {
    case KEY_LIST_TYPE:
      if (read_u32(v, &u)) info->type = u;
      break;
    case KEY_RIBBON:
      // The exact size check guarantees that the loop below finds four bytes for each element of
      // the ribbon.
      if (bytebuf_size_remaining(v) != sizeof info->ribbon) break;
      for (uint32_t &r : info->ribbon) r = bytebuf_read_4(v);
      info->has_ribbon = true;
      break;
    case KEY_TOTAL:
      if (!read_u32(v, &u)) break;
      info->total = u;
      info->has_total = true;
      break;
    case KEY_UNREAD:
      if (!read_u32(v, &u)) break;
      info->unread = u;
      info->has_unread = true;
      break;
    case KEY_VIEW_SEQUENCE:
      if (!read_u32(v, &u)) break;
      info->view_sequence = u;
      // This runs during the parse, so the consumer learns the new sequence before it receives the
      // summary through push_list_info.
      if (c->push_view_sequence) c->push_view_sequence(u, c);
      break;
    default:
      break;
  }
  bytebuf_skip(v, bytebuf_size_remaining(v));
  return ERROR_SUCCESS;
}

void push_list_info(uint32_t request_id, const uint8_t *data, uint32_t length) {
  contacts_request_context *c = find_by_request(request_id);
  if (!c) {
    QZ_WARN(DEBUG_ACTION, "Request context not found for request_id = %u.", request_id);
    return;
  }
  if (!c->push_list_info) {
    QZ_WARN(DEBUG_ACTION, "List summary for request %u that wants none dropped.", request_id);
    return;
  }
  contacts_list_info info = {};
  // The summary lives on this stack frame. The context points to it only during the parse, and the
  // consumer must copy what it wants to keep beyond the callback.
  c->list_info = &info;
  bytebuf reader;
  bytebuf_init(&reader, const_cast<uint8_t *>(data), length, BYTEBUF_BIG_ENDIAN);
  error_code err = bytebuf_parse_evsip(&reader, c, list_info_item);
  c->list_info = nullptr;
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to parse list info: %p{error}.", &err);
    return;
  }
  c->push_list_info(&info, c);
}

void remove_contact(const uint8_t *data, uint32_t length) {
  // The payload is exactly two numbers, the type and then the id; another length is ignored. No
  // request id is involved, so the removal goes to the context registered for the type.
  if (length != 8) return;
  uint32_t type = evsip_read_u32(data), id = evsip_read_u32(data + 4);
  contacts_request_context *c = find_by_type(type);
  if (!c) return;
  if (!c->remove_contact) {
    QZ_WARN(DEBUG_ACTION, "Removal of contact %u of type %u dropped: nothing removes that type.", id, type);
    return;
  }
  c->remove_contact(id, type, c);
}

void view_invalidated(const uint8_t *data, uint32_t length) {
  if (length != 4) return;
  uint32_t sequence = evsip_read_u32(data);
  for (auto *cb = static_cast<invalidate_callback *>(dlist_head(&invalidate_callbacks)); cb;
       cb = static_cast<invalidate_callback *>(dlist_next_i(cb))) {
    if (cb->view_sequence == sequence) {
      cb->function(cb->user_data, sequence);
      // Returning at once means the node is not read after the call, so a callback may unregister
      // itself. Otherwise the handler stays registered and can be called again.
      return;
    }
  }
  QZ_WARN(DEBUG_ACTION, "No handler found for CONTACT_VIEW_INVALIDATE %u", sequence);
}

}  // namespace

error_code action_contacts_evsip_create_handler(uint32_t request_id, uint32_t type, contacts_request_context **out) {
  // Request ids must be unique among contexts of type 0, and nonzero types must be unique among
  // themselves. The request id of a typed context is stored but not checked.
  for (auto *c = static_cast<contacts_request_context *>(dlist_head(&request_contexts)); c;
       c = static_cast<contacts_request_context *>(dlist_next_i(c))) {
    if (type == 0 && c->type == 0)
      QZ_ASSERT(c->request_id != request_id, "Request handler for id %u already exists", request_id);
    if (type != 0) QZ_ASSERT(c->type != type, "Request handler for type %u already exists", type);
  }
  auto *c = static_cast<contacts_request_context *>(small_alloc(sizeof(contacts_request_context)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  *c = {};
  // The context starts zeroed and the caller fills in its callbacks. get_contact_by_index and
  // get_contact_by_id are called without a null test, so they must be set before contacts arrive;
  // the other callbacks are tested before use.
  c->request_id = request_id;
  c->type = type;
  dlist_push_back_i(&request_contexts, c);
  *out = c;
  return ERROR_SUCCESS;
}

void action_contacts_evsip_free_handler(uint32_t request_id, uint32_t type) {
  for (auto *c = static_cast<contacts_request_context *>(dlist_head(&request_contexts)); c;
       c = static_cast<contacts_request_context *>(dlist_next_i(c))) {
    // A typed context matches on type alone. Freeing request 7 with type 0 therefore leaves a
    // typed context that happens to store request id 7.
    if (c->type != 0 ? c->type == type : (type == 0 && c->request_id == request_id)) {
      dlist_remove_i(&request_contexts, c);
      small_free(c);
      // Leaving here keeps the loop from stepping on from the node just freed.
      return;
    }
  }
}

error_code action_contacts_evsip_invalidate_register(uint32_t view_sequence, void *user_data,
                                                     contacts_invalidate_fn function) {
  for (auto *cb = static_cast<invalidate_callback *>(dlist_head(&invalidate_callbacks)); cb;
       cb = static_cast<invalidate_callback *>(dlist_next_i(cb))) {
    // A repeated registration reports success but keeps the first user_data and function. To
    // change them, the caller has to unregister the sequence first.
    if (cb->view_sequence == view_sequence) return ERROR_SUCCESS;
  }
  auto *cb = static_cast<invalidate_callback *>(small_alloc(sizeof(invalidate_callback)));
  if (!cb) return ERROR_OUT_OF_MEMORY;
  *cb = {};
  cb->view_sequence = view_sequence;
  cb->user_data = user_data;
  cb->function = function;
  dlist_push_back_i(&invalidate_callbacks, cb);
  return ERROR_SUCCESS;
}

void action_contacts_evsip_invalidate_unregister(uint32_t view_sequence) {
  for (auto *cb = static_cast<invalidate_callback *>(dlist_head(&invalidate_callbacks)); cb;
       cb = static_cast<invalidate_callback *>(dlist_next_i(cb))) {
    if (cb->view_sequence == view_sequence) {
      dlist_remove_i(&invalidate_callbacks, cb);
      small_free(cb);
      return;
    }
  }
}

// Frees the nodes without calling their functions. The user_data pointers are not freed, so they
// remain the business of whoever registered them.
void action_contacts_clear_invalidation_handlers() {
  while (void *cb = dlist_pop_front(&invalidate_callbacks)) small_free(cb);
}

void state_update_push_contacts(uint32_t key, uint32_t request_id, const uint8_t *data, uint32_t length, bool utf8) {
  // Must come before the dispatch, since the item handlers read the flag while parsing.
  evsip_utf8 = utf8;
  uint32_t type = contact_type_of_key(key);
  if (type != 0) {
    push_one_contact(type, request_id, data, length);
  } else if (key == KEY_LIST_INFO) {
    push_list_info(request_id, data, length);
  } else if (key == KEY_LIST_END) {
    // The payload is used for the trace alone, with -1 for an unexpected length; list_end is
    // called either way.
    QZ_TRACE(DEBUG_ACTION, "Got CONTACT_LIST_END %d", length == 4 ? static_cast<int>(evsip_read_u32(data)) : -1);
    contacts_request_context *c = find_by_request(request_id);
    if (c && c->list_end) c->list_end(c);
  } else if (key == KEY_REMOVE_CONTACT) {
    remove_contact(data, length);
  } else if (key == KEY_VIEW_INVALIDATE) {
    view_invalidated(data, length);
  }
  // The context is looked up afresh because a callback above may have freed it. Typed contexts are
  // not found here, but push_one_contact resets its context before each parse.
  if (contacts_request_context *c = find_by_request(request_id)) reset_parse_state(c);
}
