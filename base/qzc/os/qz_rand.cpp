/*
 * Draws 32-bit numbers from the kernel, or from one of two seeded generators whose state the
 * caller owns. A generator's init must run before its next, and equal seeds repeat equal
 * sequences. The generators take no lock, so threads sharing a state must guard it themselves.
 */
#include "base/qzc/os/qz_rand.h"

#include <sys/random.h>

#include <cerrno>

#include "base/qzc/debug/debug.h"

uint32_t system_rand32() {
  uint32_t r = 0;
  ssize_t ret;
  do ret = getrandom(&r, sizeof r, 0);
  while (ret < 0 && errno == EINTR);
  QZ_ASSERT(ret == sizeof(r), "getrandom() failed: %m");
  return r;
}

void fast_rand32_init(fast_rand32_state *s, uint32_t seed) { s->state = seed; }

uint32_t fast_rand32_next(fast_rand32_state *s) {
  uint32_t x = s->state;
  for (int i = 0; i < 3; i++) {
    uint32_t out = x & 1;
    x >>= 1;
    // Feedback needs a set bit, so a zero state stays zero: seed 0 yields only zeros.
    if (out) x ^= 0xD0000001u;
  }
  return s->state = x;
}

void slow_rand32_init(slow_rand32_state *s, uint32_t seed) {
  s->index = 0;
  s->words[0] = seed;
  for (uint32_t i = 1; i < 624; i++)
    s->words[i] = 1812433253u * (s->words[i - 1] ^ (s->words[i - 1] >> 30)) + i;
}

static void regenerate(slow_rand32_state *s) {
  for (int i = 0; i < 624; i++) {
    uint32_t y = (s->words[i] & 0x80000000u) | (s->words[(i + 1) % 624] & 0x7FFFFFFFu);
    s->words[i] = s->words[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0);
  }
}

uint32_t slow_rand32_next(slow_rand32_state *s) {
  // Index 0 means the block is used up or freshly seeded, so the first call also regenerates.
  if (s->index == 0) regenerate(s);
  uint32_t y = s->words[s->index];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  s->index = (s->index + 1) % 624;
  return y;
}
