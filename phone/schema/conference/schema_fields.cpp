#include "phone/schema/conference/schema_fields.h"

#include <cstring>

#include "base/hash/one_at_a_time.h"

namespace qz::phone::schema {

uint32_t one_at_a_time(const char *text) { return one_at_a_time_hash(text); }

int key_index(const key_entry *keys, int count, const char *key) {
  if (!key) return -1;
  uint32_t h = one_at_a_time(key);
  for (int i = 0; i < count; i++)
    if (keys[i].hash == h && strcmp(keys[i].key, key) == 0) return i;
  return -1;
}

error_code not_object(const char *schema, const arbitree_node *node) {
  QZ_INFO(DEBUG_BASE, "incorrect node type(%d) while parsing '%s'", (int)arbitree_get_type(node), schema);
  return ERROR_SYNTAX;
}

error_code wrong_type(const char *key, const arbitree_node *value) { return not_object(key, value); }

error_code missing(const char *schema, const char *key) {
  QZ_INFO(DEBUG_BASE, "missing required property '%s' while parsing '%s''", key, schema);
  return ERROR_SYNTAX;
}

error_code nested_failed(const char *key, const char *schema, error_code err) {
  QZ_INFO(DEBUG_BASE, "error while parsing '%s'(type=%s), err = %p{error}", key, schema, &err);
  return err;
}

error_code read_string(const char *key, const arbitree_node *value, std::string *out) {
  if (arbitree_get_type(value) != ARBITREE_STRING) return wrong_type(key, value);
  out->assign(arbitree_get_string(value), arbitree_string_length(value));
  return ERROR_SUCCESS;
}

error_code read_integer(const char *key, const arbitree_node *value, int64_t *out) {
  if (arbitree_get_type(value) != ARBITREE_INTEGER) return wrong_type(key, value);
  *out = arbitree_get_integer(value);
  return ERROR_SUCCESS;
}

error_code read_boolean(const char *key, const arbitree_node *value, bool *out) {
  if (arbitree_get_type(value) != ARBITREE_BOOLEAN) return wrong_type(key, value);
  *out = arbitree_get_boolean(value);
  return ERROR_SUCCESS;
}

error_code read_strings(const char *key, const arbitree_node *value, std::vector<std::string> *out) {
  return read_array(key, value, out,
                    [key](const arbitree_node *element, std::string *text) { return read_string(key, element, text); });
}

error_code write_null(arbitree_node *object, const char *key) { return arbitree_add_null_to_object(object, key); }

error_code write_string(arbitree_node *object, const char *key, const std::string &value) {
  return arbitree_add_string_to_object_length(object, key, value.data(), value.size());
}

error_code write_integer(arbitree_node *object, const char *key, int64_t value) {
  return arbitree_add_integer_to_object(object, key, value);
}

error_code write_boolean(arbitree_node *object, const char *key, bool value) {
  return arbitree_add_boolean_to_object(object, key, value);
}

error_code write_strings(arbitree_node *object, const char *key, const std::vector<std::string> &value) {
  arbitree_node *array = nullptr;
  error_code err = arbitree_add_array_to_object(object, &array, key);
  for (size_t i = 0; err == ERROR_SUCCESS && i < value.size(); i++)
    err = arbitree_add_string_to_array_length(array, value[i].data(), value[i].size());
  return err;
}

}  // namespace qz::phone::schema
