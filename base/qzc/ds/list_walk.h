#pragma once
// Read-only walks shared by the intrusive lists: both node types start with
// a `next` link, which is all these need.

#include <cstdint>

template <typename Node>
uint32_t list_walk_count(const Node *head) {
  uint32_t n = 0;
  for (const Node *p = head; p; p = p->next) n++;
  return n;
}

// Floyd's cycle check along the `next` links.
template <typename Node>
bool list_walk_is_loop(const Node *head) {
  if (!head) return false;
  const Node *slow = head->next, *fast = head->next;
  while (slow && fast) {
    fast = fast->next;
    if (fast == slow) return true;
    if (!fast) return false;
    slow = slow->next;
    fast = fast->next;
  }
  return false;
}

template <typename Node>
bool list_walk_contains(const Node *head, const void *item) {
  for (const Node *p = head; p; p = p->next)
    if (p == item) return true;
  return false;
}
