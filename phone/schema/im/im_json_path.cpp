#include "phone/schema/im/im_json_path.h"

#include <cstring>

#include "base/hash/one_at_a_time.h"
#include "base/qzc/ds/strbuf.h"

void im_json_path_text(const im_json_path *path, const char *property, char *out, size_t size) {
  strbuf sb;
  strbuf_init(&sb, out, size);
  int shown = path->depth < IM_JSON_PATH_DEPTH ? path->depth : IM_JSON_PATH_DEPTH;
  for (int i = 0; i < shown; i++) {
    if (i) strbuf_append(&sb, ".");
    strbuf_append(&sb, path->names[i]);
  }
  if (property) {
    if (shown) strbuf_append(&sb, ".");
    strbuf_append(&sb, property);
  }
}

int im_json_property_index(const im_json_property *table, int count, const char *key) {
  uint32_t hash = one_at_a_time_hash(key);
  for (int i = 0; i < count; i++)
    if (table[i].hash == hash && strcmp(table[i].key, key) == 0) return i;
  return -1;
}
