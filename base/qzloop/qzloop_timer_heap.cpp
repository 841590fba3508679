#include "base/qzloop/qzloop_timer_heap.h"

#include "base/qzloop/qzloop_timer.h"

bool qzloop_timer_fires_before(const qzloop_timer *a, const qzloop_timer *b) {
  return a->expiry < b->expiry || (a->expiry == b->expiry && a->order < b->order);
}

namespace {

void replace_child(qzloop_timer_heap *heap, qzloop_timer *parent, qzloop_timer *old_child, qzloop_timer *new_child) {
  if (!parent) heap->root = new_child;
  else if (parent->heap_left == old_child) parent->heap_left = new_child;
  else parent->heap_right = new_child;
}

// Exchanges a child with its parent in the tree's shape; keys do not move.
void swap_with_parent(qzloop_timer_heap *heap, qzloop_timer *p, qzloop_timer *c) {
  qzloop_timer *grand = p->heap_parent;
  qzloop_timer *cl = c->heap_left, *cr = c->heap_right;
  qzloop_timer *sibling;
  if (p->heap_left == c) {
    sibling = p->heap_right;
    c->heap_left = p;
    c->heap_right = sibling;
  } else {
    sibling = p->heap_left;
    c->heap_left = sibling;
    c->heap_right = p;
  }
  if (sibling) sibling->heap_parent = c;
  p->heap_left = cl;
  p->heap_right = cr;
  if (cl) cl->heap_parent = p;
  if (cr) cr->heap_parent = p;
  c->heap_parent = grand;
  p->heap_parent = c;
  replace_child(heap, grand, p, c);
}

void sift_up(qzloop_timer_heap *heap, qzloop_timer *t) {
  while (t->heap_parent && qzloop_timer_fires_before(t, t->heap_parent)) swap_with_parent(heap, t->heap_parent, t);
}

void sift_down(qzloop_timer_heap *heap, qzloop_timer *t) {
  for (;;) {
    qzloop_timer *least = t;
    if (t->heap_left && qzloop_timer_fires_before(t->heap_left, least)) least = t->heap_left;
    if (t->heap_right && qzloop_timer_fires_before(t->heap_right, least)) least = t->heap_right;
    if (least == t) return;
    swap_with_parent(heap, t, least);
  }
}

// The slot of 1-based position `index` is reached from the root by the bits of
// index below its top bit, high to low: 0 left, 1 right.
qzloop_timer *parent_of_position(const qzloop_timer_heap *heap, uint64_t index, bool *right) {
  int bit = 63 - __builtin_clzll(index) - 1;
  qzloop_timer *n = heap->root;
  for (; bit > 0; bit--) n = (index >> bit) & 1 ? n->heap_right : n->heap_left;
  *right = index & 1;
  return n;
}

}  // namespace

void qzloop_timer_heap_init(qzloop_timer_heap *heap) {
  heap->root = nullptr;
  heap->count = 0;
}

void qzloop_timer_heap_insert(qzloop_timer_heap *heap, qzloop_timer *t) {
  t->heap_left = t->heap_right = nullptr;
  heap->count++;
  if (heap->count == 1) {
    t->heap_parent = nullptr;
    heap->root = t;
    return;
  }
  bool right;
  qzloop_timer *parent = parent_of_position(heap, heap->count, &right);
  (right ? parent->heap_right : parent->heap_left) = t;
  t->heap_parent = parent;
  sift_up(heap, t);
}

void qzloop_timer_heap_remove(qzloop_timer_heap *heap, qzloop_timer *t) {
  if (heap->count == 1) {
    heap->root = nullptr;
    heap->count = 0;
    t->heap_parent = t->heap_left = t->heap_right = nullptr;
    return;
  }
  bool right;
  qzloop_timer *last_parent = parent_of_position(heap, heap->count, &right);
  qzloop_timer *last = right ? last_parent->heap_right : last_parent->heap_left;
  (right ? last_parent->heap_right : last_parent->heap_left) = nullptr;
  heap->count--;
  if (last != t) {
    // The last leaf takes the removed timer's place, then finds its level.
    last->heap_left = t->heap_left;
    last->heap_right = t->heap_right;
    last->heap_parent = t->heap_parent;
    if (last->heap_left) last->heap_left->heap_parent = last;
    if (last->heap_right) last->heap_right->heap_parent = last;
    replace_child(heap, t->heap_parent, t, last);
    sift_down(heap, last);
    sift_up(heap, last);
  }
  t->heap_parent = t->heap_left = t->heap_right = nullptr;
}
