/*
 * Makes repeatable pseudo-random bytes with a four-word xorshift generator, so equal states give
 * equal packets. Filling spends one whole step on each byte and keeps its low eight bits.
 */
#include "phone/common/controller/bandwidth/controller_bandwidth.h"

// The state must not be all zero, or every output would be zero.
void bandwidth_rand_init(bandwidth_rand *r) { *r = {123456789, 362436069, 521288629, 88675123}; }

uint32_t bandwidth_rand_next(bandwidth_rand *r) {
  uint32_t t = r->x ^ (r->x << 11);
  r->x = r->y;
  r->y = r->z;
  r->z = r->w;
  r->w = r->w ^ (r->w >> 19) ^ t ^ (t >> 8);
  return r->w;
}

void bandwidth_rand_fill(bandwidth_rand *r, uint8_t *bytes, size_t length) {
  // Working on locals lets the compiler keep the state in registers.
  bandwidth_rand s = *r;
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(bandwidth_rand_next(&s));
  *r = s;
}
