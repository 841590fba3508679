#pragma once
// The loop's out-of-order timers: an intrusive binary min-heap linked through
// the timers themselves, so insert and remove are O(log n) and allocate nothing.

#include <cstdint>

struct qzloop_timer;

struct qzloop_timer_heap {
  qzloop_timer *root;
  uint64_t count;
};

// Expiry first, then the order of scheduling.
bool qzloop_timer_fires_before(const qzloop_timer *a, const qzloop_timer *b);

void qzloop_timer_heap_init(qzloop_timer_heap *heap);
void qzloop_timer_heap_insert(qzloop_timer_heap *heap, qzloop_timer *t);
void qzloop_timer_heap_remove(qzloop_timer_heap *heap, qzloop_timer *t);
