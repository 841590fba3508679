/*
 * Declares the operations on a list held as head, tail and count, and defines the inline readers,
 * which answer from those fields without a walk. Items travel as void pointers and are read as
 * slist_node, so one item can be on one list at a time through its single link word.
 */
#pragma once
// Intrusive singly linked list: the item's first word is its link, so putting
// an item on a list never allocates. The list never owns its items.

#include <cstddef>
#include <cstdint>

struct slist_node {
  slist_node *next;
};

struct slist {
  slist_node *head;
  slist_node *tail;
  uint64_t count;
};

static_assert(sizeof(slist_node) == sizeof(void *) && offsetof(slist_node, next) == 0);
// Two 8-byte pointers and the 8-byte count make 24; with 4-byte pointers the sum is 16 and the
// build stops.
static_assert(sizeof(slist) == 24);

void slist_init(slist *list);
inline uint64_t slist_size(const slist *list) { return list->count; }
inline bool slist_empty(const slist *list) { return list->head == nullptr; }
inline void *slist_head(const slist *list) { return list->head; }
inline void *slist_tail(const slist *list) { return list->tail; }
// Reads through item, so it must not be null.
inline void *slist_next_i(const void *item) { return static_cast<const slist_node *>(item)->next; }

void slist_push_back_i(slist *list, void *item);
void slist_push_front_i(slist *list, void *item);
void slist_push_back_list(slist *list, slist *other);
void slist_push_front_list(slist *list, slist *other);
void slist_insert_after_i(slist *list, void *after, void *item);
void slist_insert_before_i(slist *list, void *before, void *item);
void *slist_remove_after_i(slist *list, void *after);
void slist_remove_i(slist *list, void *item);
void *slist_pop_front(slist *list);
void *slist_pop_back(slist *list);
void slist_clear(slist *list);
uint32_t slist_count_items(const slist *list);
bool slist_is_loop(const slist *list);
bool slist_contains(const slist *list, const void *item);
