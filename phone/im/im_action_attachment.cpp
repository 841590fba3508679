/*
 * Takes a message's attachment through its stages: copying or moving the file into the store,
 * asking the service for a storage id, uploading, and on the other side downloading. Each stage is
 * an im_action whose function pointers are set at creation, and its work ends in a callback such
 * as upload_done. The callback writes the outcome into the message, then ends the action, sets it
 * pending for another try, or hands over to the next stage with complete_with. The order for
 * sending is copy or move, request, upload, send message; a download may be followed by a
 * mid-resolution preview. Stages share the message's attachment fields and the action's operation
 * id and retry times.
 */
#include "phone/im/im_action_attachment.h"

#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/action/notification.h"
#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/datastore/datastore_worker.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_storage_path.h"
#include "phone/im/im_views.h"

namespace {

// imResponseErrorCodes of a refused attachment.
enum : uint32_t { RESPONSE_QUOTA_EXCEEDED = 2, RESPONSE_ATTACHMENT_TOO_LARGE = 3 };
constexpr int64_t PROGRESS_NOTIFY_MS = 1000;
// The attachment notifications by the transfer's state.
enum : uint32_t {
  // The middle value is counted on from the first, so the three stay distinct only while the range
  // from first to last spans at least three numbers.
  NOTIFICATION_ATTACHMENT_WAITING = NOTIFICATION_ATTACHMENT_FIRST,
  NOTIFICATION_ATTACHMENT_PROGRESS,
  NOTIFICATION_ATTACHMENT_OTHER = NOTIFICATION_ATTACHMENT_LAST,
};

int64_t now_ms() { return qz_dur_to_ms(time_internal_clock()); }

im_action_cache *cache() { return im_action_cache_get(); }

// Returns a copy owned by the field it is put in, or null when copying fails. Message fields that
// hold such a copy are released with small_free before they are set again.
char *copy(const char *text) {
  char *out = nullptr;
  return im_copy_string(&out, text) ? out : nullptr;
}

// Changes to a message are made in memory first and reach the messages model only here, so set
// every field that belongs together before calling it.
void replace(im_conversation *c, im_message *m) { im_messages_model_replace(c->messages, m); }

// Limits progress notifications to one a second for each action. With the last one sent at 5000
// ms, a report at 5600 is dropped and one at 6000 goes out. A last time of 0 means none was sent
// yet, so the first report always passes. A dropped report loses nothing lasting, since the
// callers store the progress in the message either way.
void notify_progress(im_action *a, im_conversation *c, im_message *m) {
  int64_t now = now_ms();
  if (a->last_progress_ms && now - a->last_progress_ms < PROGRESS_NOTIFY_MS) return;
  a->last_progress_ms = now;
  im_action_attachment_notify(c, m);
}

// Skips the model when the state is already right, so loading an action again causes no needless
// store.
void state_of(im_conversation *c, im_message *m, ECAPI_IM_ATTACHMENT_STATE state) {
  if (m->attachment_state == state) return;
  m->attachment_state = state;
  replace(c, m);
}

// A failed transfer waits longer each time; progress starts the wait again.
void back_off(im_action *a) {
  // Doubles the wait from 1000 ms: 2000, 4000 and so on up to 256000 on the ninth failure in a
  // row. The tenth would give 512000 and is cut to 300000, where it stays.
  a->backoff_ms = a->backoff_ms ? a->backoff_ms * 2 : IM_ATTACHMENT_RETRY_FIRST_MS;
  if (a->backoff_ms > IM_ATTACHMENT_RETRY_MAX_MS) a->backoff_ms = IM_ATTACHMENT_RETRY_MAX_MS;
  a->retry_at_ms = now_ms() + a->backoff_ms;
}

// Tells an exec function that its back-off is still running. The caller then returns success and
// leaves the action pending, so the retry must be scheduled here or nothing in this path would
// bring the action back. A retry time of 0 means no wait is set.
bool waiting(im_action *a) {
  if (a->retry_at_ms && now_ms() < a->retry_at_ms) {
    im_action_cache_schedule_retry(a->cache);
    return true;
  }
  return false;
}

// The action lets go of the request before finishing it, so it never points at a finished request
// and a second call does nothing.
void finish_pending(im_action *a) {
  if (!a->pending) return;
  im_cloud_request *r = a->pending;
  a->pending = nullptr;
  im_cloud_request_finish(r);
}

// Does nothing without an outstanding operation. The id is cleared even when the worker no longer
// exists, so the action never refers to a cancelled operation. The cancel functions of this file
// pass true for user; teardown and a lost connection pass false.
void cancel_op(im_action *a, bool user) {
  if (!a->attachment_op) return;
  if (im_attachment_worker *w = im_attachment_worker_get())
    im_attachment_worker_cancel_op(w, a->attachment_op, user);
  a->attachment_op = 0;
}

// Given to im_action_make for every action made here, so that an action going away takes its open
// request and its running operation with it.
void destroy(im_action *a) {
  finish_pending(a);
  cancel_op(a, false);
}

error_code make(int32_t type, uint64_t conversation_id, uint32_t message_index, im_action **out) {
  return im_action_make(type, conversation_id, message_index, destroy, out);
}

// The action of an operation's result, if it still exists.
im_action *action_of(void *user) {
  // The user pointer holds the action's id, not its address. An operation can report after its
  // action was removed; the lookup then finds nothing, where a stored address would dangle. Each
  // callback must therefore check for null first.
  return im_action_cache_find(cache(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)));
}

void *user_of(im_action *a) { return reinterpret_cast<void *>(uintptr_t{a->id}); }

// Where the storage service is and who asks: the signalling server with the
// storage port, through the tunnel unless a server was given directly.
void fill_transfer(im_attachment_op *op, const im_conversation *c, const im_subscription_data *data,
                   const im_message *m) {
  im_attachment_op_fill_identity(op);
  op->storage_port = c->storage_service_port;
  // A subscription without a storage host gives an empty string, not null.
  op->remote_host = copy(data->storage_host ? data->storage_host : "");
  char remote[IM_STORAGE_PATH_MAX + 1];
  // The path is built from the service's prefix and the message's attachment id. If that fails,
  // remote_path keeps the value the operation was created with.
  if (im_storage_remote_path(data->storage_uri_prefix, m->attachment_id, remote, sizeof remote))
    op->remote_path = copy(remote);
  // The key belongs to the conversation, so its attachments share it. What differs between them is
  // the iv, which upload_exec and download_exec set themselves.
  memcpy(op->key, c->encryption_key, sizeof op->key);
}

// The operation goes to the worker and the action is in progress until it
// reports its end.
error_code submit(im_action *a, im_attachment_op *op, im_attachment_result_fn done) {
  // Takes over the operation whatever happens: it is freed here on failure and belongs to the
  // worker on success. Callers must not touch it afterwards.
  im_attachment_worker *w = im_attachment_worker_get();
  if (!w) {
    im_attachment_op_free(op);
    return ERROR_NOT_INITIALISED;
  }
  error_code err = im_attachment_worker_submit_op(w, op, done, user_of(a), &a->attachment_op);
  if (err != ERROR_SUCCESS) {
    im_attachment_op_free(op);
    return err;
  }
  // Set only once the worker has accepted the operation, so a failed submit leaves the action's
  // state as it was.
  a->update_state(a, IM_CACHED_ACTION_STATE_IN_PROGRESS);
  return ERROR_SUCCESS;
}

// Request attachment.

void request_answered(im_cloud_request *r) {
  // Here the user pointer is the action itself, unlike in the worker callbacks, which carry an id.
  auto *a = static_cast<im_action *>(r->user);
  uint32_t response = r->response, code = r->error_code;
  // Everything needed is read before the request is finished. The id is taken out of the request
  // and its field cleared, so this function now owns it: each way out must free it or give it to
  // the message.
  char *id = r->attachment_id;
  r->attachment_id = nullptr;
  a->pending = nullptr;
  im_cloud_request_finish(r);
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (response == IM_CLOUD_RESPONSE_SUCCESS && !im_attachment_id_ok(id)) {
    // Nothing could be stored under it: the upload fails as refused.
    QZ_WARN(DEBUG_IM, "Refusing the service's attachment id for request %u: no storage name", a->id);
    response = IM_CLOUD_RESPONSE_FAILURE;
    code = 0;
  }
  // Neither a yes nor a no came back, so nothing is decided about the attachment. The action
  // becomes pending and the request is made again.
  if (response != IM_CLOUD_RESPONSE_SUCCESS && response != IM_CLOUD_RESPONSE_FAILURE) {
    small_free(id);
    a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
    return;
  }
  if (im_action_lookup(a, &c, &m) != ERROR_SUCCESS) {
    small_free(id);
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return;
  }
  if (response == IM_CLOUD_RESPONSE_FAILURE) {
    small_free(id);
    // A code of 0, as set above for an unusable id, matches neither known reason and gives the
    // plain refused state. The refusal only changes the message in memory, so the replace after it
    // is needed.
    im_action_attachment_refused(c, m, code);
    replace(c, m);
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return;
  }
  datastore_worker *store = im_datastore_worker_get();
  // The new id and the change from request to upload are stored in one transaction, so the store
  // does not hold one without the other. If the upload cannot be created, the rollback drops the
  // stored id and the request is tried again.
  datastore_transaction_begin();
  small_free(m->attachment_id);
  m->attachment_id = id;
  replace(c, m);
  im_action *upload = nullptr;
  if (im_action_attachment_create(IM_ACTION_UPLOAD_ATTACHMENT, c->id, m->message_index, &upload) != ERROR_SUCCESS) {
    datastore_transaction_rollback(store);
    a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
    return;
  }
  a->complete_with(a, upload);
  datastore_transaction_commit(store);
}

error_code request_submitted(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  state_of(c, m, ECAPI_IM_ATTACHMENT_UPLOAD_WAITING);
  im_action_attachment_notify(c, m);
  return ERROR_SUCCESS;
}

// Waits for an answer instead of sending the request again. A missing message only skips the
// notification here, because request_answered looks the message up once more before using the
// answer.
error_code request_loaded(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) im_action_attachment_notify(c, m);
  return im_action_wait_for_answer(a, request_answered, IM_REQUEST_KIND_ATTACHMENT);
}

// Asks for room by conversation and file size alone; the file is not touched yet. The subscription
// data is not needed, so unlike the transfers this does not wait for it.
error_code request_exec(im_action *a, const im_subscription_data *) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  controller_message_t *message =
      controller_im_attachment_upload(c->id, static_cast<uint64_t>(m->attachment_meta.filesize));
  if (!message) return ERROR_OUT_OF_MEMORY;
  return im_action_submit_request(a, message, request_answered, IM_REQUEST_KIND_ATTACHMENT);
}

// Ends the action even when the message is gone; the message is marked stopped only if it can
// still be found.
error_code request_cancel(im_action *a) {
  finish_pending(a);
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) {
    m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_STOPPED;
    replace(c, m);
    im_action_attachment_notify(c, m);
  }
  a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
  return ERROR_SUCCESS;
}

// Upload.

// The small preview the upload made of a JPEG photo goes with the message,
// and the photo's upright size replaces what the user interface measured.
void take_preview(const im_conversation *c, im_message *m, im_attachment_op_state *state) {
  // Without a preview the message keeps both its old preview and the size the user interface
  // measured.
  if (!state->preview || state->preview_length <= 0) return;
  small_free(m->attachment_preview);
  m->attachment_preview = state->preview;
  m->attachment_preview_length = static_cast<uint32_t>(state->preview_length);
  // The message owns the preview now. Clearing the pointer keeps the operation's state from
  // holding it as well.
  state->preview = nullptr;
  image_meta &image = m->attachment_meta.image;
  // A mismatch is only logged and the calculated size wins. A photo received as 4032 by 3024 but
  // calculated as 3024 by 4032 logs both warnings and is stored as 3024 by 4032.
  if (image.width != state->width)
    QZ_WARN(DEBUG_IM, "dimension(width) mismatch for %llu/%u, received=%lld, calculated=%d",
            static_cast<unsigned long long>(c->id), m->message_index, static_cast<long long>(image.width),
            state->width);
  if (image.height != state->height)
    QZ_WARN(DEBUG_IM, "dimension(height) mismatch for %llu/%u, received=%lld, calculated=%d",
            static_cast<unsigned long long>(c->id), m->message_index, static_cast<long long>(image.height),
            state->height);
  image.width = state->width;
  image.height = state->height;
}

// Runs many times for one upload. ERROR_NO_DATA_YET marks a progress report, after which the
// operation goes on; any other value is its end.
void upload_done(uint32_t, im_attachment_op_state *state, void *user) {
  im_action *a = action_of(user);
  if (!a) return;
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) != ERROR_SUCCESS) {
    // With the message gone, progress is ignored and only the end of the operation ends the
    // action.
    if (state->err != ERROR_NO_DATA_YET) a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return;
  }
  if (state->err == ERROR_NO_DATA_YET) {
    QZ_WARN(DEBUG_IM, "Upload progress %zu", static_cast<size_t>(state->progress));
    // Progress shows that the storage service can be reached, so the next failure waits 1000 ms
    // again and not the doubled time.
    a->backoff_ms = 0;
    a->retry_at_ms = 0;
    m->attachment_progress = static_cast<uint32_t>(state->progress);
    m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOADING;
    notify_progress(a, c, m);
    replace(c, m);
    return;
  }
  // The operation has ended. Clearing its id keeps a later cancel or disconnect from acting on it.
  a->attachment_op = 0;
  datastore_worker *store = im_datastore_worker_get();
  switch (state->err) {
    case ERROR_SUCCESS: {
      m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOADED;
      take_preview(c, m, state);
      // The hash goes into the message because download_exec takes the expected checksum from this
      // same field.
      memcpy(m->attachment_hash, state->md5, sizeof m->attachment_hash);
      im_action *send = nullptr;
      if (im_action_send_message_create(c->id, m->message_index, &send) != ERROR_SUCCESS) send = nullptr;
      // The uploaded state and the change to the send action are stored together.
      datastore_transaction_begin();
      im_action_attachment_notify(c, m);
      replace(c, m);
      if (send) a->complete_with(a, send);
      else a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
      datastore_transaction_commit(store);
      return;
    }
    // Trying again would not help with either of these, so the action ends here and the message
    // shows why.
    case ERROR_NOT_ALLOWED:
    case ERROR_FILE_NOT_FOUND:
      QZ_WARN(DEBUG_IM, state->err == ERROR_NOT_ALLOWED ? "Upload forbidden" : "Upload file not found");
      m->attachment_state =
          state->err == ERROR_NOT_ALLOWED ? ECAPI_IM_ATTACHMENT_REFUSED : ECAPI_IM_ATTACHMENT_FILE_NOT_FOUND;
      datastore_transaction_begin();
      im_action_attachment_notify(c, m);
      replace(c, m);
      a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
      datastore_transaction_commit(store);
      return;
    case ERROR_IO:
      // The same upload is tried again later with the same storage id. The user is told only on
      // the change to waiting, so a run of failures without progress gives one notification. The
      // number of tries has no limit here, unlike for downloads.
      if (m->attachment_state != ECAPI_IM_ATTACHMENT_UPLOAD_WAITING) {
        m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_WAITING;
        im_action_attachment_notify(c, m);
        replace(c, m);
      }
      back_off(a);
      a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
      return;
    default: {
      if (state->err == ERROR_NOT_FOUND)
        QZ_WARN(DEBUG_IM, "Upload remote file not found, re-requesting attachment from CC");
      // Any other error gives up the storage id: a new request action replaces this upload and
      // gets another id, after which a new upload follows.
      m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_WAITING;
      im_action *request = nullptr;
      if (im_action_request_attachment_create(c->id, m->message_index, &request) != ERROR_SUCCESS) request = nullptr;
      im_action_attachment_notify(c, m);
      replace(c, m);
      if (request) a->complete_with(a, request);
      else a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
      return;
    }
  }
}

error_code upload_loaded(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  // The stored state may still say uploading from an earlier run. No operation belongs to the
  // loaded action yet, so the message shows waiting until upload_exec starts one.
  state_of(c, m, ECAPI_IM_ATTACHMENT_UPLOAD_WAITING);
  im_action_attachment_notify(c, m);
  return ERROR_SUCCESS;
}

error_code upload_exec(im_action *a, const im_subscription_data *data) {
  if (waiting(a)) return ERROR_SUCCESS;
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  // Without subscription data the storage service is not known. Returning success with a retry
  // scheduled keeps the action, where an error would report a failure.
  if (!data) {
    im_action_cache_schedule_retry(a->cache);
    return ERROR_SUCCESS;
  }
  // Fetched before the operation is created, so giving up here leaves nothing to free.
  im_crypt_iv iv;
  if (im_crypt_next_iv(data, &iv) != ERROR_SUCCESS) {
    // No counter block yet: the queue's timer tries again.
    im_action_cache_schedule_retry(a->cache);
    return ERROR_SUCCESS;
  }
  im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_UPLOAD);
  if (!op) return ERROR_OUT_OF_MEMORY;
  fill_transfer(op, c, data, m);
  op->mime_type = copy(m->attachment_meta.mimetype ? m->attachment_meta.mimetype : "");
  path_init_cstr(&op->item, m->attachment_path ? m->attachment_path : "");
  op->expected_size = static_cast<uint64_t>(m->attachment_meta.filesize);
  op->iv = iv;
  // The message must carry the iv this upload uses, because the download takes it from there. Each
  // try gets its own iv and overwrites the last, so the stored one belongs to the latest try.
  m->attachment_iv = iv;
  replace(c, m);
  return submit(a, op, upload_done);
}

// Uploads, copies and moves end the same way when cancelled: the message
// shows the transfer failed, at no progress.
error_code upload_cancel(im_action *a) {
  cancel_op(a, true);
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) {
    m->attachment_progress = 0;
    m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_STOPPED;
    replace(c, m);
    im_action_attachment_notify(c, m);
  }
  a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
  return ERROR_SUCCESS;
}

error_code transfer_notify(im_action *a, uint32_t event, ECAPI_IM_ATTACHMENT_STATE waiting_state) {
  // Acts only on a lost connection with an operation running. The cancel clears the operation id,
  // so a second disconnect event changes nothing.
  if (event != IM_NOTIFY_DISCONNECTED || !a->attachment_op) return ERROR_SUCCESS;
  cancel_op(a, false);
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) {
    m->attachment_progress = 0;
    m->attachment_state = waiting_state;
    replace(c, m);
    im_action_attachment_notify(c, m);
  }
  // Pending without a back-off: losing the connection does not count as a failed try.
  a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
  return ERROR_SUCCESS;
}

error_code upload_notify(im_action *a, uint32_t event) {
  return transfer_notify(a, event, ECAPI_IM_ATTACHMENT_UPLOAD_WAITING);
}

// Download.

void download_done(uint32_t, im_attachment_op_state *state, void *user) {
  im_action *a = action_of(user);
  if (!a) return;
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) != ERROR_SUCCESS) {
    if (state->err != ERROR_NO_DATA_YET) a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return;
  }
  char file[PATH_CHARS * 4];
  path_cstr(&state->file, file, sizeof file);
  datastore_worker *store = im_datastore_worker_get();
  // One transaction covers every outcome below. The progress branch commits on its own before
  // returning, and the cases must leave with break, not return, to reach the commit at the end.
  datastore_transaction_begin();
  if (state->err == ERROR_NO_DATA_YET) {
    QZ_WARN(DEBUG_IM, "Download progress %zu", static_cast<size_t>(state->progress));
    a->backoff_ms = 0;
    a->retry_at_ms = 0;
    m->attachment_progress = static_cast<uint32_t>(state->progress);
    m->attachment_state = ECAPI_IM_ATTACHMENT_DOWNLOADING;
    // The file's path is stored while the download still runs, so that a later try can hand it to
    // the worker through download_exec.
    small_free(m->attachment_path);
    m->attachment_path = copy(file);
    notify_progress(a, c, m);
    replace(c, m);
    datastore_transaction_commit(store);
    return;
  }
  a->attachment_op = 0;
  switch (state->err) {
    case ERROR_SUCCESS: {
      m->attachment_state = ECAPI_IM_ATTACHMENT_DOWNLOADED;
      small_free(m->attachment_path);
      m->attachment_path = copy(file);
      im_action_attachment_notify(c, m);
      replace(c, m);
      im_action *midres = nullptr;
      // The download counts as complete whether or not a preview can be made. If the type does not
      // allow one or the action cannot be created, this action simply ends.
      if (im_attachment_op_can_generate_preview(m->attachment_meta.mimetype) &&
          im_action_midres_preview_create(c->id, m->message_index, &midres) == ERROR_SUCCESS)
        a->complete_with(a, midres);
      else
        a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
      break;
    }
    // Both are final answers from the service, so there is no retry. download_exec also uses the
    // not-found case for an attachment id it refuses.
    case ERROR_NOT_FOUND:
    case ERROR_NOT_ALLOWED:
      QZ_WARN(DEBUG_IM, state->err == ERROR_NOT_FOUND ? "Download deleted" : "Download forbidden");
      m->attachment_state =
          state->err == ERROR_NOT_FOUND ? ECAPI_IM_ATTACHMENT_DELETED : ECAPI_IM_ATTACHMENT_DOWNLOAD_FORBIDDEN;
      small_free(m->attachment_path);
      m->attachment_path = nullptr;
      im_action_attachment_notify(c, m);
      replace(c, m);
      a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
      break;
    case ERROR_CHECKSUM:
      // The file is gone; a checksum that keeps failing will not mend.
      QZ_WARN(DEBUG_IM, "Download checksum mismatch");
      small_free(m->attachment_path);
      m->attachment_path = nullptr;
      m->attachment_progress = 0;
      // Counts before comparing: with a limit of 3 the first and second mismatch start over and
      // the third gives up. Progress does not reset this count.
      if (++a->checksum_failures >= IM_ATTACHMENT_CHECKSUM_TRIES) {
        QZ_WARN(DEBUG_IM, "Download of %llu/%u failed its checksum %u times",
                static_cast<unsigned long long>(c->id), m->message_index, a->checksum_failures);
        m->attachment_state = ECAPI_IM_ATTACHMENT_NOT_DOWNLOADED;
        im_action_attachment_notify(c, m);
        replace(c, m);
        a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
        break;
      }
      // Again at once from nothing, unseen: the user still sees the
      // download waiting.
      m->attachment_state = ECAPI_IM_ATTACHMENT_DOWNLOAD_WAITING;
      a->backoff_ms = 0;
      a->retry_at_ms = 0;
      a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
      break;
    default: {
      // The failed try took its file with it: the message must not name it.
      bool file_gone = path_empty(&state->file) && m->attachment_path;
      if (file_gone) {
        small_free(m->attachment_path);
        m->attachment_path = nullptr;
      }
      // Progress does not count: a server that sends part and then fails,
      // or more than the file holds, fails the same way every time.
      if (++a->download_failures >= IM_ATTACHMENT_DOWNLOAD_TRIES) {
        // With a limit of 5, four failures lead to another try and the fifth ends here. Without
        // progress the waits between them are 1000, 2000, 4000 and 8000 ms; progress brings the
        // wait back to 1000 but leaves the count alone.
        QZ_WARN(DEBUG_IM, "Download of %llu/%u failed %u times, err = %p{error}",
                static_cast<unsigned long long>(c->id), m->message_index, a->download_failures, &state->err);
        m->attachment_progress = 0;
        m->attachment_state = ECAPI_IM_ATTACHMENT_NOT_DOWNLOADED;
        im_action_attachment_notify(c, m);
        replace(c, m);
        a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
        break;
      }
      // Waiting again from the start, told once: a download that keeps
      // failing does not notify or store at every try.
      back_off(a);
      if (m->attachment_state != ECAPI_IM_ATTACHMENT_DOWNLOAD_WAITING) {
        m->attachment_progress = 0;
        m->attachment_state = ECAPI_IM_ATTACHMENT_DOWNLOAD_WAITING;
        im_action_attachment_notify(c, m);
        replace(c, m);
      } else if (file_gone) {
        // The state did not change, but the path was cleared above, so the message must still be
        // stored or it would go on naming a file that is gone.
        replace(c, m);
      }
      a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
      break;
    }
  }
  datastore_transaction_commit(store);
}

// Serves both a new and a loaded download. It reports the state the message already has without
// changing it, and returns an error when the message is missing.
error_code download_notify_loaded(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err == ERROR_SUCCESS) im_action_attachment_notify(c, m);
  return err;
}

error_code download_exec(im_action *a, const im_subscription_data *data) {
  if (waiting(a)) return ERROR_SUCCESS;
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  if (!data) {
    im_action_cache_schedule_retry(a->cache);
    return ERROR_SUCCESS;
  }
  if (!im_attachment_id_ok(m->attachment_id)) {
    // Such a name could lead the request elsewhere on the storage host.
    QZ_WARN(DEBUG_IM, "Refusing to download %llu/%u: the service's attachment id is no storage name",
            static_cast<unsigned long long>(c->id), m->message_index);
    // Runs the normal end of a download with a made-up result, so the message becomes deleted, its
    // path is cleared and the action ends in one place. Nothing was submitted, hence the operation
    // id 0.
    im_attachment_op_state unknown = {};
    unknown.err = ERROR_NOT_FOUND;
    download_done(0, &unknown, user_of(a));
    return ERROR_SUCCESS;
  }
  im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_DOWNLOAD);
  if (!op) return ERROR_OUT_OF_MEMORY;
  fill_transfer(op, c, data, m);
  op->filename = copy(m->attachment_meta.filename ? m->attachment_meta.filename : "");
  // A path left by an earlier try is passed on; without one the operation's item stays as it was
  // created.
  if (m->attachment_path && *m->attachment_path) path_init_cstr(&op->item, m->attachment_path);
  // A size of zero or less becomes 0. Casting a negative one directly would turn -1 into
  // 18446744073709551615 expected bytes.
  op->expected_size = m->attachment_meta.filesize > 0 ? static_cast<uint64_t>(m->attachment_meta.filesize) : 0;
  if (const phone_offline_state_record *offline = phone_offline_state())
    op->max_size = offline->owner.max_file_size > 0 ? static_cast<uint64_t>(offline->owner.max_file_size) : 0;
  // Checksum and iv both come from the message, since they must match what was uploaded. Making a
  // new iv here, as an upload does, would not fit the stored file.
  memcpy(op->expected_md5, m->attachment_hash, sizeof op->expected_md5);
  op->iv = m->attachment_iv;
  return submit(a, op, download_done);
}

error_code download_cancel(im_action *a) {
  cancel_op(a, true);
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) == ERROR_SUCCESS) {
    m->attachment_progress = 0;
    m->attachment_state = ECAPI_IM_ATTACHMENT_NOT_DOWNLOADED;
    // Unlike a stopped upload, a cancelled download forgets its file, so a new download starts
    // without a path.
    small_free(m->attachment_path);
    m->attachment_path = nullptr;
    replace(c, m);
    im_action_attachment_notify(c, m);
  }
  a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
  return ERROR_SUCCESS;
}

error_code download_notify(im_action *a, uint32_t event) {
  return transfer_notify(a, event, ECAPI_IM_ATTACHMENT_DOWNLOAD_WAITING);
}

// Copy or move into the store.

void copymove_done(uint32_t, im_attachment_op_state *state, void *user) {
  im_action *a = action_of(user);
  // Progress reports are ignored: a copy or move shows only the storing state until it ends.
  if (!a || state->err == ERROR_NO_DATA_YET) return;
  a->attachment_op = 0;
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  if (im_action_lookup(a, &c, &m) != ERROR_SUCCESS) {
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    return;
  }
  datastore_worker *store = im_datastore_worker_get();
  if (state->err == ERROR_SUCCESS) {
    char file[PATH_CHARS * 4];
    path_cstr(&state->file, file, sizeof file);
    QZ_INFO(DEBUG_IM, "Copying/moving attachment succeeded, sending...");
    QZ_INFO(DEBUG_IM, "Path is now \"%s\"", file);
    m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_WAITING;
    small_free(m->attachment_path);
    m->attachment_path = copy(file);
    // Created before the transaction opens, so a failure here has nothing to roll back.
    im_action *request = nullptr;
    if (im_action_request_attachment_create(c->id, m->message_index, &request) != ERROR_SUCCESS) {
      a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
      return;
    }
    datastore_transaction_begin();
    im_action_attachment_notify(c, m);
    replace(c, m);
    // The file now lies in the store, so its preview can be made from there. The preview is a
    // separate action in the queue and does not delay the request.
    if (im_attachment_op_can_generate_preview(m->attachment_meta.mimetype)) {
      QZ_INFO(DEBUG_IM, "Late generation of preview starting");
      if (im_action_midres_preview_submit(c->id, m->message_index) != ERROR_SUCCESS) {
        // complete_with has not taken the request yet, so it must be freed here. The rollback then
        // undoes the stored message change before the action goes back to pending.
        im_action_free(request);
        datastore_transaction_rollback(store);
        a->update_state(a, IM_CACHED_ACTION_STATE_PENDING);
        return;
      }
    }
    a->complete_with(a, request);
    datastore_transaction_commit(store);
  } else {
    // All failures of a copy or move are final: the action ends and only the state shown differs.
    if (state->err == ERROR_FILE_NOT_FOUND) {
      QZ_WARN(DEBUG_IM, "Upload file not found");
      m->attachment_state = ECAPI_IM_ATTACHMENT_FILE_NOT_FOUND;
    } else if (state->err == ERROR_IO) {
      QZ_WARN(DEBUG_IM, "Upload copying/moving files failed");
      m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_STOPPED;
    } else {
      QZ_WARN(DEBUG_IM, "Unknown error %p{error} in copymove callback", &state->err);
      m->attachment_state = ECAPI_IM_ATTACHMENT_UPLOAD_STOPPED;
    }
    datastore_transaction_begin();
    im_action_attachment_notify(c, m);
    replace(c, m);
    a->update_state(a, IM_CACHED_ACTION_STATE_DONE);
    datastore_transaction_commit(store);
  }
  // Reached after success and failure alike, but not by the early returns above.
  state_update_push_by_type(STATE_TYPE_IM);
}

// Starts the operation right away instead of waiting for an exec call. It also runs when the
// action is loaded, so an interrupted copy or move begins again.
error_code copymove_submitted(im_action *a) {
  im_conversation *c = nullptr;
  im_message *m = nullptr;
  error_code err = im_action_lookup(a, &c, &m);
  if (err != ERROR_SUCCESS) return err;
  // An action loaded again finds the state already set and does not notify a second time.
  if (m->attachment_state != ECAPI_IM_ATTACHMENT_STORING) {
    m->attachment_state = ECAPI_IM_ATTACHMENT_STORING;
    replace(c, m);
    im_action_attachment_notify(c, m);
  }
  im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_COPYMOVE);
  if (!op) return ERROR_OUT_OF_MEMORY;
  // The path names the user's file at this point; copymove_done replaces it with the file's place
  // in the store.
  path_init_cstr(&op->item, m->attachment_path ? m->attachment_path : "");
  // The action's type is the only thing that tells a move from a copy here.
  op->move = a->type == IM_ACTION_MOVE_ATTACHMENT;
  op->filename = copy(m->attachment_meta.filename ? m->attachment_meta.filename : "");
  return submit(a, op, copymove_done);
}

}  // namespace

im_action *im_action_attachment_of(void *user) { return action_of(user); }

error_code im_action_attachment_submit(im_action *a, im_attachment_op *op, im_attachment_result_fn done) {
  return submit(a, op, done);
}

void im_action_attachment_cancel_op(im_action *a, bool user) { cancel_op(a, user); }

// Builds the notification from copies of the texts, with an empty string for a missing one, so it
// does not depend on the conversation or message afterwards. If none can be created, the call does
// nothing and the caller is not told.
void im_action_attachment_notify(const im_conversation *c, const im_message *m) {
  notification *n = notification_create();
  if (!n) return;
  uint32_t s = m->attachment_state;
  bool queued = s == ECAPI_IM_ATTACHMENT_UPLOAD_WAITING || s == ECAPI_IM_ATTACHMENT_DOWNLOAD_WAITING;
  bool moving = s == ECAPI_IM_ATTACHMENT_UPLOADING || s == ECAPI_IM_ATTACHMENT_DOWNLOADING;
  // Everything that is neither waiting nor moving falls into the last type, for example storing,
  // uploaded, refused or deleted. The exact state travels in the attachment's state field.
  n->type = queued   ? NOTIFICATION_ATTACHMENT_WAITING
            : moving ? NOTIFICATION_ATTACHMENT_PROGRESS
                     : NOTIFICATION_ATTACHMENT_OTHER;
  n->conversation.id = c->id;
  n->conversation.type = c->type;
  n->conversation.title = copy(c->title ? c->title : "");
  n->conversation.avatar.type = c->avatar.type;
  n->conversation.avatar.colour = c->avatar.colour;
  n->conversation.avatar.initials = copy(c->avatar.initials ? c->avatar.initials : "");
  n->conversation.avatar.uploaded = c->avatar.custom != 0;
  n->conversation.avatar.sequence = c->avatar.version;
  n->attachment.message_index = m->message_index;
  n->attachment.state = s;
  n->attachment.progress = m->attachment_progress;
  n->attachment.max_file_size = m->attachment_max_file_size;
  n->attachment.metadata.mimetype = copy(m->attachment_meta.mimetype ? m->attachment_meta.mimetype : "");
  n->attachment.metadata.filename = copy(m->attachment_meta.filename ? m->attachment_meta.filename : "");
  n->attachment.metadata.filesize = m->attachment_meta.filesize;
  n->attachment.metadata.image = m->attachment_meta.image;
  action_notification_push(n);
}

// Changes the message in memory and notifies, but does not store it; the caller has to do that.
void im_action_attachment_refused(const im_conversation *c, im_message *m, uint32_t code) {
  if (code == RESPONSE_ATTACHMENT_TOO_LARGE) {
    m->attachment_state = ECAPI_IM_ATTACHMENT_TOO_LARGE;
    // The limit is filled in before the notification below, which carries it to the user
    // interface. Without an offline record the old value stays.
    if (const phone_offline_state_record *offline = phone_offline_state())
      m->attachment_max_file_size = offline->owner.max_file_size;
  } else {
    m->attachment_state =
        code == RESPONSE_QUOTA_EXCEEDED ? ECAPI_IM_ATTACHMENT_QUOTA_EXCEEDED : ECAPI_IM_ATTACHMENT_REFUSED;
  }
  im_action_attachment_notify(c, m);
}

error_code im_action_attachment_create(int32_t type, uint64_t conversation_id, uint32_t message_index,
                                       im_action **out) {
  error_code err = make(type, conversation_id, message_index, out);
  if (err != ERROR_SUCCESS) return err;
  im_action *a = *out;
  // The type decides which functions the action gets. A function left unset here keeps what
  // im_action_make gave it.
  switch (type) {
    case IM_ACTION_REQUEST_ATTACHMENT:
      a->submitted = request_submitted;
      a->loaded = request_loaded;
      a->exec = request_exec;
      a->cancel = request_cancel;
      break;
    case IM_ACTION_UPLOAD_ATTACHMENT:
      // No submitted function is set: an upload follows a request, which has already put the
      // message in the waiting state.
      a->loaded = upload_loaded;
      a->exec = upload_exec;
      a->cancel = upload_cancel;
      a->notify = upload_notify;
      break;
    case IM_ACTION_DL_ATTACHMENT:
      a->submitted = download_notify_loaded;
      a->loaded = download_notify_loaded;
      a->exec = download_exec;
      a->cancel = download_cancel;
      a->notify = download_notify;
      break;
    case IM_ACTION_SERIALISE_PREVIEW:
    case IM_ACTION_MIDRES_PREVIEW:
      im_action_preview_setup(a);
      break;
    // Copy and move also end here, because they have their own create function. The new action is
    // freed and the result cleared, so the caller gets no pointer to it.
    default:
      small_free(a);
      *out = nullptr;
      return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

error_code im_action_request_attachment_create(uint64_t conversation_id, uint32_t message_index, im_action **out) {
  return im_action_attachment_create(IM_ACTION_REQUEST_ATTACHMENT, conversation_id, message_index, out);
}

error_code im_action_dl_attachment_create(uint64_t conversation_id, uint32_t message_index, im_action **out) {
  return im_action_attachment_create(IM_ACTION_DL_ATTACHMENT, conversation_id, message_index, out);
}

// Sets the same start function for a new and a loaded action. It sets no notify function, as work
// on local files need not stop when the connection is lost.
error_code im_action_copymove_attachment_create(uint64_t conversation_id, uint32_t message_index, bool move,
                                                im_action **out) {
  error_code err = make(move ? IM_ACTION_MOVE_ATTACHMENT : IM_ACTION_COPY_ATTACHMENT, conversation_id, message_index,
                        out);
  if (err != ERROR_SUCCESS) return err;
  (*out)->submitted = copymove_submitted;
  (*out)->loaded = copymove_submitted;
  (*out)->cancel = upload_cancel;
  return ERROR_SUCCESS;
}
