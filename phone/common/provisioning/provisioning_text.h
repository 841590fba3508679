#pragma once
// Small text helpers shared by the provisioning files.

#include <cstring>

#include "base/qzc/os/alloc.h"

// A copy from small_alloc; null when out of memory or given none.
inline char *provisioning_strdup(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(small_alloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}
