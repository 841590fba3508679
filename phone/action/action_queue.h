#pragma once
// First-in, first-out lists threaded through a `next` member.

template <typename T>
void action_queue_append(T **head, T *item) {
  item->next = nullptr;
  while (*head) head = &(*head)->next;
  *head = item;
}

template <typename T>
T *action_queue_pop(T **head) {
  T *item = *head;
  if (item) *head = item->next;
  return item;
}
