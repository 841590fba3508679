// Avatars through the local API: a group's picture set or removed, the
// avatars changed since a sequence, a high-resolution picture fetched and a
// missing local file reported.

#include <cinttypes>

#include "base/qzc/debug/debug.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_im.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/action/state_offline.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/im_avatar_controller.h"
#include "phone/im/im_model.h"

namespace {

constexpr uint32_t GROUP_CONVERSATION = 1;

// The key of a known group conversation, or the action's error.
error_code group_key(action *a, im_avatar_key *key) {
  // The key is written only when the conversation was found and is a group; after an error the
  // caller must not use it. The type is read only after a successful lookup, as the pointer may be
  // null until then.
  im_conversation *c = nullptr;
  uint64_t id = 0;
  error_code err = action_im_find_conversation(a, &c, &id);
  if (err == ERROR_SUCCESS && c->type != GROUP_CONVERSATION) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%" PRIu64 " is not a group conversation", id);
    return ERROR_INVALID_ARGUMENT;
  }
  if (err == ERROR_SUCCESS) im_avatar_key_from_conversation_id(key, id);
  return err;
}

error_code target_key(action *a, im_avatar_key *key) {
  const char *target = nullptr;
  error_code err = action_arg_string_ref(a, "target", &target);
  if (err != ERROR_SUCCESS) return err;
  err = im_avatar_key_from_target_str(target, key);
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "failed to parse target: \"%s\"", target);
  return err;
}

error_code set_avatar(action *a) {
  im_avatar_key key;
  error_code err = group_key(a, &key);
  return err == ERROR_SUCCESS ? qz_im_upload_avatar(a, &key) : err;
}

error_code unset_avatar(action *a) {
  im_avatar_key key;
  error_code err = group_key(a, &key);
  if (err == ERROR_SUCCESS) im_avatar_controller_delete(im_avatar_controller_get(), &key);
  return err;
}

// Writes one entry: the key as text, the type, and for an uploaded picture the path of its small
// local file. With uploads off, an entry of the uploaded type is reported as the default type and
// so gets no path either.
error_code add_result(arbitree_node *results, const im_avatar_entry *e, bool uploads_on, const path *folder) {
  arbitree_node *o = nullptr;
  char text[IM_AVATAR_KEY_TEXT];
  im_avatar_key_text_of(&e->key, text, sizeof text);
  error_code err = arbitree_add_object_to_array(results, &o);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(o, "target", text);
  uint32_t type = uploads_on ? e->value.type : CONTACT_AVATAR_TYPE_DEFAULT;
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "type", type);
  // One return for two cases: an error so far, or a complete entry that has no file to name.
  if (err != ERROR_SUCCESS || type != CONTACT_AVATAR_TYPE_QZ_UPLOADED || !folder) return err;
  char name[IM_AVATAR_FILENAME];
  im_avatar_local_filename(&e->key, &e->value, IM_AVATAR_SIZE_SMALL, name, sizeof name);
  path file;
  // The folder is shared by the whole page, so the name goes onto a copy; appending to the folder
  // itself would pile one name on the next.
  path_init_clone(&file, folder);
  char full[PATH_CHARS * 4];
  if (path_append_c(&file, name) != ERROR_SUCCESS) return ERROR_OVERFLOW;
  return arbitree_add_string_to_object_copied(o, "path", path_cstr(&file, full, sizeof full));
}

error_code list_avatars(action *a) {
  int64_t start = 0, count = 0, since = 0;
  error_code err = action_arg_integer(a, "start", &start);
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "count", &count);
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "change_sequence", &since);
  if (err != ERROR_SUCCESS) return err;
  // This limit guards the page array below, which has room for exactly IM_AVATAR_FIND_MAX entries,
  // and it makes the later cast of count lossless.
  if (count < 1 || count > IM_AVATAR_FIND_MAX) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "count must be between 1 and %d", IM_AVATAR_FIND_MAX);
    return ERROR_INVALID_ARGUMENT;
  }
  // Outside input: a start or sequence outside 32 bits would wrap.
  if (start < 0 || start > UINT32_MAX || since < 0 || since > UINT32_MAX) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "start and change_sequence must be between 0 and %u",
                     UINT32_MAX);
    return ERROR_INVALID_ARGUMENT;
  }
  im_avatar_entry page[IM_AVATAR_FIND_MAX];
  size_t n = im_avatar_model_find_dirty(im_avatar_model_get(), static_cast<uint32_t>(since),
                                        static_cast<uint32_t>(start), static_cast<uint32_t>(count), page);
  const phone_offline_state_record *offline = phone_offline_state();
  // A missing record counts as uploads being off.
  bool uploads_on = offline && offline->avatar_upload;
  path folder;
  const im_attachment_store *store = im_attachment_store_get();
  // Without a store the folder stays uninitialised, which is why the loop then passes null and the
  // entries go out without paths.
  if (store) im_attachment_store_path_init_avatars(store, &folder);
  arbitree_node *results = nullptr;
  err = arbitree_make_object(a->response);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(a->response, &results, "results");
  // The first entry that fails ends the loop, and the shared error below then covers whichever
  // step went wrong.
  for (size_t i = 0; i < n && err == ERROR_SUCCESS; i++)
    err = add_result(results, &page[i], uploads_on, store ? &folder : nullptr);
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err;
}

// Completes what download_high_res started: the user pointer is the waiting action, and the answer
// is the picture's path as a string or an error. Finishing comes last, when the response or error
// is in place, and happens on both outcomes.
void high_res_done(error_code err, const char *path, void *user) {
  auto *a = static_cast<action *>(user);
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "Download failed, err = %p{error}", &err);
  } else {
    QZ_ASSERT(path, "a downloaded avatar without a path");
    if (arbitree_make_string_copied(a->response, path) != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  }
  action_finish(a);
}

error_code download_high_res(action *a) {
  im_avatar_key key;
  error_code err = target_key(a, &key);
  if (err != ERROR_SUCCESS) return err;
  im_avatar_controller *c = im_avatar_controller_get();
  err = c ? im_avatar_controller_download_high_res(c, high_res_done, a, &key) : ERROR_NOT_INITIALISED;
  if (err != ERROR_SUCCESS) {
    // The target is read again for the message because the key holds only its parsed form.
    // target_key has already read it once without error.
    const char *target = nullptr;
    action_arg_string_ref(a, "target", &target);
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "failed to download target: \"%s\", err = %p{error}", target,
                     &err);
    return err;
  }
  // Tells the caller that the answer is still to come; high_res_done finishes the action later.
  return ERROR_NO_DATA_YET;
}

error_code file_not_found(action *a) {
  im_avatar_key key;
  error_code err = target_key(a, &key);
  if (err != ERROR_SUCCESS) return err;
  // The report succeeds even when there is no controller to reset the avatar.
  if (im_avatar_controller *c = im_avatar_controller_get()) im_avatar_controller_reset_avatar(c, &key);
  return ERROR_SUCCESS;
}

}  // namespace

error_code action_im_set_avatar(action *a) { return set_avatar(a); }
error_code action_im_unset_avatar(action *a) { return unset_avatar(a); }
error_code action_im_avatars(action *a) { return list_avatars(a); }
error_code action_im_avatar_download_high_res(action *a) { return download_high_res(a); }
error_code action_im_avatar_file_not_found(action *a) { return file_not_found(a); }
