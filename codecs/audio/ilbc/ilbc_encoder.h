#pragma once
// Encoder of one block at a time.

#include <cstdint>

#include "codecs/audio/ilbc/ilbc_bits.h"

struct ilbc_encoder_t {
  const ilbc_mode_t *mode;
  float hp_mem[4];
  float ana_mem[ILBC_ORDER];
  float lsf_old[ILBC_ORDER];
  float lsfq_old[ILBC_ORDER];
  float history[ILBC_LPC_LOOKBACK + ILBC_BLOCK_MAX];
  // Every codebook vector of the sub-block being searched, and its energy.
  float candidates[256][ILBC_SUBL];
  float energies[256];
};

void ilbc_encoder_init(ilbc_encoder_t *enc, const ilbc_mode_t *mode);
// Codes mode->block samples into mode->bytes bytes.
void ilbc_encode_block(ilbc_encoder_t *enc, const int16_t *in, uint8_t *out);
// The parameters of the block instead of its bytes.
void ilbc_encode_params(ilbc_encoder_t *enc, const int16_t *in, ilbc_params_t *p);
