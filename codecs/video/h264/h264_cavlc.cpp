#include "codecs/video/h264/h264_cavlc.h"

#include <cstring>
#include <vector>

#include "codecs/video/h264/h264_cavlc_tables.h"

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

class vlc_table {
 public:
  vlc_table(const uint8_t *lens, const uint8_t *codes, int count) : table_(256) {
    uint8_t sub_bits[256] = {};
    for (int i = 0; i < count; i++)
      if (lens[i] > 8) {
        uint32_t prefix = static_cast<uint32_t>(codes[i]) >> (lens[i] - 8);
        if (lens[i] - 8 > sub_bits[prefix]) sub_bits[prefix] = static_cast<uint8_t>(lens[i] - 8);
      }
    for (uint32_t p = 0; p < 256; p++) {
      if (!sub_bits[p]) continue;
      table_[p] = vlc_entry{static_cast<int16_t>(table_.size()), 0, sub_bits[p]};
      table_.resize(table_.size() + (size_t{1} << sub_bits[p]));
    }
    for (int i = 0; i < count; i++) {
      uint32_t len = lens[i];
      if (len == 0) continue;
      uint32_t code = codes[i];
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

  std::vector<vlc_entry> table_;
};

struct cavlc_tables {
  vlc_table token[3] = {{kTokenLen[0], kTokenCode[0], 68},
                        {kTokenLen[1], kTokenCode[1], 68},
                        {kTokenLen[2], kTokenCode[2], 68}};
  vlc_table chroma_dc_token{kChromaDcTokenLen, kChromaDcTokenCode, 20};
  std::vector<vlc_table> total_zeros;
  std::vector<vlc_table> chroma_dc_zeros;
  cavlc_tables() {
    for (int i = 0; i < 15; i++) total_zeros.emplace_back(kTotalZerosLen[i], kTotalZerosCode[i], 16);
    for (int i = 0; i < 3; i++)
      chroma_dc_zeros.emplace_back(kChromaDcZerosLen[i], kChromaDcZerosCode[i], 4);
  }
};

// Built as the program loads, before any decoding thread, so that the hot
// paths read them without a guard.
const cavlc_tables kTables;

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
  if (nc == -1) return kTables.chroma_dc_token.decode(r);
  if (nc < -1) return -1;  // 4:2:2 chroma DC: that format is refused earlier
  if (nc < 8) return kTables.token[nc < 2 ? 0 : nc < 4 ? 1 : 2].decode(r);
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
    const vlc_table &t = max_num_coeff == 4 ? kTables.chroma_dc_zeros[static_cast<size_t>(total - 1)]
                                            : kTables.total_zeros[static_cast<size_t>(total - 1)];
    zeros = t.decode(&w);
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

constexpr uint32_t fast_entry(uint32_t kind, uint32_t bits, uint32_t total, uint32_t rest) {
  return kind | bits << 2 | total << 6 | rest << 11;
}

struct fast_tables : h264_cavlc_fast_t {
  fast_tables() : h264_cavlc_fast_t{} {
    const int nc_of_class[H264_CAVLC_FAST_CLASSES] = {0, 2, -1, 4, 8};
    for (int nc = -2; nc <= 16; nc++)
      class_of_nc[nc + 2] = static_cast<int8_t>(nc == -1 ? 2 : nc < 0 ? -1 : nc < 4 ? nc >> 1 : nc < 8 ? 3 : 4);
    for (int c = 0; c < H264_CAVLC_FAST_CLASSES; c++) {
      int max = nc_of_class[c] == -1 ? 4 : 16;
      for (uint32_t p = 0; p < (1u << H264_CAVLC_FAST_BITS); p++) lookup[c][p] = classify(nc_of_class[c], max, p);
    }
  }

  // Decodes the pattern followed by zeros and by ones: what both read the
  // same way inside the 10 bits does not depend on the bits after them.
  uint32_t classify(int nc, int max, uint32_t pattern) {
    int32_t got[2][16];
    uint8_t total[2];
    uint64_t used[2];
    error_code rc[2];
    int token[2];
    uint64_t token_bits[2];
    for (int tail = 0; tail < 2; tail++) {
      uint8_t data[8];
      uint64_t word = uint64_t{pattern} << (64 - H264_CAVLC_FAST_BITS);
      if (tail) word |= (uint64_t{1} << (64 - H264_CAVLC_FAST_BITS)) - 1;
      for (int i = 0; i < 8; i++) data[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
      h264_bits_t r;
      h264_bits_init(&r, data, sizeof data);
      token[tail] = read_coeff_token(&r, nc);
      token_bits[tail] = r.pos;
      h264_bits_init(&r, data, sizeof data);
      const int32_t *block = nullptr;
      int32_t coeffs[16];
      rc[tail] = h264_cavlc_decode_coeffs_plain(&r, 0, max - 1, max, nc, &total[tail], &block, coeffs, 0);
      used[tail] = r.pos;
      if (rc[tail] == ERROR_SUCCESS) memcpy(got[tail], block, sizeof got[tail]);
    }
    if (rc[0] == ERROR_SUCCESS && rc[1] == ERROR_SUCCESS && used[0] == used[1] &&
        used[0] <= H264_CAVLC_FAST_BITS && total[0] == total[1] && memcmp(got[0], got[1], sizeof got[0]) == 0) {
      int extent = 0;
      for (int i = 0; i < 16; i++)
        if (got[0][i]) extent = i + 1;
      const int index = shared_block(got[0]);
      if (index >= 0)
        return fast_entry(H264_CAVLC_FAST_COMPLETE, static_cast<uint32_t>(used[0]), total[0],
                          static_cast<uint32_t>(index) | static_cast<uint32_t>(extent) << 16);
    }
    if (token[0] >= 0 && token[0] == token[1] && token_bits[0] == token_bits[1] &&
        token_bits[0] <= H264_CAVLC_FAST_BITS)
      return fast_entry(H264_CAVLC_FAST_TOKEN, static_cast<uint32_t>(token_bits[0]),
                        static_cast<uint32_t>(token[0] >> 2), static_cast<uint32_t>(token[0] & 3));
    return H264_CAVLC_FAST_NOTHING;
  }

  // The index of a shared block with these levels, -1 when all are taken.
  int shared_block(const int32_t *levels) {
    for (int at = 0; at < shared_count; at++)
      if (memcmp(&shared[at][1], levels, 16 * sizeof(int32_t)) == 0) return at;
    if (shared_count == H264_CAVLC_SHARED_BLOCKS) return -1;
    memcpy(&shared[shared_count][1], levels, 16 * sizeof(int32_t));
    return shared_count++;
  }
};

}  // namespace

const h264_cavlc_fast_t h264_cavlc_fast = fast_tables();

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
