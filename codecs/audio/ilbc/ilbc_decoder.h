#pragma once
// Decoder of one block at a time, with concealment of lost blocks from the
// residual and filter of the last good one.

#include <cstdint>

#include "codecs/audio/ilbc/ilbc_bits.h"
#include "codecs/audio/ilbc/ilbc_enhancer.h"

struct ilbc_decoder_t {
  const ilbc_mode_t *mode;
  float lsf_old[ILBC_ORDER];
  float synt_mem[ILBC_ORDER];
  float hp_mem[4];
  // Concealment history.
  int last_lag;
  int prev_lag;
  int lost_run;
  int prev_lost;
  float periodicity;
  uint32_t seed;
  float prev_lpc[ILBC_ORDER + 1];
  float prev_residual[ILBC_BLOCK_MAX];
  // Enhancement: the residual is synthesised late, so the filters of the
  // last sub-blocks of the previous block are kept for it.
  bool enhance;
  ilbc_enhancer_t enhancer;
  float old_lpc[ILBC_NSUB_MAX * (ILBC_ORDER + 1)];
};

// With enhance, the output is enhanced and lags by ilbc_enhancer_delay.
void ilbc_decoder_init(ilbc_decoder_t *dec, const ilbc_mode_t *mode, bool enhance);
// Decodes mode->bytes of bytes into mode->block samples. A block whose
// indices fall outside their tables, or that is marked empty, is concealed
// instead. Returns false when it was concealed.
bool ilbc_decode_block(ilbc_decoder_t *dec, const uint8_t *bytes, int16_t *out);
// One block of concealment.
void ilbc_conceal_block(ilbc_decoder_t *dec, int16_t *out);
// True when every index of p lies inside the table it selects from.
bool ilbc_params_valid(const ilbc_mode_t *mode, const ilbc_params_t *p);
// Turns the sent codebook indices of the first sub-block's later stages
// back into codebook positions, and the other way.
void ilbc_index_expand(int *cb);
void ilbc_index_compact(int *cb);
