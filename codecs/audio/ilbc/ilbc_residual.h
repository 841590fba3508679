#pragma once
// Rebuilding the residual of a block: the start state, the rest of its two
// sub-blocks, then the sub-blocks after it forwards and those before it
// backwards in time, each from the codebook over what is decoded so far.

#include "codecs/audio/ilbc/ilbc_bits.h"

// p holds codebook positions (the first sub-block's indices expanded);
// lpc holds the synthesis filter of every sub-block.
void ilbc_residual_decode(const ilbc_mode_t *mode, const ilbc_params_t *p, const float *lpc, float *res);

// Where the scalar-quantised segment starts.
int ilbc_state_position(const ilbc_mode_t *mode, int start, int state_first);

// The codebook memory for the samples after the start state: zeros, then
// the decoded samples from first..first+count (or those samples reversed).
void ilbc_fill_memory(float *mem, int lmem, const float *from, int count, bool reversed);

// Appends one decoded sub-block to the full-length codebook memory.
void ilbc_memory_push(float *mem, const float *sub);
