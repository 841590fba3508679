#pragma once
// Every heap block of the runtime and the modules above it comes from here.

#include <cstddef>

void *small_alloc(size_t size);
void *small_alloc_aligned(size_t alignment, size_t size);
void small_free(void *pointer);

constexpr size_t HUGE_PAGE_SIZE = 16u * 1024 * 1024;
void *huge_alloc(long pages);
void huge_free(void *pointer, long pages);

bool pointer_readable(const void *address, size_t length);
