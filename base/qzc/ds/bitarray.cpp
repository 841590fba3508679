/*
 * Keeps a fixed number of bits in 64-bit words supplied by the caller, who must keep them alive.
 * Bits of the last word beyond the count may hold anything, so counting and searching mask them
 * off. The searches return the count itself when nothing matches.
 */
#include "base/qzc/ds/bitarray.h"

#include <cstring>

namespace {
uint32_t word_count(const bitarray *a) { return (a->count + 63) / 64; }

// Word i with the bits beyond the count cleared.
uint64_t masked(const bitarray *a, uint32_t i) {
  uint64_t w = a->words[i];
  uint32_t used = a->count - i * 64;
  // A shift by 64 is undefined, so a full word skips the mask.
  return used >= 64 ? w : w & ((uint64_t{1} << used) - 1);
}

uint32_t fill(bitarray *a, int byte) {
  // An empty array leaves the words pointer untouched. Otherwise whole words are filled, including
  // bits past the count.
  if (a->count) memset(a->words, byte, word_count(a) * sizeof(uint64_t));
  return a->count;
}

// First bit of `want` among the valid bits; past-the-count bits read as clear.
uint32_t first(const bitarray *a, bool want) {
  for (uint32_t i = 0; i < word_count(a); i++) {
    uint64_t w = masked(a, i);
    if (!want) {
      w = ~w;
      uint32_t used = a->count - i * 64;
      // Inverting turned the cleared spare bits into ones. With 3 bits, all set, this mask leaves
      // 0 and the result is 3.
      if (used < 64) w &= (uint64_t{1} << used) - 1;
    }
    if (w) return i * 64 + static_cast<uint32_t>(__builtin_ctzll(w));
  }
  return a->count;
}
}  // namespace

void bitarray_init(bitarray *array, uint64_t *words, uint32_t count) {
  array->count = count;
  array->words = words;
  fill(array, 0);
}

uint32_t bitarray_clear_all(bitarray *array) { return fill(array, 0); }
uint32_t bitarray_set_all(bitarray *array) { return fill(array, 0xff); }

void bitarray_assign(bitarray *array, uint32_t bit, int value) {
  if (bit >= array->count) return;
  uint64_t m = uint64_t{1} << (bit % 64);
  if (value) array->words[bit / 64] |= m;
  else array->words[bit / 64] &= ~m;
}

uint32_t bitarray_count_set(const bitarray *array) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < word_count(array); i++)
    n += static_cast<uint32_t>(__builtin_popcountll(masked(array, i)));
  return n;
}

uint32_t bitarray_count_clear(const bitarray *array) { return array->count - bitarray_count_set(array); }
uint32_t bitarray_first_set(const bitarray *array) { return first(array, true); }
uint32_t bitarray_first_clear(const bitarray *array) { return first(array, false); }

void bitarray_to_string(const bitarray *array, char *text, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  // Bit 0 comes first, and a short buffer cuts the text: size 4 holds three digits and the
  // terminator.
  for (; n < array->count && n + 1 < size; n++)
    text[n] = array->words[n / 64] >> (n % 64) & 1 ? '1' : '0';
  text[n] = '\0';
}
