// Copying, converting, comparing, sorting and restructuring nodes.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json/arbitree.h"

// A JSON text node does not count as a container even when its text is an array such as [1]: it is
// copied, compared and hashed as one scalar.
static bool is_container(const arbitree_node *n) { return n->type == ARBITREE_OBJECT || n->type == ARBITREE_ARRAY; }

// Sets the scalar value of `source` on `target`, copying any text.
static error_code copy_scalar(arbitree_node *target, const arbitree_node *source) {
  // Containers fall to the default branch and would turn into null, so both callers refuse them
  // before they add a node.
  switch (source->type) {
    case ARBITREE_BOOLEAN: return arbitree_make_boolean(target, source->value.boolean);
    case ARBITREE_INTEGER: return arbitree_make_integer(target, source->value.integer);
    case ARBITREE_FLOATING: return arbitree_make_floating(target, source->value.floating);
    case ARBITREE_UNSIGNED: return arbitree_make_unsigned(target, source->value.unsigned_integer);
    case ARBITREE_STRING: {
      const char *text = arbitree_get_string(source);
      // A string without text stays a string: only the type and an absent reference are written,
      // and no copy is attempted.
      if (!text) {
        target->type = ARBITREE_STRING;
        target->value.string = {0, 0, 0};
        return ERROR_SUCCESS;
      }
      return arbitree_make_string_copied(target, text);
    }
    case ARBITREE_JSON_TEXT: {
      size_t length = 0;
      const char *text = arbitree_get_json_text(source, &length);
      return arbitree_make_json_text(target, text, length);
    }
    default: return arbitree_make_null(target);
  }
}

// Copies one named scalar member, name included. The source needs a parent and a tag, so a root is
// refused. If copying the value fails, the member already added stays in the object.
error_code arbitree_add_node_copy_to_object(arbitree_node *object, const arbitree_node *source) {
  if (object->type != ARBITREE_OBJECT || is_container(source) || source->parent == ARBITREE_NONE)
    return ERROR_INVALID_ARGUMENT;
  const char *tag = arbitree_get_tag(source);
  if (!tag) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n;
  // The name is copied rather than referenced because the source may belong to another tree that
  // is destroyed before this one.
  error_code e = arbitree_add_to_object_tag_copied(object, &n, tag);
  if (e != ERROR_SUCCESS) return e;
  return copy_scalar(n, source);
}

// Unlike the object form this needs neither a tag nor a parent on the source, so the scalar root
// of another tree can be appended.
error_code arbitree_add_node_copy_to_array(arbitree_node *array, const arbitree_node *source) {
  if (array->type != ARBITREE_ARRAY || is_container(source)) return ERROR_INVALID_ARGUMENT;
  arbitree_node *n;
  error_code e = arbitree_add_to_array(array, &n);
  if (e != ERROR_SUCCESS) return e;
  return copy_scalar(n, source);
}

// Converts in place: the old value is read out before arbitree_make_boolean replaces it. Null
// gives false; containers and JSON text are refused and left as they were.
error_code arbitree_convert_to_boolean(arbitree_node *node) {
  int value = 0;
  switch (node->type) {
    case ARBITREE_BOOLEAN: return ERROR_SUCCESS;
    case ARBITREE_INTEGER: value = node->value.integer != 0; break;
    case ARBITREE_FLOATING: value = node->value.floating != 0.0; break;
    // An unsigned node holds a number above INT64_MAX, so it cannot be zero.
    case ARBITREE_UNSIGNED: value = 1; break;
    case ARBITREE_STRING: {
      const char *text = arbitree_get_string(node);
      // Only "false" in any letter case, the exact text "0" and a missing text are false. The
      // empty string, "no" and "0.0" all give true.
      value = text && strcasecmp(text, "false") != 0 && strcmp(text, "0") != 0;
      break;
    }
    case ARBITREE_NULL: break;
    default: return ERROR_WRONG_TYPE;
  }
  return arbitree_make_boolean(node, value);
}

error_code arbitree_convert_to_integer(arbitree_node *node) {
  int64_t value = 0;
  switch (node->type) {
    case ARBITREE_BOOLEAN: value = node->value.boolean ? 1 : 0; break;
    case ARBITREE_INTEGER: return ERROR_SUCCESS;
    case ARBITREE_FLOATING: {
      double f = node->value.floating;
      // Out-of-range values (and NaN) have no integer; clamp rather than invoke undefined behaviour.
      if (f != f)
        value = 0;
      else if (f >= 9223372036854775807.0)
        value = INT64_MAX;
      else if (f <= -9223372036854775808.0)
        value = INT64_MIN;
      else
        value = (int64_t)f;
      break;
    }
    case ARBITREE_UNSIGNED: value = INT64_MAX; break;  // clamped, as a floating number that large is
    case ARBITREE_STRING: {
      const char *text = arbitree_get_string(node);
      if (text) {
        long long v = 0;
        // Reads a leading decimal number and ignores what follows: "12abc" gives 12. Text that
        // does not start with a number, such as "abc", leaves 0.
        if (sscanf(text, "%lld", &v) == 1) value = v;
      }
      break;
    }
    case ARBITREE_NULL: break;
    default: return ERROR_WRONG_TYPE;
  }
  return arbitree_make_integer(node, value);
}

error_code arbitree_convert_to_floating(arbitree_node *node) {
  double value = 0.0;
  switch (node->type) {
    case ARBITREE_BOOLEAN: value = node->value.boolean ? 1.0 : 0.0; break;
    // A double holds whole numbers exactly only up to 2^53, so larger integers may be rounded
    // here, as may the unsigned ones below.
    case ARBITREE_INTEGER: value = (double)node->value.integer; break;
    case ARBITREE_FLOATING: return ERROR_SUCCESS;
    case ARBITREE_UNSIGNED: value = (double)node->value.unsigned_integer; break;
    case ARBITREE_STRING: {
      const char *text = arbitree_get_string(node);
      // Trailing text is ignored, so "2.5x" gives 2.5; text with no leading number gives 0.
      if (text && sscanf(text, "%lg", &value) != 1) value = 0.0;
      break;
    }
    case ARBITREE_NULL: break;
    default: return ERROR_WRONG_TYPE;
  }
  return arbitree_make_floating(node, value);
}

// Turns a scalar into its printed form, null becoming the four letters "null". The text is built
// in a local buffer and therefore has to be copied into the arena. The longest whole numbers take
// 20 characters, well within the 64 bytes.
error_code arbitree_convert_to_string(arbitree_node *node) {
  char buf[64];
  switch (node->type) {
    case ARBITREE_NULL: snprintf(buf, sizeof buf, "null"); break;
    case ARBITREE_BOOLEAN: snprintf(buf, sizeof buf, "%s", node->value.boolean ? "true" : "false"); break;
    case ARBITREE_INTEGER: snprintf(buf, sizeof buf, "%lld", (long long)node->value.integer); break;
    // Six significant digits are kept: 18446744073709551615 held as a floating number prints as
    // 1.84467e+19.
    case ARBITREE_FLOATING: snprintf(buf, sizeof buf, "%g", node->value.floating); break;
    case ARBITREE_UNSIGNED: snprintf(buf, sizeof buf, "%llu", (unsigned long long)node->value.unsigned_integer); break;
    case ARBITREE_STRING: return ERROR_SUCCESS;
    default: return ERROR_WRONG_TYPE;
  }
  return arbitree_make_string_copied(node, buf);
}

// Walks the sibling links, since containers keep no count; the cost grows with the number of
// children.
static size_t child_count(const arbitree_node *n) {
  size_t count = 0;
  for (arbitree_node *c = arbitree_at(n->tree, n->first); c; c = arbitree_at(n->tree, c->next)) count++;
  return count;
}

// Expects two nodes of the same type, which arbitree_equal checks first, because it reads both
// unions by the type of `a`. Null has no value to compare and falls to the default. NaN is unequal
// to itself here.
static bool scalar_equal(const arbitree_node *a, const arbitree_node *b) {
  switch (a->type) {
    case ARBITREE_BOOLEAN: return a->value.boolean == b->value.boolean;
    case ARBITREE_INTEGER: return a->value.integer == b->value.integer;
    case ARBITREE_FLOATING: return a->value.floating == b->value.floating;
    case ARBITREE_UNSIGNED: return a->value.unsigned_integer == b->value.unsigned_integer;
    case ARBITREE_STRING: {
      const char *x = arbitree_get_string(a), *y = arbitree_get_string(b);
      return (!x && !y) || (x && y && strcmp(x, y) == 0);
    }
    case ARBITREE_JSON_TEXT: {
      size_t nx = 0, ny = 0;
      const char *x = arbitree_get_json_text(a, &nx), *y = arbitree_get_json_text(b, &ny);
      // The lengths are compared first so that memcmp stays inside both texts. The comparison is
      // by bytes, so two spellings of the same JSON value differ.
      return nx == ny && memcmp(x, y, nx) == 0;
    }
    default: return true;
  }
}

// Walks both trees in step over parent links, so depth costs no stack.
bool arbitree_equal(const arbitree *ta, const arbitree *tb) {
  const arbitree_node *ra = arbitree_get_root(ta), *rb = arbitree_get_root(tb);
  if (!ra || !rb) return !ra && !rb;
  // The same root is equal without a look at its values, so a tree holding NaN equals itself while
  // two separate NaN trees do not.
  if (ra == rb) return true;
  const arbitree_node *a = ra, *b = rb;
  for (;;) {
    if (a->type != b->type) return false;
    if (is_container(a)) {
      // Equal counts are what let `b` follow `a` blindly below: wherever `a` has a child or a
      // sibling, `b` has one too. Without this check `b` could become null.
      if (child_count(a) != child_count(b)) return false;
      if (a->first != ARBITREE_NONE) {
        a = arbitree_at(ta, a->first);
        b = arbitree_at(tb, b->first);
        continue;
      }
    } else if (!scalar_equal(a, b)) {
      return false;
    }
    // Next in pre-order: a sibling, else the sibling of the nearest ancestor.
    while (a != ra && a->next == ARBITREE_NONE) {
      a = arbitree_at(ta, a->parent);
      b = arbitree_at(tb, b->parent);
    }
    // Back at the root, no sibling is left on the way up, so both trees have been walked whole.
    if (a == ra) return true;
    a = arbitree_at(ta, a->next);
    b = arbitree_at(tb, b->next);
  }
}

// A container's hash is its own term XOR its children's hashes, so the hash
// of a subtree is the XOR of every node's own term: one walk, no recursion.
uint32_t arbitree_hash(const arbitree_node *node, arbitree_hash_fn fn) {
  uint32_t h = 0;
  const arbitree_node *n = node;
  const arbitree *tree = node->tree;
  for (;;) {
    uint32_t type = (uint32_t)n->type;
    uint32_t term = fn(&type, 4);
    switch (n->type) {
      case ARBITREE_BOOLEAN: term ^= fn(&n->value.boolean, 1); break;
      case ARBITREE_INTEGER:
      case ARBITREE_FLOATING:
      // The three number types share the same eight bytes of the union, so one read serves them
      // all; the type term tells them apart.
      case ARBITREE_UNSIGNED: term ^= fn(&n->value.integer, 8); break;
      case ARBITREE_STRING:
        if (const char *text = arbitree_get_string(n)) term ^= fn(text, strlen(text));
        break;
      case ARBITREE_JSON_TEXT: {
        size_t length = 0;
        const char *text = arbitree_get_json_text(n, &length);
        term ^= fn(text, length);
        break;
      }
      default: break;
    }
    h ^= term;
    if (is_container(n) && n->first != ARBITREE_NONE) {
      n = arbitree_at(tree, n->first);
      continue;
    }
    while (n != node && n->next == ARBITREE_NONE) n = arbitree_at(tree, n->parent);
    if (n == node) return h;
    n = arbitree_at(tree, n->next);
  }
}

int arbitree_compare_string(const arbitree_node *a, const arbitree_node *b) {
  bool as = a->type == ARBITREE_STRING, bs = b->type == ARBITREE_STRING;
  // Strings sort before everything else. Two non-strings compare as equal, which leaves them in
  // their old order under arbitree_sort.
  if (!as || !bs) return (int)!as - (int)!bs;
  const char *x = arbitree_get_string(a), *y = arbitree_get_string(b);
  if (x && y) return strcmp(x, y);
  return (int)!x - (int)!y;
}

// An unsigned number lies above every integer.
int arbitree_compare_integer(const arbitree_node *a, const arbitree_node *b) {
  bool ai = a->type == ARBITREE_INTEGER || a->type == ARBITREE_UNSIGNED;
  bool bi = b->type == ARBITREE_INTEGER || b->type == ARBITREE_UNSIGNED;
  // Numbers of other types and non-numbers go last: with one integer and one string this gives 0 -
  // 1 = -1, integer first.
  if (!ai || !bi) return (int)!ai - (int)!bi;
  bool au = a->type == ARBITREE_UNSIGNED, bu = b->type == ARBITREE_UNSIGNED;
  if (au != bu) return au ? 1 : -1;
  if (au) return a->value.unsigned_integer < b->value.unsigned_integer ? -1 : a->value.unsigned_integer > b->value.unsigned_integer;
  // Compares instead of subtracting, since the difference of two far apart integers would
  // overflow.
  return a->value.integer < b->value.integer ? -1 : a->value.integer > b->value.integer ? 1 : 0;
}

// Insertion sort that relinks the nodes and moves no memory, so node pointers stay valid. Its cost
// can grow with the square of the child count.
error_code arbitree_sort(arbitree_node *container, arbitree_compare_fn compare) {
  if (!is_container(container)) return ERROR_INVALID_ARGUMENT;
  arbitree *tree = container->tree;
  arbitree_node *sorted = nullptr;  // head of the sorted list
  arbitree_node *n = arbitree_at(tree, container->first);
  while (n) {
    // Saved first because linking `n` into the sorted list overwrites its next link.
    arbitree_node *next = arbitree_at(tree, n->next);
    arbitree_node *prev = nullptr, *at = sorted;
    // Passing over equal nodes puts `n` behind them, so the sort is stable.
    while (at && compare(at, n) <= 0) {
      prev = at;
      at = arbitree_at(tree, at->next);
    }
    n->next = arbitree_offset(tree, at);
    if (prev)
      prev->next = arbitree_offset(tree, n);
    else
      sorted = n;
    n = next;
  }
  container->first = arbitree_offset(tree, sorted);
  arbitree_node *last = sorted;
  while (last && last->next != ARBITREE_NONE) last = arbitree_at(tree, last->next);
  // The tail has changed as well; a stale last link would make later appends go to the wrong
  // place. An empty container gets ARBITREE_NONE for both ends.
  container->last = arbitree_offset(tree, last);
  return ERROR_SUCCESS;
}

// The child before `node` in its parent's list; sets *found.
static arbitree_node *predecessor(arbitree_node *parent, arbitree_node *node, bool *found) {
  arbitree *tree = parent->tree;
  arbitree_node *prev = nullptr;
  for (arbitree_node *c = arbitree_at(tree, parent->first); c; prev = c, c = arbitree_at(tree, c->next)) {
    if (c == node) {
      *found = true;
      return prev;
    }
  }
  *found = false;
  return nullptr;
}

// Unlinks the node but frees nothing: its memory and children stay in the arena, and it can be put
// back with arbitree_splice. A root has no parent and is refused.
error_code arbitree_remove_from_parent(arbitree_node *node) {
  arbitree *tree = node->tree;
  arbitree_node *parent = arbitree_at(tree, node->parent);
  if (!parent) return ERROR_INVALID_ARGUMENT;
  bool found;
  arbitree_node *prev = predecessor(parent, node, &found);
  if (!found) return ERROR_NOT_FOUND;
  if (prev)
    prev->next = node->next;
  else
    parent->first = node->next;
  // Removing the tail moves last back to its predecessor, or to ARBITREE_NONE when the only child
  // goes.
  if (parent->last == arbitree_offset(tree, node)) parent->last = arbitree_offset(tree, prev);
  node->parent = node->next = ARBITREE_NONE;
  node->tag = {0, 0, 0};
  return ERROR_SUCCESS;
}

// Puts `new_node` in the place of `old_node`, under the old name. It does not unlink `new_node`
// from a former parent, so the caller must pass a detached node.
error_code arbitree_splice(arbitree_node *old_node, arbitree_node *new_node) {
  arbitree *tree = old_node->tree;
  // Links are offsets from one arena base and mean nothing in another tree.
  if (new_node->tree != tree) return ERROR_INVALID_ARGUMENT;
  int64_t old_at = arbitree_offset(tree, old_node), new_at = arbitree_offset(tree, new_node);
  if (tree->root == old_at) {
    tree->root = new_at;
    new_node->parent = new_node->next = ARBITREE_NONE;
    return ERROR_SUCCESS;
  }
  arbitree_node *parent = arbitree_at(tree, old_node->parent);
  if (!parent) return ERROR_INVALID_ARGUMENT;
  bool found;
  arbitree_node *prev = predecessor(parent, old_node, &found);
  if (!found) return ERROR_NOT_FOUND;
  if (prev)
    prev->next = new_at;
  else
    parent->first = new_at;
  if (parent->last == old_at) parent->last = new_at;
  new_node->parent = old_node->parent;
  new_node->next = old_node->next;
  new_node->tag = old_node->tag.present ? old_node->tag : arbitree_ref{0, 0, 0, 0, 0};
  // Cleared last, after its links have been handed to `new_node`.
  old_node->parent = old_node->next = ARBITREE_NONE;
  return ERROR_SUCCESS;
}

// Wraps the current root as the sole member of a new object. The tag is kept as a pointer, not
// copied, so it must outlive the tree.
error_code arbitree_insert_new_root_object(arbitree *tree, arbitree_node **out, const char *tag) {
  arbitree_node *old_root = arbitree_get_root(tree);
  if (!old_root) return ERROR_INVALID_ARGUMENT;
  auto *n = (arbitree_node *)arbitree_alloc(tree, sizeof(arbitree_node));
  if (!n) return ERROR_OUT_OF_MEMORY;
  memset(n, 0, sizeof *n);
  n->tree = tree;
  n->type = ARBITREE_OBJECT;
  n->parent = n->next = ARBITREE_NONE;
  int64_t at = arbitree_offset(tree, n);
  // Reads the old root's offset, so it has to come before tree->root is replaced.
  n->first = n->last = tree->root;
  old_root->parent = at;
  old_root->next = ARBITREE_NONE;
  old_root->tag = {1, 1, 0, 0, (int64_t)(uintptr_t)tag};
  tree->root = at;
  if (out) *out = n;
  return ERROR_SUCCESS;
}
