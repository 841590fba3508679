#pragma once
// Texts scanned 16 bytes at a time, each block read where it lies even when
// the text ends inside it: a read that stays within its page cannot fault.
// The bytes past the text's end are never used, which the sanitizers cannot
// know, so the read is hidden from them.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

// Whether the n bytes at p lie within p's page.
inline bool qz_block_in_page(const void *p, size_t n) {
  constexpr uintptr_t PAGE = 4096;
  return ((uintptr_t)p & (PAGE - 1)) <= PAGE - n;
}

__attribute__((no_sanitize("address", "thread"))) inline __m128i qz_block_load(const void *p) {
  return _mm_loadu_si128((const __m128i *)p);
}
#endif
