#include "base/hash/one_at_a_time.h"

uint32_t one_at_a_time_hash(const char *text) {
  uint32_t h = 0;
  for (const auto *p = (const unsigned char *)text; *p; p++) {
    h += *p;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}
