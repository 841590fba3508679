/*
 * Keeps a singly linked list whose links live inside the items, so nothing is allocated or freed
 * here. Head and tail are both null when the list is empty, and count follows each link and
 * unlink. Single removals all go through slist_remove_after_i, which repairs head, tail and count
 * in one place.
 */
#include "base/qzc/ds/slist.h"

#include "base/qzc/ds/list_walk.h"

namespace {
// The cast needs the slist_node to sit at the very start of the item.
slist_node *node(void *item) { return static_cast<slist_node *>(item); }
}  // namespace

void slist_init(slist *list) { *list = slist{}; }

void slist_push_back_i(slist *list, void *item) {
  slist_node *n = node(item);
  n->next = nullptr;
  if (list->tail) list->tail->next = n;
  else list->head = n;
  list->tail = n;
  list->count++;
}

void slist_push_front_i(slist *list, void *item) {
  slist_node *n = node(item);
  n->next = list->head;
  list->head = n;
  if (!list->tail) list->tail = n;
  list->count++;
}

// Takes over the whole chain without visiting its nodes, then empties other so that the nodes
// belong to one list. The two lists must be distinct.
void slist_push_back_list(slist *list, slist *other) {
  if (!other->head) return;
  if (list->tail) list->tail->next = other->head;
  else list->head = other->head;
  list->tail = other->tail;
  list->count += other->count;
  slist_init(other);
}

void slist_push_front_list(slist *list, slist *other) {
  if (!other->head) return;
  other->tail->next = list->head;
  list->head = other->head;
  if (!list->tail) list->tail = other->tail;
  list->count += other->count;
  slist_init(other);
}

void slist_insert_after_i(slist *list, void *after, void *item) {
  if (!after) {
    slist_push_front_i(list, item);
    return;
  }
  slist_node *a = node(after), *n = node(item);
  n->next = a->next;
  a->next = n;
  if (list->tail == a) list->tail = n;
  list->count++;
}

// Nodes have no back link, so this searches for the predecessor. An unknown before leaves the list
// unchanged, while null matches the last node's next and appends.
void slist_insert_before_i(slist *list, void *before, void *item) {
  slist_node *b = node(before);
  if (list->head == b) {
    slist_push_front_i(list, item);
    return;
  }
  for (slist_node *p = list->head; p; p = p->next) {
    if (p->next == b) {
      slist_insert_after_i(list, p, item);
      return;
    }
  }
}

void *slist_remove_after_i(slist *list, void *after) {
  slist_node *a = node(after);
  slist_node *victim = a ? a->next : list->head;
  if (!victim) return nullptr;
  if (a) a->next = victim->next;
  else list->head = victim->next;
  // Removing the last node makes its predecessor the tail, or null when the list is now empty.
  if (list->tail == victim) list->tail = a;
  victim->next = nullptr;
  list->count--;
  return victim;
}

void slist_remove_i(slist *list, void *item) {
  slist_node *prev = nullptr;
  for (slist_node *p = list->head; p; prev = p, p = p->next) {
    if (p == item) {
      slist_remove_after_i(list, prev);
      return;
    }
  }
}

void *slist_pop_front(slist *list) { return slist_remove_after_i(list, nullptr); }

// Walks the list to find the node before the tail; with one item prev stays null and the head is
// removed.
void *slist_pop_back(slist *list) {
  if (!list->head) return nullptr;
  slist_node *prev = nullptr;
  for (slist_node *p = list->head; p != list->tail; p = p->next) prev = p;
  return slist_remove_after_i(list, prev);
}

// Forgets the items without touching them, so their next pointers keep the old values.
void slist_clear(slist *list) { slist_init(list); }

uint32_t slist_count_items(const slist *list) { return list_walk_count(list->head); }

bool slist_is_loop(const slist *list) { return list_walk_is_loop(list->head); }

bool slist_contains(const slist *list, const void *item) { return list_walk_contains(list->head, item); }
