#pragma once
// A fixed-length array of bits over caller words. Bit i is bit i % 64 of
// word i / 64; bits of the last word beyond the count are ignored.

#include <cstddef>
#include <cstdint>

struct bitarray {
  uint32_t count;
  uint64_t *words;  // (count + 63) / 64 of them
};

void bitarray_init(bitarray *array, uint64_t *words, uint32_t count);
uint32_t bitarray_clear_all(bitarray *array);
uint32_t bitarray_set_all(bitarray *array);
void bitarray_assign(bitarray *array, uint32_t bit, int value);
uint32_t bitarray_count_set(const bitarray *array);
uint32_t bitarray_count_clear(const bitarray *array);
uint32_t bitarray_first_set(const bitarray *array);
uint32_t bitarray_first_clear(const bitarray *array);
void bitarray_to_string(const bitarray *array, char *text, size_t size);
