#pragma once
// An ordered list of (name, value) texts waiting to be applied to a codec.
// Entries are heap blocks owned by the list.

#include "base/qzc/ds/dlist.h"

enum { KV_LIST_TEXT_SIZE = 256 };

struct kv_list_entry {
  dlist_node links;
  char name[KV_LIST_TEXT_SIZE];
  char value[KV_LIST_TEXT_SIZE];
};

typedef dlist kv_list;

// Both texts are cut to 255 characters.
void kv_list_add(kv_list *list, const char *name, const char *value);
// Empties the list; it stays usable.
void kv_list_delete(kv_list *list);
// "name=value", split at the first '='. A text without '=' ends the process
// with status 1 after a message on standard error.
void add_set_param(kv_list *list, const char *text);
