// Attachment and preview paths as the message store keeps them: relative
// to the data folder when they lie in it, else as they are.

#include "base/qzc/os/alloc.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_records.h"

namespace {

using convert_fn = error_code (*)(const path *in, path *out);

void convert(char **text, convert_fn fn) {
  if (!*text || !**text) return;
  path p;
  if (path_init_cstr(&p, *text) != ERROR_SUCCESS || fn(&p, &p) != ERROR_SUCCESS) return;
  char out[PATH_CHARS * 4];
  path_cstr(&p, out, sizeof out);
  char *copy = nullptr;
  if (!im_copy_string(&copy, out)) return;
  small_free(*text);
  *text = copy;
}

}  // namespace

void im_attachment_paths_absolute(im_message *message) {
  convert(&message->attachment_path, im_attachment_store_make_abs);
  convert(&message->attachment_preview_path, im_attachment_store_make_abs);
}

void im_attachment_paths_relative(im_message *message) {
  convert(&message->attachment_path, im_attachment_store_make_rel);
  convert(&message->attachment_preview_path, im_attachment_store_make_rel);
}
