// Files sent in conversations: sending one from its place or after copying
// it into the store, cancelling and retrying uploads, downloads, a file
// that went missing, and store paths for the user interface to write to.

#include <sys/stat.h>

#include <cinttypes>
#include <initializer_list>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_im.h"
#include "phone/action/contacts/action_im_reservations.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/im_action.h"
#include "phone/im/im_action_attachment.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_records.h"
#include "phone/im/im_views.h"

namespace {

constexpr size_t MAX_CODE_POINTS = 4000;
constexpr uint32_t PERMITTED_ATTACHMENT_UPLOAD = 1u << 20;
constexpr size_t EXTENSION_MAX = 15;

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 continue a character. For
// "é", bytes C3 A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the result is 1. An
// empty string gives 0; the text must not be null.
size_t code_points(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p; p++) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
  return n;
}

// Moves a string from the payload into the message without copying it. Nulling the source leaves
// the string with one owner, so the payload reset that follows cannot release what the message now
// holds.
bool take(char **field, char **from) {
  *field = *from;
  *from = nullptr;
  return true;
}

// The new attachment message of the payload, or the action's error.
error_code new_attachment(action *a, uint32_t state, im_conversation **conversation, im_message **out) {
  *out = nullptr;
  im_conversation *c = nullptr;
  error_code err = action_im_find_sendable(a, PERMITTED_ATTACHMENT_UPLOAD, "send attachment", &c);
  if (!c) return err;
  action_send_attachment_payload payload;
  err = im_json_to_action_send_attachment_payload(a->args, &payload);
  if (err != ERROR_SUCCESS) {
    im_reset_action_send_attachment_payload(&payload);
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "failed to parse im_send_attachment arguments");
    return err;
  }
  if (payload.message && code_points(payload.message) > MAX_CODE_POINTS) {
    im_reset_action_send_attachment_payload(&payload);
    action_set_error(a, ACTION_ERROR_TOO_LONG, "message");
    return ERROR_TRUNCATED;
  }
  auto *m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  if (!m) {
    im_reset_action_send_attachment_payload(&payload);
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
    // Callers go by *out and not by the return value: here it is ERROR_SUCCESS although no message
    // was made, and the failure stands on the action.
    return ERROR_SUCCESS;
  }
  // The zeroing must come before dlist_init, or it would wipe the list head again. It also leaves
  // the string pointers null until they are filled, so a message without a path or text is still
  // well formed.
  memset(m, 0, sizeof *m);
  dlist_init(&m->metadata.mentions);
  m->type = IM_MESSAGE_ATTACHMENT;
  // The starting state is 0 for a file sent from its place and 14 for one that is copied into the
  // store first.
  m->attachment_state = state;
  take(&m->attachment_meta.mimetype, &payload.attachment_meta.mimetype);
  take(&m->attachment_meta.filename, &payload.attachment_meta.filename);
  m->attachment_meta.filesize = payload.attachment_meta.filesize;
  m->attachment_meta.image.width = payload.attachment_meta.image.width;
  m->attachment_meta.image.height = payload.attachment_meta.image.height;
  take(&m->payload_string, &payload.message);
  take(&m->attachment_path, &payload.path);
  im_reset_action_send_attachment_payload(&payload);
  // A FIFO or device would hold the copy and the preview for ever.
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes. A path that cannot be
  // examined is not refused here, and a message without a path skips the test.
  if (m->attachment_path && stat(m->attachment_path, &st) == 0 && !S_ISREG(st.st_mode)) {
    QZ_WARN(DEBUG_ACTION, "Refusing to send %s: not a regular file", m->attachment_path);
    im_message_free(m);
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "path is not a regular file");
    return ERROR_INVALID_ARGUMENT;
  }
  *conversation = c;
  *out = m;
  return ERROR_SUCCESS;
}

// Common end of both ways to send: copy false sends the file from its place, copy true takes it
// into the store, with move given by the "move_file" argument. A failure is recorded on the action
// only; both callers return ERROR_SUCCESS either way and do not touch the message afterwards.
void send(action *a, im_conversation *c, im_message *m, bool copy, bool move) {
  error_code err = action_im_send_message_internal(c, m, copy, move);
  if (err != ERROR_SUCCESS)
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to send message in %" PRIu64 ", err = %p{error}", c->id, &err);
}

// The conversation and attachment message named by the arguments, or the
// action's error.
error_code find_attachment(action *a, im_conversation **c, im_message **m, int64_t *index) {
  uint64_t id = 0;
  error_code err = action_im_find_conversation(a, c, &id);
  if (err != ERROR_SUCCESS) return err;
  if ((err = action_arg_integer(a, "message_index", index)) != ERROR_SUCCESS) return err;
  // The range test runs before the cast because an index of 4294967296 would turn into 0 and
  // select a different message. The short-circuit keeps the model from being asked for such a
  // number.
  if (*index < 0 || *index > UINT32_MAX ||
      im_messages_model_get((*c)->messages, static_cast<uint32_t>(*index), m) != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "message %" PRIu64 "/%" PRId64 " not found", id, *index);
    return ERROR_NOT_FOUND;
  }
  if ((*m)->type != IM_MESSAGE_ATTACHMENT) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "message %" PRIu64 "/%" PRId64 " is not an attachment", id,
                     *index);
    return ERROR_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

// Both ends count: 4, 5, 6 and 7 are stopped, 3 and 8 are not. A retry is accepted in these states
// alone, and cancelling in them just moves the message to state 2 without looking for a running
// action.
bool upload_stopped(uint32_t state) { return state >= 4 && state <= 7; }

error_code cancel_upload(action *a, im_conversation *c, im_message *m, int64_t index) {
  if (upload_stopped(m->attachment_state)) {
    m->attachment_state = 2;
    im_messages_model_replace(c->messages, m);
    return ERROR_SUCCESS;
  }
  im_action *running = nullptr;
  if (im_action_cache_find_in_progress(im_action_cache_get(), c->id, m->message_index, &running) != ERROR_SUCCESS ||
      !running) {
    QZ_INFO(DEBUG_ACTION, "Cannot cancel upload %" PRIu64 "/%" PRId64 ", action not found", c->id, index);
    return ERROR_UNKNOWN;
  }
  // The lookup goes by conversation and message, so the action found may be a download or other
  // work; only the two upload kinds may be cancelled through here.
  if (running->type != IM_ACTION_REQUEST_ATTACHMENT && running->type != IM_ACTION_UPLOAD_ATTACHMENT) {
    QZ_INFO(DEBUG_ACTION, "Cannot cancel upload %" PRIu64 "/%" PRId64 ", not uploading", c->id, index);
    return ERROR_UNKNOWN;
  }
  error_code err = im_action_cache_cancel(im_action_cache_get(), running);
  if (err != ERROR_SUCCESS) {
    // The action is null when the call comes from action_im_attachment_file_not_found, which
    // carries on even if the upload could not be stopped.
    if (a) action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "Cannot cancel upload %" PRIu64 "/%" PRId64 ", err = %p{error}",
                            c->id, index, &err);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

// A NUL would cut the name short where it stands; such a name is refused
// rather than reserved as its first part.
bool has_nul(const action *a, const char *name) {
  arbitree_node *node = nullptr;
  return arbitree_find_in_object(a->args, &node, name) == ERROR_SUCCESS && arbitree_string_holds_nul(node);
}

}  // namespace

error_code action_im_send_attachment(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = new_attachment(a, 0, &c, &m);
  if (!m) return err;
  send(a, c, m, false, false);
  return ERROR_SUCCESS;
}

error_code action_im_copy_then_send_attachment(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = new_attachment(a, 14, &c, &m);
  if (!m) return err;
  bool move = false;
  // "move_file" has to be present; even its absence ends the request. By then the message exists
  // and belongs to this function, so it is freed before returning.
  if ((err = action_arg_boolean(a, "move_file", &move)) != ERROR_SUCCESS) {
    im_message_free(m);
    return err;
  }
  send(a, c, m, true, move);
  return ERROR_SUCCESS;
}

error_code action_im_attachment_upload_cancel(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  int64_t index = 0;
  error_code err = find_attachment(a, &c, &m, &index);
  if (err != ERROR_SUCCESS) return err;
  return cancel_upload(a, c, m, index);
}

error_code action_im_attachment_upload_retry(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  int64_t index = 0;
  error_code err = find_attachment(a, &c, &m, &index);
  if (err != ERROR_SUCCESS) return err;
  if (!upload_stopped(m->attachment_state)) {
    QZ_INFO(DEBUG_ACTION, "Cannot retry upload %" PRIu64 "/%" PRId64 ", invalid state %d", c->id, index,
            static_cast<int>(m->attachment_state));
    return ERROR_UNKNOWN;
  }
  im_action *request = nullptr;
  if (im_action_request_attachment_create(c->id, m->message_index, &request) != ERROR_SUCCESS)
    return ERROR_OUT_OF_MEMORY;
  // The cache takes the request over only when the submit succeeds; after a failure it still
  // belongs to this function and has to be freed.
  err = im_action_cache_submit(im_action_cache_get(), request);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to submit send message action, err = %p{error}", &err);
    im_action_free(request);
  }
  return err;
}

error_code action_im_attachment_download(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  int64_t index = 0;
  error_code err = find_attachment(a, &c, &m, &index);
  if (err != ERROR_SUCCESS) return err;
  // State 8 is the single starting point for a download. It is also what
  // action_im_attachment_file_not_found gives a message in state 3 or 11, so a file that went
  // missing can be fetched again.
  if (m->attachment_state != 8) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "cannot download %" PRIu64 "/%" PRId64 ", invalid state %d",
                     c->id, index, static_cast<int>(m->attachment_state));
    return ERROR_UNKNOWN;
  }
  // State 9 is written before the download is submitted, so a second request for the same message
  // fails the test above.
  m->attachment_state = 9;
  im_messages_model_replace(c->messages, m);
  im_action *download = nullptr;
  err = im_action_dl_attachment_create(c->id, m->message_index, &download);
  if (err == ERROR_SUCCESS) {
    err = im_action_cache_submit(im_action_cache_get(), download);
    if (err != ERROR_SUCCESS) im_action_free(download);
  }
  // One error covers both steps, creating the action and submitting it. The return value stays
  // ERROR_SUCCESS, so the failure shows only in the action's error.
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, "failed to submit cached action, %p{error}", &err);
  return ERROR_SUCCESS;
}

error_code action_im_attachment_download_cancel(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  int64_t index = 0;
  error_code err = find_attachment(a, &c, &m, &index);
  if (err != ERROR_SUCCESS) return err;
  im_action *running = nullptr;
  if (im_action_cache_find_in_progress(im_action_cache_get(), c->id, m->message_index, &running) != ERROR_SUCCESS ||
      !running) {
    QZ_INFO(DEBUG_ACTION, "Cannot cancel download %" PRIu64 "/%" PRId64 ", action not found", c->id, index);
    return ERROR_UNKNOWN;
  }
  if (running->type != IM_ACTION_DL_ATTACHMENT) {
    QZ_INFO(DEBUG_ACTION, "Cannot cancel download %" PRIu64 "/%" PRId64 ", not downloading", c->id, index);
    return ERROR_UNKNOWN;
  }
  err = im_action_cache_cancel(im_action_cache_get(), running);
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "cannot cancel download %" PRIu64 "/%" PRId64 ", err = %p{error}",
                     c->id, index, &err);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

error_code action_im_attachment_file_not_found(action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  int64_t index = 0;
  error_code err = find_attachment(a, &c, &m, &index);
  if (err != ERROR_SUCCESS) return err;
  datastore_worker *worker = im_datastore_worker_get();
  // Nothing between this call and the commit returns early. Keep it that way, as an early return
  // would leave the transaction open.
  datastore_transaction_begin();
  small_free(m->attachment_preview_path);
  m->attachment_preview_path = nullptr;
  // The small preview the message holds is written again.
  if (m->attachment_preview && m->attachment_preview_length) im_action_serialise_preview_submit(c->id, m);
  if (m->attachment_state == 3 || m->attachment_state == 11) {
    small_free(m->attachment_path);
    m->attachment_path = nullptr;
    m->attachment_state = 8;
  } else if (m->attachment_state == 0 || m->attachment_state == 1) {
    // States 0 and 1 lie outside 4 to 7, so this call goes straight to the running action. Once
    // that is cancelled the state becomes 7, from which a retry is accepted; if it is not, the
    // state stays as it was and a warning is logged.
    err = cancel_upload(nullptr, c, m, index);
    if (err == ERROR_SUCCESS)
      m->attachment_state = 7;
    else
      QZ_WARN(DEBUG_ACTION, "Failed to cancel upload action for %" PRIu64 "/%u, err = %p{error}", c->id,
              m->message_index, &err);
  }
  im_messages_model_replace(c->messages, m);
  datastore_transaction_commit(worker);
  return ERROR_SUCCESS;
}

error_code action_im_store_reserve_path(action *a) {
  for (const char *arg : {"filename", "extension"}) {
    if (has_nul(a, arg)) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s contains NUL", arg);
      return ERROR_INVALID_ARGUMENT;
    }
  }
  // Asked before the store is touched, so no path is reserved that could not be recorded further
  // down.
  if (!action_im_reservation_room()) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to reserve path, internal error");
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  im_attachment_store *store = im_attachment_store_get();
  // The two extra bytes hold the terminator and one character too many, which makes an over-long
  // text visible. An extension of 16 characters fits the 17 bytes and then fails the test against
  // 15, instead of looking like a valid shorter one.
  char name[IM_STORE_NAME_MAX + 2], extension[EXTENSION_MAX + 2];
  path p;
  error_code err;
  if (action_arg_string(a, "filename", name, sizeof name) == ERROR_SUCCESS) {
    err = strlen(name) > IM_STORE_NAME_MAX ? ERROR_TRUNCATED
          : store                          ? im_attachment_store_reserve_filename(store, name, &p)
                                           : ERROR_NOT_INITIALISED;
  } else {
    bool has_extension = action_arg_string(a, "extension", extension, sizeof extension) == ERROR_SUCCESS;
    // Both arguments are optional, so whatever error the failed lookups left is cleared. Without a
    // usable extension the store is passed null.
    action_set_error(a, 0, nullptr);
    err = has_extension && strlen(extension) > EXTENSION_MAX ? ERROR_TRUNCATED
          : store ? im_attachment_store_reserve_rand(store, has_extension ? extension : nullptr, &p)
                  : ERROR_NOT_INITIALISED;
  }
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to reserve path, internal error");
    return err;
  }
  char text[PATH_CHARS * 4];
  path_cstr(&p, text, sizeof text);
  action_im_reservation_made(text);
  if (arbitree_make_string_copied(a->response, text) != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return ERROR_SUCCESS;
}
