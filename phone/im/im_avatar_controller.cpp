/*
 * Moves avatar pictures between local files and the storage service. An announced version is
 * compared with the model first, and only an uploaded picture that is needed leads to a fetch; the
 * model learns of it when the file has arrived. An upload is a chain of two operations, where the
 * end of the first starts the second and a failed one waits on a timer. Each fetch or upload has a
 * record in the controller's lists, which is also its callback's user pointer, so it must stay
 * allocated until the final report or a cancel. Deletions need no record.
 */
#include "phone/im/im_avatar_controller.h"

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/im/im_action_attachment.h"

namespace {

constexpr size_t REMOTE_PATH_LEN = 1024;
// The wait after a first ERROR_IO. It doubles with each further one, so 2000, 4000 and 8000 ms, as
// far as IM_ATTACHMENT_RETRY_MAX_MS allows.
constexpr int64_t RETRY_FIRST_MS = 2000;

struct upload_step {
  int32_t resolution;
  int32_t header_index;
  const char *remote_file;
  const char *suffix;
};
// The order matters: the change id reported for the first entry becomes the sequence sent with the
// second, and only the second path ends in "?commit".
const upload_step STEPS[2] = {{1, 0, "highres", ""}, {0, 2, "300x300", "?commit"}};

// One running fetch, owned by the controller's fetches list until fetch_done or the controller's
// destruction frees it. The link stays the first member, since the list calls are handed the
// record itself and no offset.
struct fetch_record {
  dlist_node link;
  im_avatar_key key;
  uint32_t version;
  uint32_t type;
  uint32_t error_count;
  uint32_t size;
  im_avatar_controller *controller;
  im_avatar_download_fn callback;
  void *user;
  uint32_t op_id;
};

// One step of an upload, either running or waiting for its retry. A following step or a retry gets
// a new record, so path and crop are kept here to start it from. An op_id of 0 means that no
// operation is running.
struct upload_record {
  dlist_node link;
  im_avatar_key key;
  char *path;
  int32_t x, y, w, h;
  uint32_t step;
  uint32_t version;
  im_avatar_controller *controller;
  qzloop_timer retry_timer;  // "upload_retry_timer"
  bool retry_scheduled;
  int64_t backoff_ms;
  uint32_t op_id;
};

// The storage node's name goes into every path: a name of anything but
// letters, digits, dots and dashes could step outside the avatar folders.
bool node_name_ok(const char *name) {
  // An empty name would give a path without its first folder.
  if (!name[0]) return false;
  for (const char *p = name; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  }
  return true;
}

// A new controller is zeroed and so has an empty node name: fetches, uploads and deletions are
// refused until a usable one is set.
bool can_transfer(const im_avatar_controller *c) { return node_name_ok(c->node_fqdn); }

// Builds the path of one picture, or of the key's whole avatar when file is null. With node "n1",
// path mod 3, org 7 and conversation 42, the second upload step gets
// "/n1/avatar/3/7/ImConvId-42/0/300x300?commit". False means that the text did not fit, and out
// must not be used.
bool remote_path(const im_avatar_controller *c, const im_avatar_key *key, const char *file, const char *suffix,
                 char *out) {
  char text[IM_AVATAR_KEY_TEXT];
  im_avatar_key_text_of(key, text, sizeof text);
  int w = snprintf(out, REMOTE_PATH_LEN, "/%s/avatar/%u/%u/%s/0", c->node_fqdn, im_avatar_key_path_mod(key),
                   c->org_uid, text);
  // snprintf returns the length it wanted, not what it wrote. Without this check a cut first part
  // would make the remaining size wrap round to a huge number.
  if (w > 0 && w < static_cast<int>(REMOTE_PATH_LEN) && file) {
    size_t n = static_cast<size_t>(w);
    w += snprintf(out + n, REMOTE_PATH_LEN - n, "/%s%s", file, suffix ? suffix : "");
  }
  return w > 0 && w < static_cast<int>(REMOTE_PATH_LEN);
}

char *copy_text(const char *text) {
  size_t n = strlen(text) + 1;
  auto *out = static_cast<char *>(small_alloc(n));
  if (out) memcpy(out, text, n);
  return out;
}

// A new operation aimed at the storage service; null when it cannot be made.
im_attachment_op *make_op(const im_avatar_controller *c, uint32_t type, const char *path) {
  im_attachment_op *op = im_attachment_op_create(type);
  if (!op) return nullptr;
  im_attachment_op_fill_identity(op);
  op->storage_port = c->storage_port;
  op->remote_host = copy_text("sapi");
  op->remote_path = copy_text(path);
  // The operation is freed here even if just one copy failed, so callers have a single null to
  // check.
  if (!op->remote_host || !op->remote_path) {
    im_attachment_op_free(op);
    return nullptr;
  }
  return op;
}

im_attachment_worker *worker() { return im_attachment_worker_get(); }

// Takes the operation over in every case: when it cannot be submitted it is freed here, so callers
// clean up their own record but must not touch the operation again.
error_code submit(im_attachment_op *op, im_attachment_result_fn done, void *user, uint32_t *id) {
  im_attachment_worker *w = worker();
  error_code err = w ? im_attachment_worker_submit_op(w, op, done, user, id) : ERROR_NOT_INITIALISED;
  if (err != ERROR_SUCCESS) im_attachment_op_free(op);
  return err;
}

void fetch_done(uint32_t, im_attachment_op_state *state, void *user) {
  // The operation has not ended yet, and its final report still needs the record.
  if (state->err == ERROR_NO_DATA_YET) return;
  auto *f = static_cast<fetch_record *>(user);
  im_avatar_controller *c = f->controller;
  error_code err = state->err;
  char file[PATH_CHARS * 4] = "";
  if (err == ERROR_SUCCESS) {
    QZ_DEBUG(DEBUG_IM, "Avatar download complete.");
    path_cstr(&state->file, file, sizeof file);
    im_avatar_value value = {f->version, f->type, 0, f->error_count};
    // Only now does the model hear of the version, so an entry for an uploaded avatar pushed from
    // here has its file already. After a high-res fetch the model normally has this version and
    // type, and ignores the push.
    im_avatar_model_push(c->model, &value, &f->key);
  } else {
    QZ_DEBUG(DEBUG_IM, "Avatar download failed, err = %p{error}.", &err);
  }
  // Unlinked before the callback runs, so a callback that leads to another fetch does not find
  // this finished one in the list.
  dlist_remove_i(&c->fetches, f);
  // The path points into this function's buffer: a callback that wants it later has to copy it.
  if (f->callback) f->callback(err, err == ERROR_SUCCESS ? file : nullptr, f->user);
  small_free(f);
}

// Starts one download and returns at once; fetch_done finishes it. The callback is called only if
// this returned ERROR_SUCCESS. Callers pass uploaded avatars only, because the local file name
// exists just for those.
error_code fetch(im_avatar_controller *c, const im_avatar_key *key, uint32_t version, uint32_t type, uint32_t size,
                 uint32_t error_count, im_avatar_download_fn callback, void *user) {
  if (!can_transfer(c)) return ERROR_INVALID_ARGUMENT;
  char path[REMOTE_PATH_LEN];
  if (!remote_path(c, key, im_avatar_remote_filename(size), nullptr, path)) {
    QZ_WARN(DEBUG_IM, "Avatar path of %p{im_avatar_key} is too long", key);
    return ERROR_INVALID_ARGUMENT;
  }
  im_attachment_op *op = make_op(c, IM_ATT_OP_DOWNLOAD_AVATAR, path);
  auto *f = static_cast<fetch_record *>(small_alloc(sizeof(fetch_record)));
  if (!op || !f) {
    QZ_WARN(DEBUG_IM, "Avatar fetch of %p{im_avatar_key} not started: out of memory", key);
    if (op) im_attachment_op_free(op);
    small_free(f);
    return ERROR_OUT_OF_MEMORY;
  }
  memset(f, 0, sizeof *f);
  *f = {{}, *key, version, type, error_count, size, c, callback, user, 0};
  im_avatar_value value = {version, type, 0, error_count};
  // The version is part of the name, so a new picture does not overwrite the old one: conversation
  // 42 at version 7 gives "ImConvId-42-7-1-small.jpg".
  im_avatar_local_filename(key, &value, size, op->avatar_name, sizeof op->avatar_name);
  // Linked before submitting, as fetch_done unlinks the record without asking whether it is in the
  // list.
  dlist_push_back_i(&c->fetches, f);
  error_code err = submit(op, fetch_done, f, &f->op_id);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Avatar fetch of %p{im_avatar_key} not submitted, err = %p{error}", key, &err);
    dlist_remove_i(&c->fetches, f);
    small_free(f);
    return ERROR_OUT_OF_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Size is compared too, so a high-res download in progress does not hold back the small picture of
// the same version.
bool fetching(const im_avatar_controller *c, const im_avatar_key *key, uint32_t version, uint32_t size) {
  for (auto *f = static_cast<fetch_record *>(dlist_head(&c->fetches)); f;
       f = static_cast<fetch_record *>(dlist_next_i(f)))
    if (f->size == size && f->version == version && im_avatar_keys_equal(&f->key, key)) return true;
  return false;
}

// The record must be out of the uploads list already. Destroying the timer with it keeps a waiting
// retry from firing on freed memory.
void upload_free(upload_record *u) {
  qzloop_timer_destroy(&u->retry_timer);
  small_free(u->path);
  small_free(u);
}

// Declared ahead because the functions form a circle: start_step submits with upload_done, which
// starts the next step or schedules retry_fired, and both call start_step again.
error_code start_step(im_avatar_controller *c, const im_avatar_key *key, const char *source, int32_t x, int32_t y,
                      int32_t w, int32_t h, uint32_t step, uint32_t version, int64_t backoff_ms);

void retry_fired(qzloop_timer *, void *arg) {
  auto *u = static_cast<upload_record *>(arg);
  im_avatar_controller *c = u->controller;
  // Taken out first, or the search below would find this very record and every retry would be
  // dropped.
  dlist_remove_i(&c->uploads, u);
  bool other = false;
  // Records waiting for their own retry are in the list as well. Of two waiting uploads for one
  // key, the first to fire gives way to the other.
  for (auto *o = static_cast<upload_record *>(dlist_head(&c->uploads)); o && !other;
       o = static_cast<upload_record *>(dlist_next_i(o)))
    other = im_avatar_keys_equal(&o->key, &u->key);
  if (other) {
    QZ_DEBUG(DEBUG_IM, "Avatar upload %p{im_avatar_key} retry. Nothing to do, alternative upload exists.", &u->key);
  } else {
    QZ_DEBUG(DEBUG_IM, "Avatar upload %p{im_avatar_key} retrying.", &u->key);
    if (!c->enabled) {
      QZ_WARN(DEBUG_IM, "Attempt to upload avatar %p{im_avatar_key} while feature disabled", &u->key);
    } else {
      const im_avatar_value *v = im_avatar_model_find(c->model, &u->key);
      // Whichever step failed, the retry begins again at step 0 with the version the model knows
      // now. The wait so far is handed on, so that another failure doubles it instead of starting
      // at 2000 ms.
      start_step(c, &u->key, u->path, u->x, u->y, u->w, u->h, 0, v ? v->version : 0, u->backoff_ms);
    }
  }
  // Freed last, since start_step reads the key and path out of this record while it makes its own
  // copies.
  upload_free(u);
}

void upload_done(uint32_t, im_attachment_op_state *state, void *user) {
  if (state->err == ERROR_NO_DATA_YET) return;
  auto *u = static_cast<upload_record *>(user);
  im_avatar_controller *c = u->controller;
  error_code err = state->err;
  const char *scale = STEPS[u->step].remote_file;
  // The operation is over, so a later destroy must not try to cancel it while the record waits for
  // its retry.
  u->op_id = 0;
  if (err == ERROR_IO) {
    // The service or the way to it failed: try again later, waiting longer
    // each time.
    u->backoff_ms = u->backoff_ms ? u->backoff_ms * 2 : RETRY_FIRST_MS;
    if (u->backoff_ms > IM_ATTACHMENT_RETRY_MAX_MS) u->backoff_ms = IM_ATTACHMENT_RETRY_MAX_MS;
    QZ_DEBUG(DEBUG_IM, "Avatar upload %p{im_avatar_key} [scale=%s] failed, err = %p{error}. Scheduling retry.",
             &u->key, scale, &err);
    if (qzloop_timer_schedule_rel(&u->retry_timer, qz_dur_from_ms(u->backoff_ms), retry_fired, u) ==
        ERROR_SUCCESS) {
      u->retry_scheduled = true;
      // The record stays linked and allocated, as it is the timer's argument. If scheduling fails,
      // control falls through and the upload is given up.
      return;
    }
    QZ_WARN(DEBUG_IM, "Avatar upload %p{im_avatar_key} retry not scheduled", &u->key);
  } else if (err == ERROR_SUCCESS && u->step == 0) {
    QZ_DEBUG(DEBUG_IM, "Avatar upload %p{im_avatar_key} [scale=%s] complete. Starting next upload [scale=%s].",
             &u->key, scale, STEPS[1].remote_file);
    // The wait is passed on here too: if step 0 failed once and then succeeded, a first ERROR_IO
    // in step 1 waits 4000 ms, not 2000.
    start_step(c, &u->key, u->path, u->x, u->y, u->w, u->h, 1, state->change_id, u->backoff_ms);
  } else if (err == ERROR_SUCCESS) {
    QZ_DEBUG(DEBUG_IM, "Avatar upload %p{im_avatar_key} [scale=%s] complete. All scales uploaded.", &u->key, scale);
  } else {
    QZ_DEBUG(DEBUG_IM, "Avatar upload %p{im_avatar_key} [scale=%s] failed, err = %p{error}.", &u->key, scale, &err);
  }
  dlist_remove_i(&c->uploads, u);
  upload_free(u);
}

error_code start_step(im_avatar_controller *c, const im_avatar_key *key, const char *source, int32_t x, int32_t y,
                      int32_t w, int32_t h, uint32_t step, uint32_t version, int64_t backoff_ms) {
  if (!can_transfer(c)) return ERROR_INVALID_ARGUMENT;
  const upload_step &s = STEPS[step];
  char path[REMOTE_PATH_LEN];
  if (!remote_path(c, key, s.remote_file, s.suffix, path)) {
    QZ_WARN(DEBUG_IM, "Avatar path of %p{im_avatar_key} is too long", key);
    return ERROR_INVALID_ARGUMENT;
  }
  im_attachment_op *op = make_op(c, IM_ATT_OP_UPLOAD_AVATAR, path);
  auto *u = static_cast<upload_record *>(small_alloc(sizeof(upload_record)));
  char *source_copy = copy_text(source);
  // The flag records whether the timer was really created, because the cleanup below may destroy
  // only a timer that exists, and u itself may be null.
  bool timer = u && qzloop_timer_create(c->loop, "upload_retry_timer", &u->retry_timer) == ERROR_SUCCESS;
  if (!op || !u || !source_copy || !timer) {
    QZ_WARN(DEBUG_IM, "Avatar upload of %p{im_avatar_key} not started: out of memory", key);
    if (op) im_attachment_op_free(op);
    if (timer) qzloop_timer_destroy(&u->retry_timer);
    small_free(u);
    small_free(source_copy);
    return ERROR_OUT_OF_MEMORY;
  }
  path_init_cstr(&op->item, source);
  op->crop_x = x;
  op->crop_y = y;
  op->crop_width = w;
  op->crop_height = h;
  op->resolution = s.resolution;
  op->header_index = s.header_index;
  op->sequence = version;
  u->key = *key;
  u->path = source_copy;
  u->x = x;
  u->y = y;
  u->w = w;
  u->h = h;
  u->step = step;
  u->version = version;
  u->controller = c;
  u->retry_scheduled = false;
  u->backoff_ms = backoff_ms;
  u->op_id = 0;
  dlist_push_back_i(&c->uploads, u);
  // On failure submit has freed the operation, which leaves only the record to unlink and free.
  error_code err = submit(op, upload_done, u, &u->op_id);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Avatar upload of %p{im_avatar_key} not submitted, err = %p{error}", key, &err);
    dlist_remove_i(&c->uploads, u);
    upload_free(u);
    return ERROR_OUT_OF_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Uses neither a record nor the controller, so a deletion may end after the controller has gone.
void delete_done(uint32_t, im_attachment_op_state *state, void *) {
  if (state->err == ERROR_NO_DATA_YET) return;
  if (state->err == ERROR_SUCCESS) QZ_DEBUG(DEBUG_IM, "Avatar deletion complete.");
  else QZ_DEBUG(DEBUG_IM, "Avatar deletion failed, err = %p{error}.", &state->err);
}

}  // namespace

error_code im_avatar_controller_create(im_avatar_model *model, qzloop *loop, im_avatar_controller **out) {
  im_avatar_key_register_printf();
  auto *c = static_cast<im_avatar_controller *>(small_alloc(sizeof(im_avatar_controller)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  // Zeroing leaves the node name empty, which holds back transfers until one is set. The model and
  // the loop are borrowed: destroy does not free them, so they must outlive the controller.
  memset(c, 0, sizeof *c);
  c->model = model;
  c->loop = loop;
  dlist_init(&c->fetches);
  dlist_init(&c->uploads);
  c->enabled = true;
  *out = c;
  return ERROR_SUCCESS;
}

void im_avatar_controller_destroy(im_avatar_controller *c) {
  if (!c) return;
  // Operations still running would report to freed records: they end
  // silently. Without any, no worker is asked for (and so never made).
  im_attachment_worker *w = dlist_empty(&c->fetches) && dlist_empty(&c->uploads) ? nullptr : worker();
  // The callback of a fetch dropped here is not called, so its owner must not count on an answer
  // once the controller is destroyed.
  while (auto *f = static_cast<fetch_record *>(dlist_pop_front(&c->fetches))) {
    if (w && f->op_id) im_attachment_worker_cancel_op(w, f->op_id, false);
    small_free(f);
  }
  while (auto *u = static_cast<upload_record *>(dlist_pop_front(&c->uploads))) {
    // An upload waiting for its retry has op_id 0: there is nothing to cancel, and upload_free
    // stops its timer.
    if (w && u->op_id) im_attachment_worker_cancel_op(w, u->op_id, false);
    upload_free(u);
  }
  small_free(c);
}

// Read when an operation is made, so transfers already started keep the port they were given. The
// same holds for the org uid and the node name, which are written into the path.
void im_avatar_controller_set_storage_port_of(im_avatar_controller *c, uint32_t port) {
  QZ_DEBUG(DEBUG_IM, "set_storage_port %u", port);
  c->storage_port = port;
}

void im_avatar_controller_set_org_uid_of(im_avatar_controller *c, uint32_t org_uid) {
  QZ_DEBUG(DEBUG_IM, "set_org_uid %u", org_uid);
  c->org_uid = org_uid;
}

void im_avatar_controller_set_node_fqdn_of(im_avatar_controller *c, const char *fqdn) {
  QZ_DEBUG(DEBUG_IM, "set_node_fqdn %s", fqdn);
  snprintf(c->node_fqdn, sizeof c->node_fqdn, "%s", fqdn);
  if (!node_name_ok(c->node_fqdn))
    QZ_WARN(DEBUG_IM, "Storage node name \"%s\" refused: no avatar transfer starts until another arrives",
            c->node_fqdn);
}

// The switch is looked at when an upload is asked for or retried; fetches and deletions do not
// depend on it.
void im_avatar_controller_set_enabled_of(im_avatar_controller *c, bool enabled) {
  if (c->enabled == enabled) return;
  c->enabled = enabled;
  im_avatar_model_bump_all(c->model);
}

void im_avatar_controller_push(im_avatar_controller *c, uint32_t type, uint32_t version, const im_avatar_key *key) {
  const im_avatar_value *v = im_avatar_model_find(c->model, key);
  // Version 0 for a key that is not cached leaves nothing to replace.
  if (version == 0 && !v) {
    QZ_TRACE(DEBUG_IM, "Nothing to do for %p{im_avatar_key} [version=%u], not in cache.", key, version);
    return;
  }
  // A version that is not newer still counts if its type differs, for instance a default avatar
  // announced at version 5 over an uploaded one cached at 5. The exception is an entry that has
  // used up its errors: it stays as it is until a higher version comes.
  if (v && v->version >= version) {
    if (v->type == type) {
      QZ_TRACE(DEBUG_IM, "Nothing to do for %p{im_avatar_key} [version=%u], already cached version=%u.", key, version,
               v->version);
      return;
    }
    if (v->error_count >= IM_AVATAR_MAX_ERRORS) {
      QZ_DEBUG(DEBUG_IM, "Nothing to do for %p{im_avatar_key} [version=%u], error_count=%u.", key, version,
               v->error_count);
      return;
    }
  }
  // The model does not change while a fetch runs, so a repeated announcement would pass the checks
  // above and download the same file twice.
  if (fetching(c, key, version, IM_AVATAR_SIZE_SMALL)) {
    QZ_TRACE(DEBUG_IM, "Nothing to do for %p{im_avatar_key} [version=%u], already fetching.", key, version);
    return;
  }
  QZ_DEBUG(DEBUG_IM, "Pushed avatar update for %p{im_avatar_key} [version=%u,type=%u].", key, version, type);
  if (type == CONTACT_AVATAR_TYPE_QZ_UPLOADED) {
    fetch(c, key, version, type, IM_AVATAR_SIZE_SMALL, 0, nullptr, nullptr);
    return;
  }
  if (type != CONTACT_AVATAR_TYPE_DEFAULT)
    QZ_WARN(DEBUG_IM, "Unhandled avatar type in update for %p{im_avatar_key} [version=%u,type=%u].", key, version,
            type);
  // No file is needed for a default avatar, so the model is updated at once. Types not known here
  // are stored as default too.
  im_avatar_value value = {version, CONTACT_AVATAR_TYPE_DEFAULT, 0, 0};
  im_avatar_model_push(c->model, &value, key);
}

error_code im_avatar_controller_download_high_res(im_avatar_controller *c, im_avatar_download_fn callback, void *user,
                                                  const im_avatar_key *key) {
  const im_avatar_value *v = im_avatar_model_find(c->model, key);
  if (!v) {
    QZ_WARN(DEBUG_IM, "Download high res avatar %p{im_avatar_key} failed, unknown target.", key);
    return ERROR_INVALID_ARGUMENT;
  }
  if (v->type != CONTACT_AVATAR_TYPE_QZ_UPLOADED) {
    QZ_WARN(DEBUG_IM, "Download high res avatar %p{im_avatar_key} failed, avatar type is not QZ_UPLOADED.", key);
    return ERROR_INVALID_ARGUMENT;
  }
  return fetch(c, key, v->version, v->type, IM_AVATAR_SIZE_HIGH_RES, 0, callback, user);
}

void im_avatar_controller_upload(im_avatar_controller *c, const char *path, const im_avatar_crop *crop,
                                 const im_avatar_key *key) {
  if (!c) return;
  if (!c->enabled) {
    QZ_WARN(DEBUG_IM, "Attempt to upload avatar %p{im_avatar_key} while feature disabled", key);
    return;
  }
  const im_avatar_value *v = im_avatar_model_find(c->model, key);
  // An avatar not in the model is sent with sequence 0, and the wait starts at 0, meaning no
  // failure yet. The path and crop are copied, so the caller may release both. The model is not
  // changed by an upload, not even when it succeeds.
  start_step(c, key, path, crop->x, crop->y, crop->w, crop->h, 0, v ? v->version : 0, 0);
}

void im_avatar_controller_delete(im_avatar_controller *c, const im_avatar_key *key) {
  if (!c) return;
  const im_avatar_value *v = im_avatar_model_find(c->model, key);
  if (!v) {
    QZ_WARN(DEBUG_IM, "Delete avatar %p{im_avatar_key} failed, unknown target.", key);
    return;
  }
  char path[REMOTE_PATH_LEN];
  if (!can_transfer(c)) {
    QZ_WARN(DEBUG_IM, "Delete avatar %p{im_avatar_key} not started: no usable storage node name", key);
    return;
  }
  // Without a file name the path ends at the key's avatar, above both sizes.
  if (!remote_path(c, key, nullptr, nullptr, path)) {
    QZ_WARN(DEBUG_IM, "Delete avatar %p{im_avatar_key} not started: remote path too long", key);
    return;
  }
  im_attachment_op *op = make_op(c, IM_ATT_OP_DELETE_AVATAR, path);
  if (!op) {
    QZ_WARN(DEBUG_IM, "Avatar deletion of %p{im_avatar_key} not started: out of memory", key);
    return;
  }
  op->reference_seq = v->version;
  uint32_t id = 0;
  // The id is not kept, so a deletion cannot be cancelled later. The model's entry stays in place
  // as well.
  error_code err = submit(op, delete_done, nullptr, &id);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "Avatar deletion of %p{im_avatar_key} not submitted, err = %p{error}", key, &err);
}

void im_avatar_controller_reset_avatar(im_avatar_controller *c, const im_avatar_key *key) {
  const im_avatar_value *found = im_avatar_model_find(c->model, key);
  if (!found) {
    QZ_DEBUG(DEBUG_IM, "Request to reset avatar %p{im_avatar_key}. Nothing to do.", key);
    return;
  }
  // Copied because found points into the model, and the eviction below removes that entry.
  im_avatar_value v = *found;
  QZ_DEBUG(DEBUG_IM, "Request to reset avatar %p{im_avatar_key}.", key);
  QZ_DEBUG(DEBUG_IM, "Evict avatar %p{im_avatar_key} [version=%u,type=%u].", key, v.version, v.type);
  // The entry has to go first: the model ignores a push of the type and version it already has.
  im_avatar_model_evict(c->model, key);
  // The count travels with the fetch into the new entry. Resets at counts 0, 1 and 2 fetch again
  // with 1, 2 and 3, and a reset at 3 gives up. If the fetch fails, the key stays out of the
  // model.
  if (v.type == CONTACT_AVATAR_TYPE_QZ_UPLOADED && v.error_count < IM_AVATAR_MAX_ERRORS) {
    fetch(c, key, v.version, v.type, IM_AVATAR_SIZE_SMALL, v.error_count + 1, nullptr, nullptr);
  } else if (v.type == CONTACT_AVATAR_TYPE_QZ_UPLOADED) {
    QZ_INFO(DEBUG_IM, "Giving up on %p{im_avatar_key} [version=%u,type=%u]. error_count=%u.", key, v.version, v.type,
            v.error_count);
    // Keeping the count at its limit makes im_avatar_controller_push refuse the same uploaded
    // version when it is announced again. A higher version gets through and starts from 0 errors.
    im_avatar_value fallback = {v.version, CONTACT_AVATAR_TYPE_DEFAULT, 0, v.error_count};
    im_avatar_model_push(c->model, &fallback, key);
  } else if (v.type == CONTACT_AVATAR_TYPE_DEFAULT) {
    im_avatar_value again = {v.version, CONTACT_AVATAR_TYPE_DEFAULT, 0, 0};
    im_avatar_model_push(c->model, &again, key);
  }
}
