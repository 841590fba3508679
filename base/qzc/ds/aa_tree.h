#pragma once
// Intrusive AA tree with parent links, so an in-order walk needs no stack.
// Absent children and parents are the shared nil node `sentinel`, never NULL.
// Equal keys are allowed; they walk out newest first.

#include <cstddef>
#include <cstdint>

struct aa_node {
  aa_node *link[2];  // left, right
  aa_node *parent;
  int level;
};

static_assert(offsetof(aa_node, link) == 0 && offsetof(aa_node, parent) == 2 * sizeof(void *));
static_assert(sizeof(aa_node) == 4 * sizeof(void *));

// Strict order on two keys.
typedef bool (*aa_less_fn)(const void *a, const void *b);

struct aa_tree {
  aa_node *root;
  int key_offset;  // from the start of a node to its key
  aa_less_fn less;
};

extern aa_node sentinel;

void aa_tree_init_i(aa_tree *tree, int key_offset, aa_less_fn less);
aa_node *aa_tree_insert_i(aa_tree *tree, void *node);
aa_node *aa_tree_remove(aa_tree *tree, const void *key);
void *aa_tree_find(const aa_tree *tree, const void *key);
inline bool aa_tree_empty(const aa_tree *tree) { return tree->root == &sentinel; }
bool aa_tree_compare_pointers(const void *a, const void *b);
void *aa_tree_iter_begin(const aa_tree *tree);
void *aa_tree_iter_next(const void *node);
void aa_tree_check_consistency(const aa_tree *tree);
