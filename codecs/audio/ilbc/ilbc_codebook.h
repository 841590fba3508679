#pragma once
// The adaptive codebook: vectors cut from the decoded residual memory, lags
// below one sub-block made periodic, and the same again from a smoothed copy
// of the memory.

#include "codecs/audio/ilbc/ilbc_tables.h"

int ilbc_cb_size(int lmem, int len);
// The smoothed copy of mem[0..lmem), same length; only fmem[from..lmem)
// is written.
void ilbc_cb_filter_mem(const float *mem, int lmem, float *fmem, int from);
// The earliest memory sample that the vector index is made of.
int ilbc_cb_first_sample(int lmem, int len, int index);
// Vector index of the codebook over mem and its smoothed copy fmem;
// index must be below ilbc_cb_size.
void ilbc_cb_vector(const float *mem, const float *fmem, int lmem, int len, int index, float *out);
float ilbc_gain_dequant(int index, float previous, int stage);
// Nearest level to gain; returns the index and sets *quantised.
int ilbc_gain_quant(float gain, float previous, int stage, float *quantised);
int ilbc_gain_levels(int stage);
// Sum over the stages of gain times vector.
void ilbc_cb_construct(float *out, const int *index, const int *gain_index, const float *mem, int lmem, int len);
