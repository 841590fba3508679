#pragma once
// A fixed pool of records: a slot is an in-use flag, the record and a link
// to the next used slot. Taking a record picks the lowest free slot and
// appends it to the list, so list order is creation order; removing unlinks
// in place. Nothing is allocated.

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename T>
struct model_pool_slot {
  uint32_t used;
  T record;
  model_pool_slot *next;
};

template <typename T, size_t N>
struct model_pool {
  model_pool_slot<T> slots[N];
  model_pool_slot<T> *head;
  model_pool_slot<T> *tail;

  // The record cleared, or null when every slot is used. `release` frees
  // what a free slot's old record still holds.
  T *take(void (*release)(T *) = nullptr) {
    for (auto &s : slots) {
      if (s.used) continue;
      if (release) release(&s.record);
      std::memset(&s.record, 0, sizeof s.record);
      s.used = 1;
      s.next = nullptr;
      if (tail)
        tail->next = &s;
      else
        head = &s;
      tail = &s;
      return &s.record;
    }
    return nullptr;
  }

  // The slot of a record on the list, or null for anything else.
  model_pool_slot<T> *find_slot(const T *record) const {
    for (model_pool_slot<T> *s = head; s; s = s->next)
      if (&s->record == record) return s;
    return nullptr;
  }

  bool contains(const T *record) const { return record && find_slot(record); }

  void remove(const T *record) {
    model_pool_slot<T> *prev = nullptr;
    for (model_pool_slot<T> *s = head; s; prev = s, s = s->next) {
      if (&s->record != record) continue;
      if (prev)
        prev->next = s->next;
      else
        head = s->next;
      if (tail == s) tail = prev;
      s->used = 0;
      s->next = nullptr;
      return;
    }
  }

  T *first() const { return head ? &head->record : nullptr; }

  T *next(const T *record) const {
    model_pool_slot<T> *s = find_slot(record);
    return s && s->next ? &s->next->record : nullptr;
  }

  // First record on the list that the predicate accepts.
  template <typename F>
  T *find(F accept) const {
    for (model_pool_slot<T> *s = head; s; s = s->next)
      if (accept(s->record)) return &s->record;
    return nullptr;
  }

  uint32_t count() const {
    uint32_t n = 0;
    for (const auto &s : slots) n += s.used != 0;
    return n;
  }

  size_t index_of(const T *record) const {
    for (size_t i = 0; i < N; i++)
      if (&slots[i].record == record) return i;
    return N;
  }

  void reset() {
    for (auto &s : slots) {
      s.used = 0;
      s.next = nullptr;
    }
    head = tail = nullptr;
  }
};
