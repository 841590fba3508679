// The preview actions: the small preview a received attachment carries is
// written as a JPEG file for the interface to show, and a JPEG attachment
// gets a mid-resolution picture beside it. Both run on the attachment
// worker; the message's preview path names the file made.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/datastore/datastore_worker.h"
#include "phone/im/attach/im_attachment_op.h"
#include "phone/im/im_action_attachment.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_views.h"

namespace {

unsigned long long conv(uint64_t id) { return static_cast<unsigned long long>(id); }

// The file the operation made becomes the message's preview (none when it
// made nothing), stored with the message.
void set_preview_path(im_conversation *c, im_message *m, const im_attachment_op_state *state) {
  small_free(m->attachment_preview_path);
  m->attachment_preview_path = nullptr;
  if (state->err == ERROR_SUCCESS && !path_empty(&state->file)) {
    char file[PATH_CHARS * 4];
    path_cstr(&state->file, file, sizeof file);
    im_copy_string(&m->attachment_preview_path, file);
  }
  im_messages_model_replace(c->messages, m);
}

// ERROR_NO_DATA_YET leaves attachment_op set because the operation goes on; other outcomes clear
// it and end in DONE, so a failure is logged and not retried. A failed serialise leaves the
// message as it was, while a failed mid-res clears the preview path.
void preview_done(uint32_t, im_attachment_op_state *state, void *user) {
  im_action *a = im_action_attachment_of(user);
  if (!a || state->err == ERROR_NO_DATA_YET) return;
  a->attachment_op = 0;
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  datastore_worker *store = im_datastore_worker_get();
  // The message's replacement and the row deletion that DONE asks for both fall between this begin
  // and the commit, so that the new path and the end of the action go together.
  datastore_transaction_begin();
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) {
    if (a->type == IM_ACTION_SERIALISE_PREVIEW) {
      if (state->err == ERROR_SUCCESS)
        set_preview_path(c, m, state);
      else
        QZ_WARN(DEBUG_IM, "Failed to serialise preview %llu/%u", conv(c->id), m->message_index);
    } else {
      if (state->err != ERROR_SUCCESS)
        QZ_WARN(DEBUG_IM, "Failed to midres preview %llu/%u, err = %p{error}", conv(c->id), m->message_index,
                &state->err);
      set_preview_path(c, m, state);
    }
  }
  a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
  datastore_transaction_commit(store);
}

// Types without an exec operation do their work when submitted or loaded;
// one whose operation cannot be handed over is over.
void hand_over(im_action *a, im_attachment_op *op) {
  if (im_action_attachment_submit(a, op, preview_done) != ERROR_SUCCESS)
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
}

// Serves as both the submitted and the loaded hook. A message that already names a preview file
// needs no operation, so a reloaded action can end at once.
error_code serialise_start(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  if (m->attachment_preview_path) {
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return ERROR_SUCCESS;
  }
  im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_SERIALISE_PREVIEW);
  if (!op) return ERROR_OUT_OF_MEMORY;
  if (m->attachment_preview && m->attachment_preview_length) {
    // The operation runs on the attachment worker, so it gets its own copy of the bytes instead of
    // a pointer into the message. It still belongs to this function here, so a failed copy frees
    // it.
    op->preview_bytes = static_cast<uint8_t *>(small_alloc(m->attachment_preview_length));
    if (!op->preview_bytes) {
      im_attachment_op_free(op);
      return ERROR_OUT_OF_MEMORY;
    }
    memcpy(op->preview_bytes, m->attachment_preview, m->attachment_preview_length);
    op->preview_length = static_cast<int32_t>(m->attachment_preview_length);
  }
  hand_over(a, op);
  return ERROR_SUCCESS;
}

// Unlike serialise_start, this does not look at an existing preview path: after a reload the
// picture is made again and set_preview_path replaces the old name.
error_code midres_start(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_MIDRES_PREVIEW);
  if (!op) return ERROR_OUT_OF_MEMORY;
  path_init_cstr(&op->item, m->attachment_path ? m->attachment_path : "");
  hand_over(a, op);
  return ERROR_SUCCESS;
}

// The operation is stopped before DONE, which deletes the row, so a cancelled preview is not
// resumed after a restart.
error_code preview_cancel(im_action *a) {
  im_action_attachment_cancel_op(a, true);
  a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
  return ERROR_SUCCESS;
}

// The action belongs to this function until the submission succeeds. A failure frees it here;
// after success it is not touched, because it may already be gone.
error_code create_and_submit(int32_t type, uint64_t conversation_id, uint32_t message_index, const char *what) {
  im_action *a = nullptr;
  error_code err = im_action_attachment_create(type, conversation_id, message_index, &a);
  if (err == ERROR_SUCCESS) {
    err = im_action_cache_submit(im_action_cache_get(), a);
    if (err != ERROR_SUCCESS) im_action_free(a);
  }
  if (err != ERROR_SUCCESS)
    QZ_WARN(DEBUG_IM, "Failed to create %s action for %llu/%u, err = %p{error}", what, conv(conversation_id),
            message_index, &err);
  return err;
}

}  // namespace

// The type must be set before this call, as a type other than IM_ACTION_SERIALISE_PREVIEW gets the
// mid-res hook. One function fills both hooks because a running operation does not survive a
// restart, so a reloaded action starts from the beginning.
void im_action_preview_setup(im_action *a) {
  a->submitted = a->loaded = a->type == IM_ACTION_SERIALISE_PREVIEW ? serialise_start : midres_start;
  a->cancel = preview_cancel;
}

// The action is made but not submitted: the caller owns it and can submit it or pass it on as a
// successor.
error_code im_action_serialise_preview_create(uint64_t conversation_id, uint32_t message_index, im_action **out) {
  return im_action_attachment_create(IM_ACTION_SERIALISE_PREVIEW, conversation_id, message_index, out);
}

error_code im_action_midres_preview_create(uint64_t conversation_id, uint32_t message_index, im_action **out) {
  return im_action_attachment_create(IM_ACTION_MIDRES_PREVIEW, conversation_id, message_index, out);
}

error_code im_action_midres_preview_submit(uint64_t conversation_id, uint32_t message_index) {
  return create_and_submit(IM_ACTION_MIDRES_PREVIEW, conversation_id, message_index, "mid-res preview");
}

void im_action_serialise_preview_submit(uint64_t conversation_id, const im_message *message) {
  create_and_submit(IM_ACTION_SERIALISE_PREVIEW, conversation_id, message->message_index, "serialise preview");
}
