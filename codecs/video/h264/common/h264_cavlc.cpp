#include "codecs/video/h264/common/h264_cavlc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/video/h264/common/h264_cavlc_tables.h"

const int32_t h264_zero_coeffs_block[16] = {};

namespace {

// The unit's next bits kept in a register while a block's levels and runs
// are read: the reader's position is written back once, with its overrun.
// Past the unit's end it reads zero bits, as the reader does.
class window_reader {
 public:
  explicit window_reader(const h264_bits_t *r) : r_(r), pos_(r->pos) { refill(); }

  // The next n bits, 1 to 32.
  uint32_t peek(uint32_t n) {
    if (have_ < n) refill();
    return static_cast<uint32_t>(bits_ >> (64 - n));
  }
  // Up to the bits the last peek saw.
  void skip(uint32_t n) {
    bits_ <<= n;
    have_ -= n;
    pos_ += n;
  }
  uint32_t read(uint32_t n) {
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
  // Where the block ends, or where it started when it failed.
  void write_back(h264_bits_t *r, uint64_t at) const {
    if (pos_ > h264_bits_total(r)) r->overrun = true;
    r->pos = at;
  }
  uint64_t pos() const { return pos_; }

 private:
  void refill() {
    bits_ = h264_bits_window(r_->data, r_->size, pos_);
    have_ = 64 - static_cast<uint32_t>(pos_ & 7);
  }

  const h264_bits_t *r_;
  uint64_t pos_;
  uint64_t bits_ = 0;
  uint32_t have_ = 0;
};

// A two-level lookup table: 8 bits first, then up to 8 more. An entry of
// length 0 is a code that does not exist.
struct vlc_entry {
  int16_t value;  // the symbol, or the sub-table's offset
  uint8_t len;    // whole code length of a symbol
  uint8_t sub;    // bits of the sub-table index, 0 for a symbol
};

// One code table of clause 9.2: lengths and values by symbol.
struct vlc_code {
  const uint8_t *lens;
  const uint8_t *codes;
  int count;
};

// The index bits of the sub-table under each 8-bit prefix, 0 for none.
struct sub_table_bits {
  uint8_t bits[256];
  constexpr explicit sub_table_bits(const vlc_code &c) : bits{} {
    for (int i = 0; i < c.count; i++)
      if (c.lens[i] > 8) {
        const uint32_t prefix = static_cast<uint32_t>(c.codes[i]) >> (c.lens[i] - 8);
        if (c.lens[i] - 8 > bits[prefix]) bits[prefix] = static_cast<uint8_t>(c.lens[i] - 8);
      }
  }
};

constexpr size_t vlc_table_size(const vlc_code &c) {
  const sub_table_bits sub(c);
  size_t size = 256;
  for (uint8_t b : sub.bits)
    if (b) size += size_t{1} << b;
  return size;
}

// Built at compile time, so that nothing runs as the program loads and the
// hot paths read them without a guard. N is at least the table's size.
template <size_t N>
class vlc_table {
 public:
  constexpr vlc_table() : table_{} {}
  constexpr explicit vlc_table(const vlc_code &c) : table_{} {
    const sub_table_bits sub(c);
    size_t size = 256;
    for (uint32_t p = 0; p < 256; p++) {
      if (!sub.bits[p]) continue;
      table_[p] = vlc_entry{static_cast<int16_t>(size), 0, sub.bits[p]};
      size += size_t{1} << sub.bits[p];
    }
    for (int i = 0; i < c.count; i++) {
      uint32_t len = c.lens[i];
      if (len == 0) continue;
      uint32_t code = c.codes[i];
      vlc_entry leaf{static_cast<int16_t>(i), static_cast<uint8_t>(len), 0};
      if (len <= 8) {
        for (uint32_t k = 0; k < (1u << (8 - len)); k++) table_[(code << (8 - len)) + k] = leaf;
        continue;
      }
      const vlc_entry &head = table_[code >> (len - 8)];
      uint32_t rest = len - 8;
      uint32_t low = code & ((1u << rest) - 1);
      uint32_t base = static_cast<uint32_t>(head.value) + (low << (head.sub - rest));
      for (uint32_t k = 0; k < (1u << (head.sub - rest)); k++) table_[base + k] = leaf;
    }
  }

  // The symbol of the next code, or -1 when no code matches.
  int decode(h264_bits_t *r) const {
    const vlc_entry e = lookup(h264_peek_bits(r, 16));
    if (e.len == 0) return -1;
    h264_skip_bits(r, e.len);
    return e.value;
  }
  int decode(window_reader *w) const {
    const vlc_entry e = lookup(w->peek(16));
    if (e.len == 0) return -1;
    w->skip(e.len);
    return e.value;
  }

 private:
  vlc_entry lookup(uint32_t bits) const {
    vlc_entry e = table_[bits >> 8];
    if (e.sub) e = table_[static_cast<uint32_t>(e.value) + ((bits >> (8 - e.sub)) & ((1u << e.sub) - 1))];
    return e;
  }

  vlc_entry table_[N];
};

// Tables of one kind share the size of the largest.
template <size_t Count>
constexpr size_t largest_table(const std::array<vlc_code, Count> &codes) {
  size_t size = 0;
  for (const vlc_code &c : codes) size = std::max(size, vlc_table_size(c));
  return size;
}

template <size_t N, size_t Count>
constexpr std::array<vlc_table<N>, Count> build_tables(const std::array<vlc_code, Count> &codes) {
  std::array<vlc_table<N>, Count> tables{};
  for (size_t i = 0; i < Count; i++) tables[i] = vlc_table<N>(codes[i]);
  return tables;
}

constexpr std::array<vlc_code, 4> kTokenCodes = {{{kTokenLen[0], kTokenCode[0], 68},
                                                  {kTokenLen[1], kTokenCode[1], 68},
                                                  {kTokenLen[2], kTokenCode[2], 68},
                                                  {kChromaDcTokenLen, kChromaDcTokenCode, 20}}};
constexpr std::array<vlc_code, 15> kTotalZerosCodes = [] {
  std::array<vlc_code, 15> codes{};
  for (int i = 0; i < 15; i++) codes[static_cast<size_t>(i)] = {kTotalZerosLen[i], kTotalZerosCode[i], 16};
  return codes;
}();
constexpr std::array<vlc_code, 3> kChromaDcZerosCodes = {{{kChromaDcZerosLen[0], kChromaDcZerosCode[0], 4},
                                                          {kChromaDcZerosLen[1], kChromaDcZerosCode[1], 4},
                                                          {kChromaDcZerosLen[2], kChromaDcZerosCode[2], 4}}};

// coeff_token for nC 0-1, 2-3, 4-7, then chroma DC.
constexpr auto kTokenTables = build_tables<largest_table(kTokenCodes)>(kTokenCodes);
constexpr auto kTotalZerosTables = build_tables<largest_table(kTotalZerosCodes)>(kTotalZerosCodes);
constexpr auto kChromaDcZerosTables = build_tables<largest_table(kChromaDcZerosCodes)>(kChromaDcZerosCodes);

// run_before with at most 6 zeros left: those codes are complete and at
// most 3 bits long, so the next 3 bits give the run (low nibble) and the
// code's length (high nibble) directly, from a table that stays in cache.
struct short_runs {
  uint8_t entry[6][8];
  constexpr short_runs() : entry{} {
    for (int z = 0; z < 6; z++)
      for (int run = 0; run <= z + 1; run++) {
        const int len = kRunLen[z][run], code = kRunCode[z][run];
        for (int k = 0; k < 1 << (3 - len); k++)
          entry[z][(code << (3 - len)) + k] = static_cast<uint8_t>(run | len << 4);
      }
  }
};
constexpr short_runs kShortRuns;

// coeff_token as TotalCoeff * 4 + TrailingOnes, or -1.
int read_coeff_token(h264_bits_t *r, int nc) {
  if (nc == -1) return kTokenTables[3].decode(r);
  if (nc < -1) return -1;  // 4:2:2 chroma DC: that format is refused earlier
  if (nc < 8) return kTokenTables[nc < 2 ? 0 : nc < 4 ? 1 : 2].decode(r);
  // Fixed length: 4 bits TotalCoeff - 1, 2 bits TrailingOnes; 000011 is empty.
  uint32_t v = h264_read_bits(r, 6);
  if (v == 3) return 0;
  int total = static_cast<int>(v >> 2) + 1;
  int ones = static_cast<int>(v & 3);
  if (ones > total) return -1;
  return total * 4 + ones;
}

error_code fail(h264_bits_t *r, uint64_t start) {
  r->pos = start;
  return ERROR_SYNTAX;
}

// level_prefix and level_suffix of the levels after the trailing ones
// (9.2.2.1). False on a prefix longer than the window.
bool read_levels(window_reader *r, int total, int ones, int32_t *levels) {
  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; i++) {
    const uint32_t window = r->peek(32);
    if (window == 0) return false;
    const int prefix = __builtin_clz(window);
    int32_t code;
    if (prefix < 14 || (prefix == 14 && suffix_length > 0)) {
      // Prefix and suffix (at most 20 bits) are in the window already.
      code = prefix << suffix_length;
      if (suffix_length > 0) code += static_cast<int32_t>((window << (prefix + 1)) >> (32 - suffix_length));
      r->skip(static_cast<uint32_t>(prefix + 1 + suffix_length));
    } else if (prefix == 14) {
      // Suffix length 0 takes a 4-bit suffix after prefix 14.
      code = 14 + static_cast<int32_t>((window << 15) >> 28);
      r->skip(19);
    } else {
      const int suffix_size = prefix - 3;
      code = 15 << suffix_length;
      r->skip(static_cast<uint32_t>(prefix) + 1);
      code += static_cast<int32_t>(r->read(static_cast<uint32_t>(suffix_size)));
      if (suffix_length == 0) code += 15;
      if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
    }
    if (i == ones && ones < 3) code += 2;
    // Even codes are positive, odd ones negative.
    const int32_t negative = -(code & 1);
    const int32_t level = (((code + 2) >> 1) ^ negative) - negative;
    levels[i] = level;
    if (suffix_length == 0) suffix_length = 1;
    const int32_t magnitude = level < 0 ? -level : level;
    if (magnitude > (3 << (suffix_length - 1)) && suffix_length < 6) suffix_length++;
  }
  return true;
}

// run_before with more than 6 zeros left: 111 to 001 are runs 0 to 6, then
// n zeros and a one are run n + 4, up to 14.
int read_long_run(window_reader *r) {
  const uint32_t window = r->peek(32);
  const uint32_t head = window >> 29;
  if (head != 0) {
    r->skip(3);
    return static_cast<int>(7 - head);
  }
  const int zeros = window ? __builtin_clz(window) : 32;
  if (zeros > 10) return -1;
  r->skip(static_cast<uint32_t>(zeros) + 1);
  return zeros + 4;
}

void clear_levels(int32_t *at, int max_num_coeff) {
  // Constant sizes let the usual blocks clear with a few stores.
  switch (max_num_coeff) {
    case 16: memset(at, 0, 16 * sizeof(int32_t)); break;
    case 15: memset(at, 0, 15 * sizeof(int32_t)); break;
    case 4: memset(at, 0, 4 * sizeof(int32_t)); break;
    default: memset(at, 0, sizeof(int32_t) * static_cast<size_t>(max_num_coeff)); break;
  }
}

// Everything after coeff_token (TotalCoeff * 4 + TrailingOnes).
__attribute__((noinline)) error_code decode_after_token(h264_bits_t *r, uint64_t start, int token,
                                                        int start_idx, int end_idx, int max_num_coeff,
                                                        uint8_t *total_coeff, const int32_t **block,
                                                        int32_t *coeffs, int first) {
  const int total = token >> 2;
  const int ones = token & 3;
  const int span = end_idx - start_idx + 1;
  // A count above what the block can hold would place levels past it.
  if (total > max_num_coeff || total > span) return fail(r, start);
  if (total == 0) {
    *total_coeff = 0;
    *block = h264_zero_coeffs_block;
    return ERROR_SUCCESS;
  }
  window_reader w(r);
  const auto failed = [&] {
    w.write_back(r, start);
    return ERROR_SYNTAX;
  };
  int32_t levels[16];
  if (ones > 0) {
    // The signs, first at bit 2; levels past the trailing ones are read over.
    const uint32_t signs = w.read(static_cast<uint32_t>(ones)) << (3 - ones);
    levels[0] = 1 - 2 * static_cast<int32_t>((signs >> 2) & 1);
    levels[1] = 1 - 2 * static_cast<int32_t>((signs >> 1) & 1);
    levels[2] = 1 - 2 * static_cast<int32_t>(signs & 1);
  }
  if (!read_levels(&w, total, ones, levels)) return failed();
  int zeros = 0;
  if (total < span && total != max_num_coeff) {
    zeros = max_num_coeff == 4 ? kChromaDcZerosTables[static_cast<size_t>(total - 1)].decode(&w)
                               : kTotalZerosTables[static_cast<size_t>(total - 1)].decode(&w);
    // The table allows zeros beyond a shortened scan range.
    if (zeros < 0 || zeros > span - total) return failed();
  }
  clear_levels(coeffs + first, max_num_coeff);
  // The levels come from the last scan position down, each run_before
  // giving the zeros below the level just placed.
  int32_t *out = coeffs + first + start_idx;
  int left = zeros;
  int pos = total - 1 + zeros;
  for (int i = 0; i < total - 1; i++) {
    out[pos] = levels[i];
    int run = 0;
    if (left > 0 && left <= 6) {
      const uint8_t e = kShortRuns.entry[left - 1][w.peek(3)];
      w.skip(e >> 4);
      run = e & 15;
    } else if (left > 0) {
      run = read_long_run(&w);
      if (run < 0 || run > left) return failed();
    }
    left -= run;
    pos -= run + 1;
  }
  out[pos] = levels[total - 1];
  w.write_back(r, w.pos());
  *total_coeff = static_cast<uint8_t>(total);
  *block = coeffs;
  return ERROR_SUCCESS;
}

}  // namespace

int h264_cavlc_read_coeff_token(h264_bits_t *r, int nc) { return read_coeff_token(r, nc); }

__attribute__((noinline)) error_code h264_cavlc_decode_coeffs_plain(
    h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff, int nc, uint8_t *total_coeff,
    const int32_t **block, int32_t *coeffs, int first) {
  uint64_t start = r->pos;
  int token = read_coeff_token(r, nc);
  if (token < 0) return fail(r, start);
  return decode_after_token(r, start, token, start_idx, end_idx, max_num_coeff, total_coeff, block,
                            coeffs, first);
}

error_code h264_cavlc_decode_rest(h264_bits_t *r, uint32_t entry, int start_idx, int end_idx, int max_num_coeff,
                                  int nc, uint8_t *total_coeff, const int32_t **block, int32_t *coeffs,
                                  int first) {
  if ((entry & 3) == H264_CAVLC_FAST_TOKEN) {
    const uint64_t start = r->pos;
    h264_skip_bits(r, (entry >> 2) & 15);
    return decode_after_token(r, start, static_cast<int>(((entry >> 6) & 31) * 4 + ((entry >> 11) & 3)),
                              start_idx, end_idx, max_num_coeff, total_coeff, block, coeffs, first);
  }
  return h264_cavlc_decode_coeffs_plain(r, start_idx, end_idx, max_num_coeff, nc, total_coeff, block,
                                        coeffs, first);
}
