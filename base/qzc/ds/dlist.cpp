/*
 * Links and unlinks caller-owned nodes while keeping head, tail and count in step. Removals and
 * pops go through dlist_remove_i, and both sorts are built from the same push, pop, remove and
 * insert calls, so they relink items without moving them in memory. Count, cycle and membership
 * queries go to the shared list walks, which follow next links and ignore the stored count.
 */
#include "base/qzc/ds/dlist.h"

#include "base/qzc/ds/list_walk.h"

namespace {
dlist_node *node(void *item) { return static_cast<dlist_node *>(item); }
}  // namespace

void dlist_init(dlist *list) { *list = dlist{}; }

void dlist_push_back_i(dlist *list, void *item) {
  dlist_node *n = node(item);
  n->next = nullptr;
  n->prev = list->tail;
  if (list->tail) list->tail->next = n;
  else list->head = n;
  list->tail = n;
  list->count++;
}

void dlist_push_front_i(dlist *list, void *item) {
  dlist_node *n = node(item);
  n->prev = nullptr;
  n->next = list->head;
  if (list->head) list->head->prev = n;
  else list->tail = n;
  list->head = n;
  list->count++;
}

void dlist_push_back_list(dlist *list, dlist *other) {
  if (!other->head) return;
  other->head->prev = list->tail;
  if (list->tail) list->tail->next = other->head;
  else list->head = other->head;
  list->tail = other->tail;
  list->count += other->count;
  // Emptying the source stops two lists from claiming the same nodes; it can be filled again at
  // once.
  dlist_init(other);
}

void dlist_push_front_list(dlist *list, dlist *other) {
  if (!other->head) return;
  other->tail->next = list->head;
  if (list->head) list->head->prev = other->tail;
  else list->tail = other->tail;
  list->head = other->head;
  list->count += other->count;
  dlist_init(other);
}

void dlist_insert_after_i(dlist *list, void *after, void *item) {
  // A null position means the front, which dlist_insertion_sort relies on when an item precedes
  // everything sorted so far.
  if (!after) {
    dlist_push_front_i(list, item);
    return;
  }
  dlist_node *a = node(after), *n = node(item);
  n->prev = a;
  n->next = a->next;
  if (a->next) a->next->prev = n;
  else list->tail = n;
  a->next = n;
  list->count++;
}

// Inserts after the predecessor. A node with no predecessor that is not the head counts as
// unlinked, and the list stays unchanged.
void dlist_insert_before_i(dlist *list, void *before, void *item) {
  dlist_node *b = node(before);
  if (b->prev) dlist_insert_after_i(list, b->prev, item);
  else if (list->head == b) dlist_push_front_i(list, item);
}

// The item must be on this list: its neighbours are patched through its own links, and membership
// is not checked.
void dlist_remove_i(dlist *list, void *item) {
  if (!list->head || !item) return;
  dlist_node *n = node(item);
  if (n->prev) n->prev->next = n->next;
  else list->head = n->next;
  if (n->next) n->next->prev = n->prev;
  else list->tail = n->prev;
  n->next = n->prev = nullptr;
  list->count--;
}

void *dlist_remove_after_i(dlist *list, void *after) {
  dlist_node *victim = after ? node(after)->next : list->head;
  if (!victim) return nullptr;
  dlist_remove_i(list, victim);
  return victim;
}

void *dlist_pop_front(dlist *list) { return dlist_remove_after_i(list, nullptr); }

void *dlist_pop_back(dlist *list) {
  dlist_node *victim = list->tail;
  if (victim) dlist_remove_i(list, victim);
  return victim;
}

void dlist_clear(dlist *list) { dlist_init(list); }

uint32_t dlist_count_items(const dlist *list) { return list_walk_count(list->head); }

bool dlist_is_loop(const dlist *list) { return list_walk_is_loop(list->head); }

bool dlist_contains(const dlist *list, const void *item) { return list_walk_contains(list->head, item); }

bool dlist_is_valid(const dlist *list) {
  if (!list->head) return list->tail == nullptr && list->count == 0;
  if (list->count == 1)
    return list->head == list->tail && !list->head->next && !list->head->prev;
  uint64_t met = 0;
  const dlist_node *prev = nullptr, *p = list->head;
  for (; p; prev = p, p = p->next) {
    // Stopping once met passes count also bounds the walk on a cyclic chain.
    if (p->prev != prev || ++met > list->count) return false;
  }
  return prev == list->tail && met == list->count;
}

namespace {
void merge_sort(dlist *list, dlist_before_fn before) {
  if (list->count < 2) return;
  dlist a{}, b{};
  // With 5 items, 2 go to a and 3 stay for b.
  for (uint64_t half = list->count / 2; half; half--) dlist_push_back_i(&a, dlist_pop_front(list));
  b = *list;
  dlist_init(list);
  merge_sort(&a, before);
  merge_sort(&b, before);
  while (a.head && b.head) {
    // Ties take from the earlier half, which keeps the sort stable.
    dlist *from = before(b.head, a.head) ? &b : &a;
    dlist_push_back_i(list, dlist_pop_front(from));
  }
  // One half has run out, so what remains of the other is already sorted and is spliced on in one
  // step.
  dlist_push_back_list(list, a.head ? &a : &b);
}
}  // namespace

void dlist_merge_sort(dlist *list, dlist_before_fn before) { merge_sort(list, before); }

void dlist_insertion_sort(dlist *list, dlist_before_fn before) {
  if (!list->head) return;
  dlist_node *p = list->head->next;
  while (p) {
    // Saved first because moving p rewrites its links.
    dlist_node *following = p->next;
    dlist_node *r = p->prev;
    // Items before p are already sorted. Only a strict before moves p, so ties keep their order:
    // keys 3, 1, 2 become 1, 3, 2 and then 1, 2, 3.
    if (before(p, r)) {
      dlist_remove_i(list, p);
      dlist_node *s = r->prev;
      while (s && before(p, s)) s = s->prev;
      dlist_insert_after_i(list, s, p);
    }
    p = following;
  }
}
