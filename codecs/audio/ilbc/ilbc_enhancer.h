#pragma once
// The decoder's enhancer: each 80-sample block of the decoded residual is
// pulled towards the pitch cycles around it (three before, three after),
// which takes out the noise that differs from cycle to cycle. It needs
// those later cycles, so its output lags its input by 40 samples in the
// 20 ms mode and 80 in the 30 ms mode.

#include "codecs/audio/ilbc/ilbc_bits.h"

constexpr int ILBC_ENH_BLOCK = 80;
constexpr int ILBC_ENH_BLOCKS = 8;
constexpr int ILBC_ENH_BUF = ILBC_ENH_BLOCKS * ILBC_ENH_BLOCK;

struct ilbc_enhancer_t {
  float buf[ILBC_ENH_BUF];          // residual, newest at the end
  float period[ILBC_ENH_BLOCKS];    // pitch period of each block of buf
  int after_conceal;                // the last block given was concealed
};

void ilbc_enhancer_init(ilbc_enhancer_t *e);
// Takes mode->block new residual samples and gives as many enhanced ones,
// delayed by ilbc_enhancer_delay(mode).
void ilbc_enhance(ilbc_enhancer_t *e, const ilbc_mode_t *mode, const float *in, bool concealed, float *out);
int ilbc_enhancer_delay(const ilbc_mode_t *mode);
