/*
 * Keeps caller-owned nodes in a balanced search tree, with the key found at a fixed byte offset
 * from the node. Insertion and removal recurse down to the place, and on the way back each level
 * repairs its subtree with skew and split and hands the new subtree root to its caller. The caller
 * attaches that root through set_child, so parent links are settled one level up, and the public
 * functions settle the root's. Iteration relies on those parent links alone.
 */
#include "base/qzc/ds/aa_tree.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

// Pointing to itself at level 0, one below the leaves, lets the code read levels two links deep
// without testing for absent children.
aa_node sentinel = {{&sentinel, &sentinel}, &sentinel, 0};

namespace {
aa_node *const nil = &sentinel;

const void *key_of(const aa_tree *tree, const aa_node *n) {
  return reinterpret_cast<const char *>(n) + tree->key_offset;
}

// The nil node is shared by every tree, so it is never written.
void set_child(aa_node *t, int dir, aa_node *child) {
  t->link[dir] = child;
  if (child != nil) child->parent = t;
}

// Rotates right when the left child is on the same level, turning a horizontal left link into a
// right one.
aa_node *skew(aa_node *t) {
  aa_node *l = t->link[0];
  if (t == nil || t->level == 0 || l->level != t->level) return t;
  set_child(t, 0, l->link[1]);
  l->parent = t->parent;
  set_child(l, 1, t);
  return l;
}

// Two horizontal right links in a row are broken up by rotating left and raising the middle node
// one level.
aa_node *split(aa_node *t) {
  aa_node *r = t->link[1];
  if (t == nil || t->level == 0 || r->link[1]->level != t->level) return t;
  set_child(t, 1, r->link[0]);
  r->parent = t->parent;
  set_child(r, 0, t);
  r->level++;
  return r;
}

aa_node *insert(aa_tree *tree, aa_node *t, aa_node *n) {
  if (t == nil) return n;
  // An equal key goes left, ahead of the nodes already there, which gives the newest-first walk.
  int dir = tree->less(key_of(tree, t), key_of(tree, n)) ? 1 : 0;
  set_child(t, dir, insert(tree, t->link[dir], n));
  return split(skew(t));
}

// Full rebalance after a removal below t.
aa_node *rebalance(aa_node *t) {
  int want = t->level - 1;
  if (t->link[0]->level < want || t->link[1]->level < want) {
    t->level = want;
    // The nil node cannot be lowered here: its level is 0 and want is at least 0.
    if (t->link[1]->level > want) t->link[1]->level = want;
    t = skew(t);
    set_child(t, 1, skew(t->link[1]));
    if (t->link[1] != nil) set_child(t->link[1], 1, skew(t->link[1]->link[1]));
    t = split(t);
    set_child(t, 1, split(t->link[1]));
  }
  return t;
}

// Unlinks the rightmost node of the subtree by identity: with equal keys a
// search by key could find a different node.
aa_node *remove_rightmost(aa_node *t, aa_node **removed) {
  if (t->link[1] == nil) {
    *removed = t;
    return t->link[0];
  }
  set_child(t, 1, remove_rightmost(t->link[1], removed));
  return rebalance(t);
}

aa_node *remove(aa_tree *tree, aa_node *t, const void *key) {
  if (t == nil) return t;
  const void *k = key_of(tree, t);
  if (tree->less(k, key)) {
    set_child(t, 1, remove(tree, t->link[1], key));
  } else if (tree->less(key, k)) {
    set_child(t, 0, remove(tree, t->link[0], key));
  } else if (t->link[0] == nil || t->link[1] == nil) {
    aa_node *child = t->link[0] != nil ? t->link[0] : t->link[1];
    t->link[0] = t->link[1] = t->parent = nil;
    return child;
  } else {
    // With two children, the in-order predecessor takes over the place and level of t. The left
    // subtree is already rebalanced without it when it is attached.
    aa_node *p = nullptr;
    aa_node *left = remove_rightmost(t->link[0], &p);
    p->parent = t->parent;
    p->level = t->level;
    set_child(p, 0, left);
    set_child(p, 1, t->link[1]);
    t->link[0] = t->link[1] = t->parent = nil;
    t = p;
  }
  return rebalance(t);
}

void check(const aa_node *root) {
  if (root == nil) return;
  QZ_ASSERT(root->link[0] == nil || root->link[0]->parent == root);
  QZ_ASSERT(root->link[1] == nil || root->link[1]->parent == root);
  check(root->link[0]);
  check(root->link[1]);
}

aa_node *leftmost(aa_node *n) {
  while (n->link[0] != nil) n = n->link[0];
  return n;
}
}  // namespace

void aa_tree_init_i(aa_tree *tree, int key_offset, aa_less_fn less) {
  tree->root = nil;
  tree->key_offset = key_offset;
  tree->less = less;
}

aa_node *aa_tree_insert_i(aa_tree *tree, void *node) {
  aa_node *n = static_cast<aa_node *>(node);
  n->link[0] = n->link[1] = n->parent = nil;
  n->level = 1;
  tree->root = insert(tree, tree->root, n);
  tree->root->parent = nil;
  return tree->root;
}

aa_node *aa_tree_remove(aa_tree *tree, const void *key) {
  tree->root = remove(tree, tree->root, key);
  // An emptied tree has the shared nil node as its root, which must not be written.
  if (tree->root != nil) tree->root->parent = nil;
  return tree->root;
}

// Among equal keys this returns the one nearest the root, not necessarily the newest.
void *aa_tree_find(const aa_tree *tree, const void *key) {
  aa_node *t = tree->root;
  while (t != nil) {
    const void *k = key_of(tree, t);
    if (tree->less(k, key)) t = t->link[1];
    else if (tree->less(key, k)) t = t->link[0];
    else return t;
  }
  return nullptr;
}

bool aa_tree_compare_pointers(const void *a, const void *b) {
  uint64_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y;
}

void *aa_tree_iter_begin(const aa_tree *tree) {
  return tree->root == nil ? nullptr : leftmost(tree->root);
}

void *aa_tree_iter_next(const void *node) {
  const aa_node *n = static_cast<const aa_node *>(node);
  // The successor is the leftmost node on the right; failing that, the first ancestor reached from
  // its left side. A removed node has nil links, so a walk continued from it ends.
  if (n->link[1] != nil) return leftmost(n->link[1]);
  while (n->parent != nil && n->parent->link[1] == n) n = n->parent;
  return n->parent == nil ? nullptr : n->parent;
}

void aa_tree_check_consistency(const aa_tree *tree) { check(tree->root); }
