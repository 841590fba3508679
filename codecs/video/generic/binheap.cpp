#include "codecs/video/generic/binheap.h"

namespace {

void *item_at(const binheap_t *h, int32_t pos) { return h->slots[h->position[pos]].item; }

void place(binheap_t *h, int32_t pos, int32_t slot) {
  h->position[pos] = slot;
  h->slots[slot].position = pos;
}

void swap_positions(binheap_t *h, int32_t a, int32_t b) {
  const int32_t sa = h->position[a], sb = h->position[b];
  place(h, a, sb);
  place(h, b, sa);
}

void sink(binheap_t *h, int32_t pos) {
  for (;;) {
    const int32_t left = 2 * pos, right = left + 1;
    if (left > h->count) return;
    int32_t child = left;
    if (right <= h->count && !h->less(item_at(h, left), item_at(h, right))) child = right;
    if (!h->less(item_at(h, child), item_at(h, pos))) return;
    swap_positions(h, pos, child);
    pos = child;
  }
}

}  // namespace

int32_t binheap_init(binheap_t *heap, void *memory, size_t size, binheap_less_t less) {
  const int32_t n = static_cast<int32_t>(4 * (size / BINHEAP_BYTES_PER_4_ENTRIES));
  heap->position = static_cast<int32_t *>(memory);
  heap->slots = reinterpret_cast<binheap_slot_t *>(static_cast<char *>(memory) + sizeof(int32_t) * n);
  for (int32_t i = 0; i < n; i++) heap->slots[i] = binheap_slot_t{i - 1, nullptr};
  heap->free_head = n - 1;
  heap->capacity = n > 0 ? n - 1 : 0;
  heap->count = 0;
  heap->less = less;
  return heap->capacity;
}

void *binheap_peek(const binheap_t *heap) { return item_at(heap, 1); }

error_code binheap_insert(binheap_t *heap, void *item, int32_t *handle) {
  if (heap->count >= heap->capacity || heap->free_head < 0) return ERROR_OUT_OF_MEMORY;
  const int32_t slot = heap->free_head;
  heap->free_head = heap->slots[slot].position;
  heap->slots[slot].item = item;
  int32_t pos = ++heap->count;
  place(heap, pos, slot);
  // An item equal to its parent rises above it.
  while (pos > 1 && !heap->less(item_at(heap, pos / 2), item)) {
    swap_positions(heap, pos, pos / 2);
    pos /= 2;
  }
  if (handle != nullptr) *handle = slot;
  return ERROR_SUCCESS;
}

void *binheap_pop(binheap_t *heap) {
  if (heap->count == 0) return nullptr;
  const int32_t top = heap->position[1];
  void *item = heap->slots[top].item;
  const int32_t last = heap->position[heap->count];
  heap->count--;
  heap->slots[top] = binheap_slot_t{heap->free_head, nullptr};
  heap->free_head = top;
  if (heap->count > 0) {
    place(heap, 1, last);
    sink(heap, 1);
  }
  return item;
}

error_code binheap_update(binheap_t *heap, int32_t handle) {
  if (handle < 0 || handle > heap->capacity) return ERROR_INVALID_ARGUMENT;
  int32_t pos = heap->slots[handle].position;
  if (pos < 1 || pos > heap->count || heap->position[pos] != handle) return ERROR_INVALID_ARGUMENT;
  while (pos > 1 && heap->less(item_at(heap, pos), item_at(heap, pos / 2))) {
    swap_positions(heap, pos, pos / 2);
    pos /= 2;
  }
  sink(heap, pos);
  return ERROR_SUCCESS;
}
