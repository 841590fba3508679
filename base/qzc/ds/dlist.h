/*
 * Defines the link words and the header that the list functions maintain, with small constant-time
 * readers for the header and the neighbours. Items travel as void pointers and are cast straight
 * to dlist_node, with no offset applied. A list needs dlist_init or zeroed fields before its first
 * use.
 */
#pragma once
// Intrusive doubly linked list: the item's first two words are its links
// (next, then prev). The list never owns its items.

#include <cstddef>
#include <cstdint>

struct dlist_node {
  dlist_node *next;
  dlist_node *prev;
};

// An empty list has null head, null tail and zero count; dlist_is_valid checks all three together.
struct dlist {
  dlist_node *head;
  dlist_node *tail;
  uint64_t count;
};

static_assert(offsetof(dlist_node, next) == 0 && offsetof(dlist_node, prev) == sizeof(void *));
static_assert(sizeof(dlist_node) == 2 * sizeof(void *) && sizeof(dlist) == 24);

// True when a must come before b (a strict "less than").
typedef bool (*dlist_before_fn)(const void *a, const void *b);

void dlist_init(dlist *list);
inline uint64_t dlist_size(const dlist *list) { return list->count; }
inline bool dlist_empty(const dlist *list) { return list->head == nullptr; }
inline void *dlist_head(const dlist *list) { return list->head; }
inline void *dlist_tail(const dlist *list) { return list->tail; }
inline void *dlist_next_i(const void *item) { return static_cast<const dlist_node *>(item)->next; }
inline void *dlist_prev_i(const void *item) { return static_cast<const dlist_node *>(item)->prev; }

void dlist_push_back_i(dlist *list, void *item);
void dlist_push_front_i(dlist *list, void *item);
void dlist_push_back_list(dlist *list, dlist *other);
void dlist_push_front_list(dlist *list, dlist *other);
void dlist_insert_after_i(dlist *list, void *after, void *item);
void dlist_insert_before_i(dlist *list, void *before, void *item);
void *dlist_remove_after_i(dlist *list, void *after);
// Nulls the item's links, so a walk must read dlist_next_i before removing.
void dlist_remove_i(dlist *list, void *item);
void *dlist_pop_front(dlist *list);
void *dlist_pop_back(dlist *list);
void dlist_clear(dlist *list);
// Walks the chain and needs it to end in null, unlike dlist_size, which reads the stored count.
uint32_t dlist_count_items(const dlist *list);
bool dlist_is_loop(const dlist *list);
bool dlist_contains(const dlist *list, const void *item);
bool dlist_is_valid(const dlist *list);
void dlist_merge_sort(dlist *list, dlist_before_fn before);
void dlist_insertion_sort(dlist *list, dlist_before_fn before);
