#pragma once
// JSON text to tree values and back.

#include <cstddef>

#include "base/json/arbitree.h"

// Writer options.
enum : int { JSON_INDENT = 1, JSON_CHARACTER_ESCAPES = 2 };

// Overwrites the tree's root. A rejection logs one line naming the byte
// offset; on failure the tree holds what was built so far.
error_code arbitree_from_json(arbitree *tree, const char *text);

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
