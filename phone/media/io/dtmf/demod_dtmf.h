#pragma once
// A DTMF detector: a block DFT at the eight DTMF frequencies over four
// blocks of 10 ms, evaluated every block.

#include <cstdint>

struct dtmf_state_t {
  uint32_t phases[8];
  float energies[4];
  float correlations[4][16];  // per block: 8 cosine sums, then 8 sine sums
  int32_t countdown;
  int32_t result;  // digit index 0..15, or -1
};

// "123A456B789C*0#D": index = column + 4 × row.
extern const char dtmf_transl[17];

// 8000 and 48000 select their tables; any other rate keeps the current ones.
void demod_dtmf_set_sample_rate(uint32_t rate);
void dtmf_init(dtmf_state_t *state);
void dtmf_demod(dtmf_state_t *state, const float *samples, uint32_t count);
