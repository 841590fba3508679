#pragma once
// The parameters of one coded block and their bit layout: every parameter
// is split over three classes of importance and the classes are sent in
// order, most significant bits first, followed by the empty-block flag.

#include <cstdint>

#include "codecs/audio/ilbc/ilbc_tables.h"

struct ilbc_mode_t {
  int ms;           // 20 or 30
  int block;        // samples per block
  int nsub;         // 40-sample sub-blocks
  int nasub;        // sub-blocks coded from the adaptive codebook
  int lpc_n;        // filter sets sent per block
  int state_short;  // scalar-quantised samples of the start state
  int bytes;        // coded bytes per block
};

extern const ilbc_mode_t ilbc_mode_20;
extern const ilbc_mode_t ilbc_mode_30;
const ilbc_mode_t *ilbc_mode_of(int ms);

constexpr int ILBC_STATE_SHORT_MAX = 58;
constexpr int ILBC_NASUB_MAX = 4;

struct ilbc_params_t {
  int lsf[6];
  int start;
  int state_first;
  int scale;
  int state[ILBC_STATE_SHORT_MAX];
  int extra_cb[ILBC_CB_STAGES];
  int extra_gain[ILBC_CB_STAGES];
  int cb[ILBC_NASUB_MAX][ILBC_CB_STAGES];  // as sent: the first sub-block's later stages are compacted
  int gain[ILBC_NASUB_MAX][ILBC_CB_STAGES];
  int empty;
};

void ilbc_pack(const ilbc_mode_t *mode, const ilbc_params_t *p, uint8_t *out);
void ilbc_unpack(const ilbc_mode_t *mode, const uint8_t *in, ilbc_params_t *p);
