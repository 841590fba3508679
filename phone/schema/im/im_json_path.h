#pragma once
// The record path that the generated IM record codecs name in their error
// lines, and their property tables.

#include <cstddef>
#include <cstdint>

constexpr int IM_JSON_PATH_DEPTH = 8;

struct im_json_path {
  const char *names[IM_JSON_PATH_DEPTH];
  int depth;  // may exceed IM_JSON_PATH_DEPTH; deeper names are not shown
};

// Holds one record's name on the path while it is decoded or encoded.
struct im_json_path_scope {
  im_json_path_scope(im_json_path *p, const char *name) : path(p) {
    if (path->depth < IM_JSON_PATH_DEPTH) path->names[path->depth] = name;
    path->depth++;
  }
  ~im_json_path_scope() { path->depth--; }
  im_json_path_scope(const im_json_path_scope &) = delete;
  im_json_path_scope &operator=(const im_json_path_scope &) = delete;
  im_json_path *path;
};

struct im_json_property {
  const char *key;
  uint32_t hash;  // one-at-a-time hash of key
  bool required;
};

// "name.name.property", or the names alone when property is null.
void im_json_path_text(const im_json_path *path, const char *property, char *out, size_t size);
// Index of key in the table, or -1.
int im_json_property_index(const im_json_property *table, int count, const char *key);
