// Sending a text: shown at once as a local echo, carried to the service by
// a stored action; and the user's typing state.

#include <cinttypes>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_im.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/im/im_action.h"
#include "phone/im/im_action_attachment.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_search.h"
#include "phone/im/im_views.h"

namespace {

// Carries out the sending of a text and the change of typing state. Sending finds a conversation
// where the user is active and permitted, builds the message with its reply and mentions, and
// hands it to action_im_send_message_internal. That function puts the local echo and the stored
// action for the service in one transaction, so both are kept or neither. Several refusals return
// ERROR_SUCCESS with the error set on the action, so callers look at an output value rather than
// the code. Typing state lives in the phone model, where repeats are held back.
constexpr size_t MAX_CODE_POINTS = 4000;
// Bytes, not characters, which is why the quoted text goes through copy_prefix.
constexpr size_t REPLY_TEXT_BYTES = 256;
constexpr uint32_t PERMITTED_SEND_MESSAGE = 1u << 9;
constexpr uint32_t STATUS_IM_ACTIVE = 3;
constexpr uint32_t STATUS_IM_TYPING = 4;
constexpr int64_t TYPING_REPEAT_MS = 2000;

// Counts the bytes that do not continue a UTF-8 character (binary 10xxxxxx). An "é" is the two
// bytes C3 A9 and counts once.
size_t code_points(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p; p++) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
  return n;
}

// A copy of at most max bytes that never ends inside a character.
char *copy_prefix(const char *text, size_t max) {
  size_t n = strlen(text);
  if (n > max) {
    // Steps back while the first byte left out continues a character. With max 256 and a
    // three-byte character at offsets 255 to 257, n goes from 256 to 255 and the whole character
    // is dropped.
    n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  }
  auto *out = static_cast<char *>(small_alloc(n + 1));
  if (!out) return nullptr;
  memcpy(out, text, n);
  out[n] = 0;
  return out;
}

// The caller owns the result. Null means an allocation failed and nothing is left to free.
im_message *new_text(const char *text) {
  auto *m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  // Must follow the memset, which would wipe an initialised list head.
  dlist_init(&m->metadata.mentions);
  m->type = IM_MESSAGE_STRING;
  if (!im_copy_string(&m->payload_string, text)) {
    small_free(m);
    return nullptr;
  }
  return m;
}

// 0 with the reply written into the new message, or the action's error.
error_code add_reply(action *a, const im_conversation *c, im_message *m, bool *failed) {
  // The caller goes by *failed, not by the return value: running out of memory below returns
  // ERROR_SUCCESS with the error on the action.
  int64_t v = 0;
  error_code err = action_arg_integer(a, "reply_to", &v);
  if (err == ERROR_NOT_FOUND) {
    // No reply_to is the normal case, so the error left by the lookup is cleared and *failed stays
    // as the caller set it.
    action_set_error(a, 0, nullptr);
    return ERROR_SUCCESS;
  }
  *failed = true;
  if (err != ERROR_SUCCESS) return err;
  if (v < 0 || v > UINT32_MAX) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "reply_to out of range");
    return ERROR_INVALID_ARGUMENT;
  }
  im_message *r = nullptr;
  err = im_messages_model_get(c->messages, static_cast<uint32_t>(v), &r);
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "reply_to message %" PRIu64 "/%" PRId64 " not cached", c->id, v);
    return err;
  }
  // A message still without a cloud index cannot be quoted, because the reply refers to it by that
  // index.
  if (r->cloud_index == 0) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "reply_to message %" PRIu64 "/%" PRId64 " not sent yet", c->id, v);
    return ERROR_INVALID_ARGUMENT;
  }
  if (r->type != IM_MESSAGE_STRING) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE,
                     "reply_to message %" PRIu64 "/%" PRId64 " is not IM_MESSAGE_TYPE_STRING", c->id, v);
    return ERROR_INVALID_ARGUMENT;
  }
  message_reply *reply = &m->metadata.reply;
  // The service's index, not the local one the interface passed in reply_to.
  reply->index = r->cloud_index;
  reply->type = IM_MESSAGE_STRING;
  reply->timestamp = r->timestamp;
  reply->origin = r->origin;
  // The reply holds its own copy of the quoted text, cut to 256 bytes, so it does not depend on
  // the cached message staying in the model. A message without text is quoted as empty.
  reply->payload.string = copy_prefix(r->payload_string ? r->payload_string : "", REPLY_TEXT_BYTES);
  if (!reply->payload.string) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
    return ERROR_SUCCESS;
  }
  *failed = false;
  return ERROR_SUCCESS;
}

// Uses *failed as add_reply does. Mentions added before a failure stay on the message, which the
// caller then frees. An empty array adds nothing and succeeds.
error_code add_mentions(action *a, im_message *m, bool *failed) {
  arbitree_node *list = nullptr;
  error_code err = action_arg_array(a, "mentions", &list);
  if (err == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
    return ERROR_SUCCESS;
  }
  *failed = true;
  if (err != ERROR_SUCCESS) return err;
  uint32_t n = 0;
  arbitree_array_size(list, &n);
  for (uint32_t i = 0; i < n; i++) {
    arbitree_node *node = nullptr;
    auto *mention = static_cast<message_mention *>(small_alloc(sizeof(message_mention)));
    if (!mention) {
      action_set_error(a, ACTION_ERROR_PBX, nullptr);
      return ERROR_SUCCESS;
    }
    memset(mention, 0, sizeof *mention);
    err = arbitree_index_in_array(list, &node, i);
    if (err == ERROR_SUCCESS) err = im_json_to_message_mention(node, mention);
    if (err != ERROR_SUCCESS) {
      // Not on the message's list yet, so freeing the message would not reach it.
      small_free(mention);
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "failed to parse mention, err = %p{error}", &err);
      return err;
    }
    dlist_push_back_i(&m->metadata.mentions, mention);
  }
  *failed = false;
  return ERROR_SUCCESS;
}

// After the local echo was rolled back the message stays on screen: it is
// shown failed, not "sending" with nothing behind it.
void show_failed(im_conversation *c, im_message *m) {
  // Set before the replace, so that the model receives the failed state and the pushed update
  // shows it.
  m->state = IM_MESSAGE_STATE_FAILED;
  im_messages_model_replace(c->messages, m);
  state_update_push_by_type(STATE_TYPE_IM);
}

}  // namespace

// The echo and its action in one store transaction; 0, or what failed.
error_code action_im_send_message_internal(im_conversation *c, im_message *m, bool copy, bool move) {
  // Takes over the message on every path, success or failure: the caller must neither use nor free
  // it afterwards.
  datastore_worker *worker = im_datastore_worker_get();
  im_action_cache *cache = im_action_cache_get();
  if (!worker || !cache) {
    im_message_free(m);
    return ERROR_NOT_INITIALISED;
  }
  // Opened before the echo, so a failure in any later step can undo the echo's stored part.
  datastore_transaction_begin();
  // Has to come before the action is created: the action refers to the message by its index, which
  // new_text leaves at zero.
  error_code err = im_conversation_send_message(c, m);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to local echo message, err = %p{error}", &err);
    // Without a self member the message is still ours; the model frees it otherwise.
    if (err == ERROR_INVALID_ARGUMENT) im_message_free(m);
    datastore_transaction_rollback(worker);
    return err;
  }
  im_action *send = nullptr;
  if (m->type == IM_MESSAGE_STRING)
    err = im_action_send_message_create(c->id, m->message_index, &send);
  else if (m->type == IM_MESSAGE_ATTACHMENT)
    err = copy ? im_action_copymove_attachment_create(c->id, m->message_index, move, &send)
               : im_action_request_attachment_create(c->id, m->message_index, &send);
  else
    err = ERROR_INVALID_ARGUMENT;
  // A create call that reports success but yields no action is treated as out of memory, so submit
  // is not given a null.
  if (err == ERROR_SUCCESS && !send) err = ERROR_OUT_OF_MEMORY;
  if (err == ERROR_SUCCESS) {
    err = im_action_cache_submit(cache, send);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_ACTION, "Failed to submit send message action, err = %p{error}", &err);
      // A refused action is still ours to free; once accepted it belongs to the cache.
      im_action_free(send);
    }
  }
  // A file sent from where it lies gets its mid-resolution picture at once;
  // one copied into the store gets it once the copy is there.
  if (err == ERROR_SUCCESS && m->type == IM_MESSAGE_ATTACHMENT && !copy &&
      im_attachment_op_can_generate_preview(m->attachment_meta.mimetype))
    im_action_midres_preview_submit(c->id, m->message_index);
  if (err != ERROR_SUCCESS) {
    datastore_transaction_rollback(worker);
    show_failed(c, m);
    return err;
  }
  const im_member *self = im_conversation_find_self(c);
  // Sending moves the read position just when nothing unread lies between. With read_index 7, a
  // message at 8 moves it to 8; a message at 10 leaves it at 7, so 8 and 9 stay unread.
  if (self && m->message_index == self->read_index + 1) im_cache_update_local_read_index(c->id, m->message_index);
  im_search_cache_set_message_preview(c->id, m->payload_string, m->origin, m->timestamp);
  datastore_transaction_commit(worker);
  return ERROR_SUCCESS;
}

// Sets *id before the lookup, so it is filled in even when the conversation is not found.
error_code action_im_find_conversation(action *a, im_conversation **out, uint64_t *id) {
  error_code err = action_arg_id(a, "convid", id);
  if (err != ERROR_SUCCESS) return err;
  *out = im_model_find_conversation(im_model_get(), *id);
  if (*out) return ERROR_SUCCESS;
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "conversation %" PRIu64 " not found", *id);
  return ERROR_NOT_FOUND;
}

// Callers must test *out, not the return value: an inactive user or a missing permission returns
// ERROR_SUCCESS with the error on the action and *out null.
error_code action_im_find_sendable(action *a, uint32_t permission, const char *what, im_conversation **out) {
  *out = nullptr;
  im_conversation *c = nullptr;
  uint64_t id = 0;
  error_code err = action_im_find_conversation(a, &c, &id);
  if (err != ERROR_SUCCESS) return err;
  const im_member *self = im_conversation_find_self(c);
  if (!self || !im_member_is_active(self)) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "user not active in %" PRIu64, id);
    return ERROR_SUCCESS;
  }
  // The permission is a bit mask; sending needs bit 9, value 512.
  if (!(c->permitted_actions & permission)) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s not permitted in %" PRIu64, what, id);
    return ERROR_SUCCESS;
  }
  *out = c;
  return ERROR_SUCCESS;
}

error_code action_im_send_message(action *a) {
  im_conversation *c = nullptr;
  error_code err = action_im_find_sendable(a, PERMITTED_SEND_MESSAGE, "send message", &c);
  if (!c) return err;
  const char *text = nullptr;
  err = action_arg_string_ref(a, "message", &text);
  if (err != ERROR_SUCCESS) return err;
  // The limit is in characters: 4000 times "é" is 8000 bytes and is accepted, while 4001 plain
  // letters are refused.
  if (code_points(text) > MAX_CODE_POINTS) {
    action_set_error(a, ACTION_ERROR_TOO_LONG, "message");
    return ERROR_TRUNCATED;
  }
  im_message *m = new_text(text);
  if (!m) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
    return ERROR_SUCCESS;
  }
  bool failed = false;
  err = add_reply(a, c, m, &failed);
  if (!failed) err = add_mentions(a, m, &failed);
  if (failed) {
    // Until it is passed to the internal send the message is ours, along with any reply or
    // mentions already attached.
    im_message_free(m);
    return err;
  }
  err = action_im_send_message_internal(c, m, false, false);
  // Uses c->id because the message may no longer exist here. The failure is reported through the
  // action's error alone.
  if (err != ERROR_SUCCESS)
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to send message in %" PRIu64 ", err = %p{error}", c->id, &err);
  return ERROR_SUCCESS;
}

error_code action_im_set_typing(action *a) {
  bool typing = false;
  error_code err = action_arg_boolean(a, "typing", &typing);
  if (err != ERROR_SUCCESS) return err;
  model_phone_t *phone = model_get_phone();
  int64_t now = qz_dur_to_ms(time_internal_clock());
  if (typing) {
    im_conversation *c = nullptr;
    uint64_t id = 0;
    err = action_im_find_conversation(a, &c, &id);
    if (err != ERROR_SUCCESS) return err;
    // A repeat for the same conversation within 2000 ms sends nothing. After a send at 10000,
    // calls up to 12000 are dropped and one at 12001 goes out. Dropped calls do not move
    // typing_value, so steady typing still refreshes the status. Another conversation is reported
    // at once.
    if (phone->user_status == STATUS_IM_TYPING && phone->typing_conversation == id &&
        now - static_cast<int64_t>(phone->typing_value) <= TYPING_REPEAT_MS)
      return ERROR_SUCCESS;
    controller_pbx_set_status_typing(id);
    phone->user_status = STATUS_IM_TYPING;
    phone->typing_conversation = id;
    phone->typing_value = static_cast<uint64_t>(now);
    return ERROR_SUCCESS;
  }
  uint64_t v = 0;
  // Anything but "not found" is refused, including a convid that is present but malformed.
  if (action_arg_id(a, "convid", &v) != ERROR_NOT_FOUND) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "typing is unset globally, not by convid");
    return ERROR_INVALID_ARGUMENT;
  }
  // The missing convid is what is wanted here, so the error its lookup left is cleared.
  action_set_error(a, 0, nullptr);
  // Clearing an already active status sends nothing; any other status, not just typing, becomes
  // active.
  if (phone->user_status != STATUS_IM_ACTIVE) {
    controller_pbx_set_status(STATUS_IM_ACTIVE);
    phone->user_status = STATUS_IM_ACTIVE;
    phone->typing_conversation = 0;
  }
  return ERROR_SUCCESS;
}
