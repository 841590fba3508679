// The code words as ITU-T H.263 tabulates them; the look-up tables are
// built from the same words once, so reading and writing cannot disagree.

#include "codecs/video/h263/h263_vlc.h"

#include <array>
#include <cstring>

namespace {

constexpr h263_code_t bits(const char *text) {
  uint16_t code = 0;
  uint8_t length = 0;
  for (const char *p = text; *p; p++) {
    if (*p == ' ') continue;
    code = static_cast<uint16_t>(code << 1 | (*p == '1'));
    length++;
  }
  return {code, length};
}

// Magnitudes 0 to 32 of a vector difference; a sign bit follows all but 0.
constexpr h263_code_t mvd_magnitude[33] = {
    bits("1"),           bits("01"),          bits("001"),         bits("0001"),
    bits("0000 11"),     bits("0000 101"),    bits("0000 100"),    bits("0000 011"),
    bits("0000 0101 1"), bits("0000 0101 0"), bits("0000 0100 1"), bits("0000 0100 01"),
    bits("0000 0100 00"), bits("0000 0011 11"), bits("0000 0011 10"), bits("0000 0011 01"),
    bits("0000 0011 00"), bits("0000 0010 11"), bits("0000 0010 10"), bits("0000 0010 01"),
    bits("0000 0010 00"), bits("0000 0001 11"), bits("0000 0001 10"), bits("0000 0001 01"),
    bits("0000 0001 00"), bits("0000 0000 111"), bits("0000 0000 110"), bits("0000 0000 101"),
    bits("0000 0000 100"), bits("0000 0000 011"), bits("0000 0000 010"), bits("0000 0000 0011"),
    bits("0000 0000 0010"),
};

void fill(h263_vlc_entry_t *table, int width, h263_code_t code, int value) {
  int shift = width - code.length;
  for (int i = code.code << shift; i < (code.code + 1) << shift; i++)
    table[i] = {static_cast<int16_t>(value), code.length};
}

h263_vlc_tables_t build() {
  h263_vlc_tables_t t;
  memset(&t, 0, sizeof t);
  for (auto &e : t.mcbpc_i) e = {H263_VLC_INVALID, 0};
  for (auto &e : t.mcbpc_p) e = {H263_VLC_INVALID, 0};
  for (auto &e : t.cbpy) e = {H263_VLC_INVALID, 0};
  for (auto &e : t.mvd) e = {H263_VLC_INVALID, 0};
  for (int i = 0; i < 8; i++) fill(t.mcbpc_i, 9, h263_mcbpc_i_codes[i], 12 + i);
  fill(t.mcbpc_i, 9, h263_mcbpc_stuffing_i, H263_MCBPC_STUFFING);
  for (int i = 0; i < 24; i++) fill(t.mcbpc_p, 13, h263_mcbpc_p_codes[i], i);
  fill(t.mcbpc_p, 13, h263_mcbpc_stuffing_p, H263_MCBPC_STUFFING);
  for (int i = 0; i < 16; i++) fill(t.cbpy, 6, h263_cbpy_codes[i], i);
  for (int v = -32; v < 32; v++) fill(t.mvd, 13, h263_mvd_code(v), v);
  for (int i = 0; i < H263_TCOEF_EVENTS; i++) {
    const h263_tcoef_event_t &e = h263_tcoef_events[i];
    int shift = 12 - e.code.length;
    for (int k = e.code.code << shift; k < (e.code.code + 1) << shift; k++)
      t.tcoef[k] = {e.last, e.run, e.level, e.code.length};
  }
  h263_code_t escape = bits("0000 011");
  for (int k = escape.code << 5; k < (escape.code + 1) << 5; k++) t.tcoef[k] = {0, 0, 0, 7};
  return t;
}

}  // namespace

const h263_code_t h263_mcbpc_i_codes[8] = {
    bits("1"),       bits("001"),     bits("010"),     bits("011"),
    bits("0001"),    bits("0000 01"), bits("0000 10"), bits("0000 11"),
};
const h263_code_t h263_mcbpc_stuffing_i = bits("0000 0000 1");

const h263_code_t h263_mcbpc_p_codes[24] = {
    bits("1"),              bits("0011"),           bits("0010"),           bits("0001 01"),
    bits("011"),            bits("0000 111"),       bits("0000 110"),       bits("0000 0010 1"),
    bits("010"),            bits("0000 101"),       bits("0000 100"),       bits("0000 0101"),
    bits("0001 1"),         bits("0000 0100"),      bits("0000 0011"),      bits("0000 011"),
    bits("0001 00"),        bits("0000 0010 0"),    bits("0000 0001 1"),    bits("0000 0001 0"),
    bits("0000 0000 010"),  bits("0000 0000 0110 0"), bits("0000 0000 0111 0"), bits("0000 0000 0111 1"),
};
const h263_code_t h263_mcbpc_stuffing_p = bits("0000 0000 1");

const h263_code_t h263_cbpy_codes[16] = {
    bits("0011"),   bits("0010 1"), bits("0010 0"), bits("1001"),
    bits("0001 1"), bits("0111"),   bits("0000 10"), bits("1011"),
    bits("0001 0"), bits("0000 11"), bits("0101"),  bits("1010"),
    bits("0100"),   bits("1000"),   bits("0110"),   bits("11"),
};

#define E(last, run, level, code) {last, run, level, bits(code)}
const h263_tcoef_event_t h263_tcoef_events[H263_TCOEF_EVENTS] = {
    E(0, 0, 1, "10"),             E(0, 0, 2, "1111"),           E(0, 0, 3, "0101 01"),
    E(0, 0, 4, "0010 111"),       E(0, 0, 5, "0001 1111"),      E(0, 0, 6, "0001 0010 1"),
    E(0, 0, 7, "0001 0010 0"),    E(0, 0, 8, "0000 1000 01"),   E(0, 0, 9, "0000 1000 00"),
    E(0, 0, 10, "0000 0000 111"), E(0, 0, 11, "0000 0000 110"), E(0, 0, 12, "0000 0100 000"),
    E(0, 1, 1, "110"),            E(0, 1, 2, "0101 00"),        E(0, 1, 3, "0001 1110"),
    E(0, 1, 4, "0000 0011 11"),   E(0, 1, 5, "0000 0100 001"),  E(0, 1, 6, "0000 0101 0000"),
    E(0, 2, 1, "1110"),           E(0, 2, 2, "0001 1101"),      E(0, 2, 3, "0000 0011 10"),
    E(0, 2, 4, "0000 0101 0001"), E(0, 3, 1, "0110 1"),         E(0, 3, 2, "0001 0001 1"),
    E(0, 3, 3, "0000 0011 01"),   E(0, 4, 1, "0110 0"),         E(0, 4, 2, "0001 0001 0"),
    E(0, 4, 3, "0000 0101 0010"), E(0, 5, 1, "0101 1"),         E(0, 5, 2, "0000 0011 00"),
    E(0, 5, 3, "0000 0101 0011"), E(0, 6, 1, "0100 11"),        E(0, 6, 2, "0000 0010 11"),
    E(0, 6, 3, "0000 0101 0100"), E(0, 7, 1, "0100 10"),        E(0, 7, 2, "0000 0010 10"),
    E(0, 8, 1, "0100 01"),        E(0, 8, 2, "0000 0010 01"),   E(0, 9, 1, "0100 00"),
    E(0, 9, 2, "0000 0010 00"),   E(0, 10, 1, "0010 110"),      E(0, 10, 2, "0000 0101 0101"),
    E(0, 11, 1, "0010 101"),      E(0, 12, 1, "0010 100"),      E(0, 13, 1, "0001 1100"),
    E(0, 14, 1, "0001 1011"),     E(0, 15, 1, "0001 0000 1"),   E(0, 16, 1, "0001 0000 0"),
    E(0, 17, 1, "0000 1111 1"),   E(0, 18, 1, "0000 1111 0"),   E(0, 19, 1, "0000 1110 1"),
    E(0, 20, 1, "0000 1110 0"),   E(0, 21, 1, "0000 1101 1"),   E(0, 22, 1, "0000 1101 0"),
    E(0, 23, 1, "0000 0100 010"), E(0, 24, 1, "0000 0100 011"), E(0, 25, 1, "0000 0101 0110"),
    E(0, 26, 1, "0000 0101 0111"), E(1, 0, 1, "0111"),          E(1, 0, 2, "0000 1100 1"),
    E(1, 0, 3, "0000 0000 101"),  E(1, 1, 1, "0011 11"),        E(1, 1, 2, "0000 0000 100"),
    E(1, 2, 1, "0011 10"),        E(1, 3, 1, "0011 01"),        E(1, 4, 1, "0011 00"),
    E(1, 5, 1, "0010 011"),       E(1, 6, 1, "0010 010"),       E(1, 7, 1, "0010 001"),
    E(1, 8, 1, "0010 000"),       E(1, 9, 1, "0001 1010"),      E(1, 10, 1, "0001 1001"),
    E(1, 11, 1, "0001 1000"),     E(1, 12, 1, "0001 0111"),     E(1, 13, 1, "0001 0110"),
    E(1, 14, 1, "0001 0101"),     E(1, 15, 1, "0001 0100"),     E(1, 16, 1, "0001 0011"),
    E(1, 17, 1, "0000 1100 0"),   E(1, 18, 1, "0000 1011 1"),   E(1, 19, 1, "0000 1011 0"),
    E(1, 20, 1, "0000 1010 1"),   E(1, 21, 1, "0000 1010 0"),   E(1, 22, 1, "0000 1001 1"),
    E(1, 23, 1, "0000 1001 0"),   E(1, 24, 1, "0000 1000 1"),   E(1, 25, 1, "0000 0001 11"),
    E(1, 26, 1, "0000 0001 10"),  E(1, 27, 1, "0000 0001 01"),  E(1, 28, 1, "0000 0001 00"),
    E(1, 29, 1, "0000 0100 100"), E(1, 30, 1, "0000 0100 101"), E(1, 31, 1, "0000 0100 110"),
    E(1, 32, 1, "0000 0100 111"), E(1, 33, 1, "0000 0101 1000"), E(1, 34, 1, "0000 0101 1001"),
    E(1, 35, 1, "0000 0101 1010"), E(1, 36, 1, "0000 0101 1011"), E(1, 37, 1, "0000 0101 1100"),
    E(1, 38, 1, "0000 0101 1101"), E(1, 39, 1, "0000 0101 1110"), E(1, 40, 1, "0000 0101 1111"),
};
#undef E

h263_code_t h263_mvd_code(int value) {
  if (value == 0) return mvd_magnitude[0];
  int magnitude = value < 0 ? -value : value;
  h263_code_t m = mvd_magnitude[magnitude];
  return {static_cast<uint16_t>(m.code << 1 | (value < 0)), static_cast<uint8_t>(m.length + 1)};
}

int h263_tcoef_find(int last, int run, int level) {
  // Every coded coefficient asks: a search of the table would cost more
  // than the writing, so the events are indexed by (last, run, level) once.
  static const std::array<int8_t, 2 * 64 * 16> index = [] {
    std::array<int8_t, 2 * 64 * 16> t;
    t.fill(-1);
    for (int i = 0; i < H263_TCOEF_EVENTS; i++) {
      const h263_tcoef_event_t &e = h263_tcoef_events[i];
      t[(e.last * 64u + e.run) * 16u + e.level] = static_cast<int8_t>(i);
    }
    return t;
  }();
  if (last < 0 || last > 1 || run < 0 || run > 63 || level < 0 || level > 15) return -1;
  return index[(static_cast<unsigned>(last) * 64u + static_cast<unsigned>(run)) * 16u + static_cast<unsigned>(level)];
}

const h263_vlc_tables_t *h263_vlc_tables() {
  static const h263_vlc_tables_t *tables = new h263_vlc_tables_t(build());
  return tables;
}
