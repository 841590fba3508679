#include "codecs/audio/ilbc/ilbc_bits.h"

#include <bit>
#include <cstring>

const ilbc_mode_t ilbc_mode_20 = {20, 160, 4, 2, 1, 57, 38};
const ilbc_mode_t ilbc_mode_30 = {30, 240, 6, 4, 2, 58, 50};

const ilbc_mode_t *ilbc_mode_of(int ms) {
  if (ms == 20) return &ilbc_mode_20;
  if (ms == 30) return &ilbc_mode_30;
  return nullptr;
}

namespace {

// Bits of a parameter in each of the three classes.
struct split_t {
  uint8_t b[3];
};

struct layout_t {
  split_t lsf[6];
  split_t start;
  split_t state_first;
  split_t scale;
  split_t state;
  split_t extra_cb[3];
  split_t extra_gain[3];
  split_t cb[4][3];
  split_t gain[4][3];
};

const layout_t kLayout20 = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {2, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{6, 0, 1}, {0, 0, 7}, {0, 0, 7}},
    {{2, 0, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{7, 0, 1}, {0, 0, 7}, {0, 0, 7}}, {{0, 0, 8}, {0, 0, 8}, {0, 0, 8}}, {}, {}},
    {{{1, 2, 2}, {1, 1, 2}, {0, 0, 3}}, {{1, 1, 3}, {0, 2, 2}, {0, 0, 3}}, {}, {}},
};

const layout_t kLayout30 = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {6, 0, 0}, {7, 0, 0}, {7, 0, 0}},
    {3, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{4, 2, 1}, {0, 0, 7}, {0, 0, 7}},
    {{1, 1, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{6, 1, 1}, {0, 0, 7}, {0, 0, 7}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}}},
    {{{1, 2, 2}, {1, 2, 1}, {0, 0, 3}},
     {{0, 2, 3}, {0, 2, 2}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}}},
};

const layout_t &layout_of(const ilbc_mode_t *mode) { return mode->ms == 20 ? kLayout20 : kLayout30; }

struct writer_t {
  uint8_t *out;
  int pos;
  void put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      if ((value >> i) & 1u) out[pos >> 3] |= static_cast<uint8_t>(0x80u >> (pos & 7));
      pos++;
    }
  }
  // The class's share of value: the bits below it belong to later classes.
  void put_class(int value, const split_t &s, int cls) {
    int below = 0;
    for (int c = cls + 1; c < 3; c++) below += s.b[c];
    put((static_cast<unsigned>(value) >> below) & ((1u << s.b[cls]) - 1u), s.b[cls]);
  }
};

// Reads from a copy with room after the block, so that each field is one
// load of the eight bytes from its first.
struct reader_t {
  uint8_t in[64];
  int pos;
  // 1 to 57 bits.
  unsigned get(int bits) {
    uint64_t window;
    std::memcpy(&window, in + (pos >> 3), sizeof(window));
    if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
    window <<= pos & 7;
    pos += bits;
    return static_cast<unsigned>(window >> (64 - bits));
  }
  void get_class(int *value, const split_t &s, int cls) {
    if (s.b[cls] == 0) return;
    *value = static_cast<int>((static_cast<unsigned>(*value) << s.b[cls]) | get(s.b[cls]));
  }
};

// Visits every parameter of one class in the order of the bit stream.
template <typename F>
void for_each_field(const ilbc_mode_t *mode, const layout_t &l, ilbc_params_t *p, F &&f) {
  for (int k = 0; k < 3 * mode->lpc_n; k++) f(&p->lsf[k], l.lsf[k]);
  f(&p->start, l.start);
  f(&p->state_first, l.state_first);
  f(&p->scale, l.scale);
  for (int k = 0; k < mode->state_short; k++) f(&p->state[k], l.state);
  for (int k = 0; k < ILBC_CB_STAGES; k++) f(&p->extra_cb[k], l.extra_cb[k]);
  for (int k = 0; k < ILBC_CB_STAGES; k++) f(&p->extra_gain[k], l.extra_gain[k]);
  for (int i = 0; i < mode->nasub; i++)
    for (int k = 0; k < ILBC_CB_STAGES; k++) f(&p->cb[i][k], l.cb[i][k]);
  for (int i = 0; i < mode->nasub; i++)
    for (int k = 0; k < ILBC_CB_STAGES; k++) f(&p->gain[i][k], l.gain[i][k]);
}

}  // namespace

void ilbc_pack(const ilbc_mode_t *mode, const ilbc_params_t *p, uint8_t *out) {
  std::memset(out, 0, mode->bytes);
  const layout_t &l = layout_of(mode);
  writer_t w{out, 0};
  ilbc_params_t copy = *p;
  for (int cls = 0; cls < 3; cls++)
    for_each_field(mode, l, &copy, [&](int *v, const split_t &s) { w.put_class(*v, s, cls); });
  w.put(p->empty ? 1u : 0u, 1);
}

void ilbc_unpack(const ilbc_mode_t *mode, const uint8_t *in, ilbc_params_t *p) {
  std::memset(p, 0, sizeof(*p));
  const layout_t &l = layout_of(mode);
  reader_t r{};
  std::memcpy(r.in, in, mode->bytes);
  for (int cls = 0; cls < 3; cls++)
    for_each_field(mode, l, p, [&](int *v, const split_t &s) { r.get_class(v, s, cls); });
  p->empty = static_cast<int>(r.get(1));
}
