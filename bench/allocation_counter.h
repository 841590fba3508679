#pragma once
// Counts every heap allocation of the program, so a benchmark can report
// allocations per unit of work. It replaces malloc, calloc and realloc:
// include it from one file of a benchmark program only.

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

std::atomic<uint64_t> allocations;
// The same, counted by the thread that allocates.
thread_local uint64_t thread_allocations;

}  // namespace

extern "C" void *malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  thread_allocations++;
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  thread_allocations++;
  return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  thread_allocations++;
  return __libc_realloc(p, n);
}
