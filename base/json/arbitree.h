#pragma once
// Tree values in the shape of a JSON document. A tree owns its nodes and the
// texts copied into it in one arena and frees them all at once; links are
// offsets from the arena base. Referenced texts must outlive the tree.
// No operation recurses, so depth is bounded only by the arena.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/lin_alloc.h"
#include "base/qzc/wc/qz_wchar.h"

enum arbitree_node_type : int32_t {
  ARBITREE_NULL = 0,
  ARBITREE_OBJECT = 1,
  ARBITREE_ARRAY = 2,
  ARBITREE_BOOLEAN = 3,
  ARBITREE_INTEGER = 4,
  ARBITREE_FLOATING = 5,
  ARBITREE_STRING = 6,
  // A value already written as compact JSON text: writers copy it as it is.
  ARBITREE_JSON_TEXT = 7,
  // A whole number above INT64_MAX, kept exact; smaller ones are integers.
  ARBITREE_UNSIGNED = 8,
};

constexpr int64_t ARBITREE_NONE = INT64_MAX;

enum : int32_t { ARBITREE_ARENA_CALLER = 0, ARBITREE_ARENA_OWNED = 1, ARBITREE_ARENA_GROWING = 2 };

struct arbitree_ref {
  uint8_t present;
  uint8_t absolute;
  // A string decoded from text that held a NUL: it reads back cut short.
  uint8_t holds_nul;
  // The text's byte count when a reader recorded it (0: measure to the NUL).
  uint32_t length;
  int64_t word;
};

struct arbitree {
  int64_t root;
  int32_t kind;
  uint8_t *base;
  union {
    lin_alloc_t lin;
    dyn_lin_alloc_t dyn;
  } allocator;
};

struct arbitree_node {
  arbitree *tree;
  int32_t type;
  union {
    uint8_t boolean;
    int64_t integer;
    uint64_t unsigned_integer;
    double floating;
    arbitree_ref string;
  } value;
  arbitree_ref tag;
  int64_t parent;
  int64_t next;
  int64_t first;
  int64_t last;
};

// Flags of arbitree_add_value_to_object.
enum : uint32_t { ARBITREE_COPY_TAG = 1, ARBITREE_COPY_STRING = 2 };

error_code arbitree_init(arbitree *tree, void *buffer, size_t size);
error_code arbitree_init_dynamic(arbitree *tree, size_t first_block_size);
// Raw bytes from the tree's arena, 8-byte aligned; NULL when they cannot be had.
inline void *arbitree_alloc(arbitree *tree, size_t size) {
  if (tree->kind != ARBITREE_ARENA_GROWING) return lin_alloc(&tree->allocator.lin, size);
  return tree->base ? dyn_lin_alloc(&tree->allocator.dyn, size) : nullptr;
}
error_code arbitree_destroy(arbitree *tree);
arbitree_node *arbitree_get_root(const arbitree *tree);
arbitree_node *arbitree_get_parent(const arbitree_node *node);
arbitree_node *arbitree_get_next_sibling(const arbitree_node *node);
arbitree *arbitree_get_tree(const arbitree_node *node);

error_code arbitree_make_null(arbitree_node *node);
error_code arbitree_make_object(arbitree_node *node);
error_code arbitree_make_array(arbitree_node *node);
error_code arbitree_make_boolean(arbitree_node *node, int value);
error_code arbitree_make_integer(arbitree_node *node, int64_t value);
error_code arbitree_make_floating(arbitree_node *node, double value);
// An integer when the value fits one, else an unsigned number.
error_code arbitree_make_unsigned(arbitree_node *node, uint64_t value);
error_code arbitree_make_string(arbitree_node *node, const char *text);
error_code arbitree_make_string_copied(arbitree_node *node, const char *text);
error_code arbitree_make_string_length(arbitree_node *node, const char *bytes, size_t length);
error_code arbitree_make_stringf(arbitree_node *node, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Copies `length` bytes of JSON text (one whole value, no NUL inside); the
// caller vouches that they are valid JSON.
error_code arbitree_make_json_text(arbitree_node *node, const char *text, size_t length);
// Makes the node a JSON text of `length` bytes that the caller writes at
// *out (the NUL after them is set).
error_code arbitree_make_json_text_space(arbitree_node *node, size_t length, char **out);

error_code arbitree_add_to_object(arbitree_node *object, arbitree_node **out, const char *tag);
error_code arbitree_add_to_object_tag_copied(arbitree_node *object, arbitree_node **out, const char *tag);
error_code arbitree_add_to_object_tag_length(arbitree_node *object, arbitree_node **out, const char *tag,
                                             size_t length);
error_code arbitree_add_null_to_object(arbitree_node *object, const char *tag);
error_code arbitree_add_boolean_to_object(arbitree_node *object, const char *tag, int value);
error_code arbitree_add_integer_to_object(arbitree_node *object, const char *tag, int64_t value);
error_code arbitree_add_floating_to_object(arbitree_node *object, const char *tag, double value);
error_code arbitree_add_string_to_object(arbitree_node *object, const char *tag, const char *text);
error_code arbitree_add_string_to_object_copied(arbitree_node *object, const char *tag, const char *text);
error_code arbitree_add_string_to_object_length(arbitree_node *object, const char *tag, const char *bytes,
                                                size_t length);
error_code arbitree_add_string_to_objectf(arbitree_node *object, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
error_code arbitree_add_string_to_objectw(arbitree_node *object, const char *tag, const qz_wchar *text);
error_code arbitree_add_object_to_object(arbitree_node *object, arbitree_node **out, const char *tag);
error_code arbitree_add_array_to_object(arbitree_node *object, arbitree_node **out, const char *tag);
error_code arbitree_add_value_to_object(arbitree_node *object, const char *tag, int32_t type, uint64_t value,
                                        uint32_t flags);

error_code arbitree_add_to_array(arbitree_node *array, arbitree_node **out);
error_code arbitree_add_null_to_array(arbitree_node *array);
error_code arbitree_add_boolean_to_array(arbitree_node *array, int value);
error_code arbitree_add_integer_to_array(arbitree_node *array, int64_t value);
error_code arbitree_add_floating_to_array(arbitree_node *array, double value);
error_code arbitree_add_string_to_array(arbitree_node *array, const char *text);
error_code arbitree_add_string_to_array_copied(arbitree_node *array, const char *text);
error_code arbitree_add_string_to_array_length(arbitree_node *array, const char *bytes, size_t length);
error_code arbitree_add_string_to_arrayf(arbitree_node *array, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
error_code arbitree_add_string_to_arrayw(arbitree_node *array, const qz_wchar *text);
error_code arbitree_add_object_to_array(arbitree_node *array, arbitree_node **out);
error_code arbitree_add_array_to_array(arbitree_node *array, arbitree_node **out);

int32_t arbitree_get_type(const arbitree_node *node);
bool arbitree_get_boolean(const arbitree_node *node);
int64_t arbitree_get_integer(const arbitree_node *node);
double arbitree_get_floating(const arbitree_node *node);
uint64_t arbitree_get_unsigned(const arbitree_node *node);
const char *arbitree_get_string(const arbitree_node *node);
// The text of a JSON text node and its length; NULL for other types.
const char *arbitree_get_json_text(const arbitree_node *node, size_t *length);
const char *arbitree_get_tag(const arbitree_node *node);
size_t arbitree_string_length(const arbitree_node *node);
// The whole text and its byte count, NULs inside counted where the reader
// recorded them; NULL for other types. Inline below: readers walking a tree
// call them for every key.
inline const char *arbitree_get_string_bytes(const arbitree_node *node, size_t *length);
inline const char *arbitree_get_tag_bytes(const arbitree_node *node, size_t *length);
// Whether a decoder found a NUL inside the string (an escape such as \u0000
// or %00): what reads back is only the part before it, so a caller that
// matches the whole text (a name) must not take it for the text sent.
bool arbitree_string_holds_nul(const arbitree_node *node);
void arbitree_mark_string_holds_nul(arbitree_node *node);
error_code arbitree_copy_string(const arbitree_node *node, char *buffer, size_t size);
error_code arbitree_copy_string32(const arbitree_node *node, qz_wchar *buffer, size_t count);
char *small_alloc_string_from_arbitree(const arbitree_node *node);
const char *arbitree_node_type_to_string(int32_t type);

error_code arbitree_iterate_object(const arbitree_node *object, arbitree_node **cursor);
error_code arbitree_iterate_array(const arbitree_node *array, arbitree_node **cursor);
error_code arbitree_find_in_object(const arbitree_node *object, arbitree_node **out, const char *name);
error_code arbitree_find_in_object_with_type(const arbitree_node *object, arbitree_node **out, const char *name,
                                             int32_t type);
error_code arbitree_index_in_array(const arbitree_node *array, arbitree_node **out, uint32_t index);
error_code arbitree_array_size(const arbitree_node *array, uint32_t *count);
error_code arbitree_follow_path(const arbitree_node *node, arbitree_node **out, const char *path);

error_code arbitree_add_node_copy_to_object(arbitree_node *object, const arbitree_node *source);
error_code arbitree_add_node_copy_to_array(arbitree_node *array, const arbitree_node *source);
error_code arbitree_convert_to_boolean(arbitree_node *node);
error_code arbitree_convert_to_integer(arbitree_node *node);
error_code arbitree_convert_to_floating(arbitree_node *node);
error_code arbitree_convert_to_string(arbitree_node *node);
bool arbitree_equal(const arbitree *a, const arbitree *b);
typedef uint32_t (*arbitree_hash_fn)(const void *bytes, size_t length);
uint32_t arbitree_hash(const arbitree_node *node, arbitree_hash_fn fn);
typedef int (*arbitree_compare_fn)(const arbitree_node *a, const arbitree_node *b);
int arbitree_compare_string(const arbitree_node *a, const arbitree_node *b);
int arbitree_compare_integer(const arbitree_node *a, const arbitree_node *b);
error_code arbitree_sort(arbitree_node *container, arbitree_compare_fn compare);

error_code arbitree_remove_from_parent(arbitree_node *node);
error_code arbitree_splice(arbitree_node *old_node, arbitree_node *new_node);
error_code arbitree_insert_new_root_object(arbitree *tree, arbitree_node **out, const char *tag);

// Link helpers shared by the tree's own files and its codecs.
inline arbitree_node *arbitree_at(const arbitree *tree, int64_t offset) {
  return offset == ARBITREE_NONE ? nullptr : (arbitree_node *)((uintptr_t)tree->base + (uintptr_t)offset);
}
inline int64_t arbitree_offset(const arbitree *tree, const void *p) {
  return p ? (int64_t)((uintptr_t)p - (uintptr_t)tree->base) : ARBITREE_NONE;
}
inline const char *arbitree_ref_bytes(const arbitree *tree, const arbitree_ref &ref, size_t *length) {
  const char *text = nullptr;
  if (ref.present) {
    if (ref.absolute)
      text = (const char *)(uintptr_t)ref.word;
    else if (ref.word != ARBITREE_NONE)
      text = (const char *)((uintptr_t)tree->base + (uintptr_t)ref.word);
  }
  *length = !text ? 0 : ref.length ? ref.length : __builtin_strlen(text);
  return text;
}
inline const char *arbitree_get_string_bytes(const arbitree_node *node, size_t *length) {
  if (node->type == ARBITREE_STRING) return arbitree_ref_bytes(node->tree, node->value.string, length);
  *length = 0;
  return nullptr;
}
inline const char *arbitree_get_tag_bytes(const arbitree_node *node, size_t *length) {
  return arbitree_ref_bytes(node->tree, node->tag, length);
}

// Makes the node a string over `size` bytes already taken with arbitree_alloc.
void arbitree_set_owned_string(arbitree_node *node, const char *text);
