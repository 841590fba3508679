#include "codecs/audio/ilbc/ilbc_residual.h"

#include <algorithm>
#include <cstring>

#include "codecs/audio/ilbc/ilbc_codebook.h"
#include "codecs/audio/ilbc/ilbc_state.h"

int ilbc_state_position(const ilbc_mode_t *mode, int start, int state_first) {
  int rest = ILBC_STATE_LEN - mode->state_short;
  return (start - 1) * ILBC_SUBL + (state_first ? 0 : rest);
}

void ilbc_fill_memory(float *mem, int lmem, const float *from, int count, bool reversed) {
  count = std::min(count, lmem);
  std::fill(mem, mem + lmem - count, 0.0f);
  for (int k = 0; k < count; k++) {
    if (reversed)
      mem[lmem - 1 - k] = from[k];
    else
      mem[lmem - count + k] = from[k];
  }
}

void ilbc_memory_push(float *mem, const float *sub) {
  std::memmove(mem, mem + ILBC_SUBL, (ILBC_CB_MEML - ILBC_SUBL) * sizeof(float));
  std::memcpy(mem + ILBC_CB_MEML - ILBC_SUBL, sub, ILBC_SUBL * sizeof(float));
}

void ilbc_residual_decode(const ilbc_mode_t *mode, const ilbc_params_t *p, const float *lpc, float *res) {
  constexpr int kA = ILBC_ORDER + 1;
  const int start = p->start;
  const int rest = ILBC_STATE_LEN - mode->state_short;
  const int pos = ilbc_state_position(mode, start, p->state_first);
  float mem[ILBC_CB_MEML];
  float rev[ILBC_BLOCK_MAX];

  ilbc_state_construct(p->scale, p->state, lpc + (start - 1) * kA, res + pos, mode->state_short);
  if (p->state_first) {
    ilbc_fill_memory(mem, ILBC_ST_MEML, res + pos, mode->state_short, false);
    ilbc_cb_construct(res + pos + mode->state_short, p->extra_cb, p->extra_gain, mem, ILBC_ST_MEML, rest);
  } else {
    ilbc_fill_memory(mem, ILBC_ST_MEML, res + pos, mode->state_short, true);
    ilbc_cb_construct(rev, p->extra_cb, p->extra_gain, mem, ILBC_ST_MEML, rest);
    for (int k = 0; k < rest; k++) res[pos - 1 - k] = rev[k];
  }

  int sub = 0;
  const int forward = mode->nsub - start - 1;
  if (forward > 0) {
    ilbc_fill_memory(mem, ILBC_CB_MEML, res + (start - 1) * ILBC_SUBL, ILBC_STATE_LEN, false);
    for (int i = 0; i < forward; i++, sub++) {
      float *out = res + (start + 1 + i) * ILBC_SUBL;
      ilbc_cb_construct(out, p->cb[sub], p->gain[sub], mem, ILBC_CB_MEML, ILBC_SUBL);
      ilbc_memory_push(mem, out);
    }
  }
  const int backward = start - 1;
  if (backward > 0) {
    ilbc_fill_memory(mem, ILBC_CB_MEML, res + (start - 1) * ILBC_SUBL, ILBC_SUBL * (mode->nsub + 1 - start), true);
    for (int i = 0; i < backward; i++, sub++) {
      float *out = rev + i * ILBC_SUBL;
      ilbc_cb_construct(out, p->cb[sub], p->gain[sub], mem, ILBC_CB_MEML, ILBC_SUBL);
      ilbc_memory_push(mem, out);
    }
    for (int i = 0; i < ILBC_SUBL * backward; i++) res[ILBC_SUBL * backward - 1 - i] = rev[i];
  }
}
