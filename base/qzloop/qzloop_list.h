#pragma once
// The loop's own intrusive doubly linked list: items carry the two link
// words first, so a list never allocates.

#include <cstdint>

struct qzloop_link {
  qzloop_link *next;
  qzloop_link *prev;
};

struct qzloop_list {
  qzloop_link *head;
  qzloop_link *tail;
  uint64_t count;
};

inline void qzloop_list_init(qzloop_list *l) { *l = qzloop_list{}; }
inline bool qzloop_list_empty(const qzloop_list *l) { return l->head == nullptr; }

inline void qzloop_list_push_back(qzloop_list *l, qzloop_link *n) {
  n->next = nullptr;
  n->prev = l->tail;
  if (l->tail) l->tail->next = n; else l->head = n;
  l->tail = n;
  l->count++;
}

// Inserts n before `before` (at the end when before is null).
inline void qzloop_list_insert_before(qzloop_list *l, qzloop_link *before, qzloop_link *n) {
  if (!before) return qzloop_list_push_back(l, n);
  n->next = before;
  n->prev = before->prev;
  if (before->prev) before->prev->next = n; else l->head = n;
  before->prev = n;
  l->count++;
}

inline void qzloop_list_remove(qzloop_list *l, qzloop_link *n) {
  if (n->prev) n->prev->next = n->next; else l->head = n->next;
  if (n->next) n->next->prev = n->prev; else l->tail = n->prev;
  n->next = n->prev = nullptr;
  l->count--;
}

inline qzloop_link *qzloop_list_pop_front(qzloop_list *l) {
  qzloop_link *n = l->head;
  if (n) qzloop_list_remove(l, n);
  return n;
}
