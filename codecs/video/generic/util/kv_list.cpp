/*
 * Builds and empties lists of name and value texts held in heap blocks. Separate texts and a
 * single "name=value" text both end in one helper, which allocates an entry, copies the cut texts
 * into it and appends it, so the list keeps the order of the calls. A failed allocation ends the
 * process with status 1.
 */
#include "codecs/video/generic/util/kv_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/os/alloc.h"

namespace {

// Takes a length because a name inside "name=value" has no terminator of its own.
void copy_text(char *dst, const char *src, size_t length) {
  if (length > KV_LIST_TEXT_SIZE - 1) length = KV_LIST_TEXT_SIZE - 1;
  memcpy(dst, src, length);
  dst[length] = '\0';
}

void add(kv_list *list, const char *name, size_t name_length, const char *value) {
  auto *e = static_cast<kv_list_entry *>(small_alloc(sizeof(kv_list_entry)));
  if (e == nullptr) {
    fprintf(stderr, "Out of memory for parameter '%s'\n", value);
    exit(1);
  }
  copy_text(e->name, name, name_length);
  copy_text(e->value, value, strlen(value));
  dlist_push_back_i(list, e);
}

}  // namespace

void kv_list_add(kv_list *list, const char *name, const char *value) {
  add(list, name, strlen(name), value);
}

void kv_list_delete(kv_list *list) {
  while (void *e = dlist_pop_back(list)) small_free(e);
}

void add_set_param(kv_list *list, const char *text) {
  const char *eq = strchr(text, '=');
  if (eq == nullptr) {
    fprintf(stderr, "Invalid syntax: argument must be 'key=value' (got '%s' instead)\n", text);
    exit(1);
  }
  // "a=b=c" gives a name of length 1 and the value "b=c"; "empty=" gives an empty value.
  add(list, text, static_cast<size_t>(eq - text), eq + 1);
}
