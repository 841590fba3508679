#pragma once
// Reading and writing the members of generated JSON records: strict types,
// the log lines of a failed read, and the key table lookup.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/arbitree.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/error.h"

namespace qz::phone::schema {

struct key_entry {
  const char *key;
  uint32_t hash;  // Jenkins one-at-a-time
};

uint32_t one_at_a_time(const char *text);
// The index of the key in the table, or -1; a key is hashed once and
// compared in full only with entries of the same hash.
int key_index(const key_entry *keys, int count, const char *key);

error_code not_object(const char *schema, const arbitree_node *node);
error_code wrong_type(const char *key, const arbitree_node *value);
error_code missing(const char *schema, const char *key);
error_code nested_failed(const char *key, const char *schema, error_code err);

error_code read_string(const char *key, const arbitree_node *value, std::string *out);
error_code read_integer(const char *key, const arbitree_node *value, int64_t *out);
error_code read_boolean(const char *key, const arbitree_node *value, bool *out);
error_code read_strings(const char *key, const arbitree_node *value, std::vector<std::string> *out);

template <typename R>
error_code read_record(const char *key, const char *schema, const arbitree_node *value, R *out) {
  if (arbitree_get_type(value) != ARBITREE_OBJECT) return ERROR_SYNTAX;
  error_code err = out->fromJson(value);
  return err == ERROR_SUCCESS ? err : nested_failed(key, schema, err);
}

// An array read over the list, resized to it, element by element.
template <typename T, typename Read>
error_code read_array(const char *key, const arbitree_node *value, std::vector<T> *out, Read read) {
  if (arbitree_get_type(value) != ARBITREE_ARRAY) return wrong_type(key, value);
  uint32_t count = 0;
  arbitree_array_size(value, &count);
  out->resize(count);
  arbitree_node *element = nullptr;
  for (size_t i = 0; i < count && arbitree_iterate_array(value, &element) == ERROR_SUCCESS; i++) {
    error_code err = read(element, &(*out)[i]);
    if (err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

template <typename R>
error_code read_records(const char *key, const char *schema, const arbitree_node *value, std::vector<R> *out) {
  return read_array(key, value, out, [&](const arbitree_node *element, R *record) {
    if (arbitree_get_type(element) != ARBITREE_OBJECT) return ERROR_SYNTAX;
    error_code err = record->fromJson(element);
    return err == ERROR_SUCCESS ? err : nested_failed(key, schema, err);
  });
}

error_code write_null(arbitree_node *object, const char *key);
error_code write_string(arbitree_node *object, const char *key, const std::string &value);
error_code write_integer(arbitree_node *object, const char *key, int64_t value);
error_code write_boolean(arbitree_node *object, const char *key, bool value);
error_code write_strings(arbitree_node *object, const char *key, const std::vector<std::string> &value);

template <typename R>
error_code write_record(arbitree_node *object, const char *key, const R &value) {
  arbitree_node *child = nullptr;
  error_code err = arbitree_add_to_object(object, &child, key);
  return err != ERROR_SUCCESS ? err : value.toJson(child);
}

template <typename R>
error_code write_records(arbitree_node *object, const char *key, const std::vector<R> &value) {
  arbitree_node *array = nullptr;
  error_code err = arbitree_add_array_to_object(object, &array, key);
  for (size_t i = 0; err == ERROR_SUCCESS && i < value.size(); i++) {
    arbitree_node *element = nullptr;
    err = arbitree_add_to_array(array, &element);
    if (err == ERROR_SUCCESS) err = value[i].toJson(element);
  }
  return err;
}

}  // namespace qz::phone::schema
