#pragma once
// JSON text to tree values and back.

#include <cstddef>

#include "base/json/arbitree.h"

// Writer options. JSON_SHORTEST_DOUBLES writes each double as the shortest
// decimal that reads back to the same value, a whole one with ".0" so that
// it reads back as a double (without it, as "%g" writes it).
enum : int { JSON_INDENT = 1, JSON_CHARACTER_ESCAPES = 2, JSON_SHORTEST_DOUBLES = 4 };

// Overwrites the tree's root. A rejection logs one line naming the byte
// offset; on failure the tree holds what was built so far.
error_code arbitree_from_json(arbitree *tree, const char *text);

// Reader options.
enum : int {
  // RFC 8259 only, for text from another program whose faults must not be
  // hidden: well-formed UTF-8, no NUL among the bytes, at most
  // JSON_MAX_DEPTH levels. Strings keep NULs of \u0000 escapes (their byte
  // count is recorded); a key given twice keeps its last value at the place
  // of the first.
  JSON_STRICT = 1,
};
constexpr int JSON_MAX_DEPTH = 512;

enum json_failure_kind : int32_t {
  JSON_FAILURE_NONE = 0,
  JSON_FAILURE_SYNTAX = 1,
  JSON_FAILURE_NUL = 2,
  JSON_FAILURE_UTF8 = 3,
  JSON_FAILURE_DEPTH = 4,
  JSON_FAILURE_MEMORY = 5,
};

struct json_failure {
  size_t offset;  // of the byte that could not be read
  int32_t kind;
};

// Reads `length` bytes. Without JSON_STRICT the reading is
// arbitree_from_json's (text[length] must be its NUL) and a NUL within the
// bytes is refused. A rejection is told in *failure, or in one log line
// when failure is NULL.
error_code arbitree_from_json_length(arbitree *tree, const char *text, size_t length, int options,
                                     json_failure *failure);

error_code arbitree_to_json(const arbitree_node *node, char *buffer, size_t size);
error_code arbitree_to_json_pretty(const arbitree_node *node, char *buffer, size_t size);
error_code arbitree_to_json_opts(const arbitree_node *node, char *buffer, size_t size, int options);
// Bytes the text needs, its NUL included.
error_code arbitree_get_json_length(const arbitree_node *node, size_t *length, int options);
// The text in a small_alloc block (release with small_free).
error_code arbitree_to_json_dynamic(const arbitree_node *node, char **text, size_t initial_size, int options);
// The text in a block from the block cache, to be handed to another thread:
// *size is the block's size, for block_cache_give or block_cache_give_shared
// once the text is done with (small_free also frees it).
error_code arbitree_to_json_block(const arbitree_node *node, char **text, size_t *length, size_t *size,
                                  int options);
