#pragma once
// Random numbers. Only system_rand32 is fit for tokens, nonces, keys and
// sequence numbers: the two generators are predictable from their outputs.

#include <cstdint>

uint32_t system_rand32();

struct fast_rand32_state {
  uint32_t state;
};
void fast_rand32_init(fast_rand32_state *s, uint32_t seed);
uint32_t fast_rand32_next(fast_rand32_state *s);

struct slow_rand32_state {
  uint32_t index;
  uint32_t words[624];
};
void slow_rand32_init(slow_rand32_state *s, uint32_t seed);
uint32_t slow_rand32_next(slow_rand32_state *s);
