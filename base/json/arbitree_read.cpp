// Reading values, walking children and following paths.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/json/arbitree.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"

// Counts up to the first NUL. A node without text gives 0, the same as an empty string.
size_t arbitree_string_length(const arbitree_node *node) {
  const char *text = arbitree_get_string(node);
  return text ? strlen(text) : 0;
}

bool arbitree_string_holds_nul(const arbitree_node *node) {
  return node->type == ARBITREE_STRING && node->value.string.holds_nul;
}

void arbitree_mark_string_holds_nul(arbitree_node *node) {
  if (node->type == ARBITREE_STRING) node->value.string.holds_nul = 1;
}

// Copies with truncation and always ends what it copies with a NUL. "copy" into 4 bytes leaves
// "cop" and reports ERROR_TRUNCATED. The cut counts bytes and may fall inside a UTF-8 character.
error_code arbitree_copy_string(const arbitree_node *node, char *buffer, size_t size) {
  if (node->type != ARBITREE_STRING) return ERROR_INVALID_ARGUMENT;
  // Must come before size - 1 is computed, which would wrap round for zero.
  if (size == 0) return ERROR_TRUNCATED;
  const char *text = arbitree_get_string(node);
  if (!text) return ERROR_SUCCESS;
  size_t len = strlen(text);
  size_t copy = len < size - 1 ? len : size - 1;
  memcpy(buffer, text, copy);
  buffer[copy] = '\0';
  return copy < len ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

error_code arbitree_copy_string32(const arbitree_node *node, qz_wchar *buffer, size_t count) {
  if (node->type != ARBITREE_STRING) return ERROR_INVALID_ARGUMENT;
  if (count == 0) return ERROR_TRUNCATED;
  const char *text = arbitree_get_string(node);
  if (!text) return ERROR_SUCCESS;
  long n = qz_mbstowcs(buffer, text, count);
  if (n < 0) return ERROR_SYNTAX;
  // The count excludes the terminator, so n equal to count means there was no room for it. Two
  // characters in a buffer of 2 lose the second to the NUL.
  if ((size_t)n >= count) {
    buffer[count - 1] = 0;
    return ERROR_TRUNCATED;
  }
  return ERROR_SUCCESS;
}

// The copy comes from small_alloc, not from the arena, so it survives the tree and the caller
// releases it with small_free. Null means no text or no memory.
char *small_alloc_string_from_arbitree(const arbitree_node *node) {
  const char *text = arbitree_get_string(node);
  if (!text) return nullptr;
  size_t len = strlen(text);
  auto *copy = (char *)small_alloc(len + 1);
  if (copy) memcpy(copy, text, len + 1);
  return copy;
}

const char *arbitree_node_type_to_string(int32_t type) {
  // Indexed by the enum value, so the order must match arbitree_node_type, and a new last type
  // needs both an entry here and a new bound below.
  static const char *const names[] = {"NULL",     "OBJECT", "ARRAY",     "BOOLEAN", "INTEGER",
                                       "FLOATING", "STRING", "JSON_TEXT", "UNSIGNED"};
  return type >= 0 && type <= ARBITREE_UNSIGNED ? names[type] : "UNKNOWN";
}

// One step of a walk: a null cursor starts at the first child, and the end sets it back to null
// with ERROR_NO_DATA, so a further call starts over.
static error_code iterate(const arbitree_node *container, arbitree_node **cursor, int32_t type) {
  if (container->type != type) return ERROR_INVALID_ARGUMENT;
  arbitree *tree = container->tree;
  arbitree_node *next;
  if (!*cursor) {
    next = arbitree_at(tree, container->first);
  } else {
    // A cursor from another container is refused. So is one whose node was removed during the
    // walk, as its parent link is cleared; advance before removing.
    if ((*cursor)->tree != tree || (*cursor)->parent != arbitree_offset(tree, container)) return ERROR_INVALID_ARGUMENT;
    next = arbitree_at(tree, (*cursor)->next);
  }
  *cursor = next;
  return next ? ERROR_SUCCESS : ERROR_NO_DATA;
}

error_code arbitree_iterate_object(const arbitree_node *object, arbitree_node **cursor) {
  return iterate(object, cursor, ARBITREE_OBJECT);
}

error_code arbitree_iterate_array(const arbitree_node *array, arbitree_node **cursor) {
  return iterate(array, cursor, ARBITREE_ARRAY);
}

// Takes a length because arbitree_follow_path passes names that lie inside the path with no NUL
// after them. With duplicate names the first one wins.
static arbitree_node *find_member(const arbitree_node *object, const char *name, size_t length) {
  for (arbitree_node *n = arbitree_at(object->tree, object->first); n; n = arbitree_at(object->tree, n->next)) {
    const char *tag = arbitree_get_tag(n);
    // The NUL test makes the match whole; without it the name "a" would also find "ab".
    if (tag && strncmp(tag, name, length) == 0 && tag[length] == '\0') return n;
  }
  return nullptr;
}

error_code arbitree_find_in_object(const arbitree_node *object, arbitree_node **out, const char *name) {
  if (object->type != ARBITREE_OBJECT) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n = find_member(object, name, strlen(name));
  if (!n) return ERROR_NOT_FOUND;
  if (out) *out = n;
  return ERROR_SUCCESS;
}

// On ERROR_WRONG_TYPE *out is still set, so the caller can look at what was found.
error_code arbitree_find_in_object_with_type(const arbitree_node *object, arbitree_node **out, const char *name,
                                             int32_t type) {
  arbitree_node *n;
  error_code e = arbitree_find_in_object(object, &n, name);
  if (e != ERROR_SUCCESS) return e;
  if (out) *out = n;
  return n->type == type ? ERROR_SUCCESS : ERROR_WRONG_TYPE;
}

error_code arbitree_index_in_array(const arbitree_node *array, arbitree_node **out, uint32_t index) {
  if (array->type != ARBITREE_ARRAY) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n = arbitree_at(array->tree, array->first);
  // Walks from the head each time; for visiting all elements arbitree_iterate_array is cheaper.
  for (uint32_t i = 0; n && i < index; i++) n = arbitree_at(array->tree, n->next);
  if (!n) return ERROR_NOT_FOUND;
  if (out) *out = n;
  return ERROR_SUCCESS;
}

error_code arbitree_array_size(const arbitree_node *array, uint32_t *count) {
  if (array->type != ARBITREE_ARRAY) return ERROR_INVALID_ARGUMENT;
  uint32_t n = 0;
  for (arbitree_node *c = arbitree_at(array->tree, array->first); c; c = arbitree_at(array->tree, c->next)) n++;
  *count = n;
  return ERROR_SUCCESS;
}

// Follows steps such as .a[1].b from `node`; an empty path gives `node` itself. *out is written
// only on success.
error_code arbitree_follow_path(const arbitree_node *node, arbitree_node **out, const char *path) {
  const arbitree_node *cur = node;
  const char *p = path;
  while (*p) {
    // Path left over on a scalar is "not found", while the wrong kind of step for a container,
    // such as [0] on an object, is a syntax error.
    if (cur->type != ARBITREE_OBJECT && cur->type != ARBITREE_ARRAY) return ERROR_NOT_FOUND;
    if (*p == '.' && cur->type == ARBITREE_OBJECT) {
      const char *name = ++p;
      while (isalnum((unsigned char)*p) || *p == '_') {
        // A name may have 63 characters; a 64th is a syntax error.
        if (p - name >= 63) return ERROR_SYNTAX;
        p++;
      }
      cur = find_member(cur, name, (size_t)(p - name));
      if (!cur) return ERROR_NOT_FOUND;
    } else if (*p == '[' && cur->type == ARBITREE_ARRAY) {
      p++;
      uint64_t index = 0;
      // With no digits the index stays 0, so .a[] means the first element. The clamp inside keeps
      // long digit runs from wrapping to a small index.
      while (*p >= '0' && *p <= '9') {
        index = index * 10 + (uint64_t)(*p++ - '0');
        if (index > UINT32_MAX) index = UINT32_MAX;  // beyond any array: not found
      }
      if (*p != ']') return ERROR_SYNTAX;
      p++;
      arbitree_node *element;
      if (arbitree_index_in_array(cur, &element, (uint32_t)index) != ERROR_SUCCESS) return ERROR_NOT_FOUND;
      cur = element;
    } else {
      return ERROR_SYNTAX;
    }
  }
  if (out) *out = (arbitree_node *)cur;
  return ERROR_SUCCESS;
}
