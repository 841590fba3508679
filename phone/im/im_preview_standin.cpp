#include <cstring>

#include "base/qzc/os/alloc.h"
#include "phone/im/im_preview.h"

// Stand-in until messaging parses previews: their items are skipped, so a
// preview keeps its empty member list and its zeroed message.

namespace {

char *copy_text(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char *out = static_cast<char *>(small_alloc(n));
  if (out) memcpy(out, text, n);
  return out;
}

}  // namespace

error_code im_evsip_common_parse_message(bytebuf *, im_message *) { return ERROR_SUCCESS; }

error_code im_evsip_common_parse_member_list(bytebuf *, im_message_preview *) { return ERROR_SUCCESS; }

im_message *im_message_clone(const im_message *message) {
  im_message *copy = static_cast<im_message *>(small_alloc(sizeof *copy));
  if (!copy) return nullptr;
  *copy = *message;
  copy->text = copy_text(message->text);
  if (message->text && !copy->text) {
    small_free(copy);
    return nullptr;
  }
  return copy;
}

void im_message_free(im_message *message) {
  if (!message) return;
  small_free(message->text);
  small_free(message);
}

im_member *im_member_clone(const im_member *member) {
  im_member *copy = static_cast<im_member *>(small_alloc(sizeof *copy));
  if (!copy) return nullptr;
  *copy = *member;
  copy->name = copy_text(member->name);
  if (member->name && !copy->name) {
    small_free(copy);
    return nullptr;
  }
  return copy;
}

void im_member_free(im_member *member) {
  if (!member) return;
  small_free(member->name);
  small_free(member);
}
