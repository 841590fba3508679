#include "codecs/video/h264/h264_cavlc.h"

#include <cstring>
#include <vector>

#include "codecs/video/h264/h264_cavlc_tables.h"

const int32_t h264_zero_coeffs_block[16] = {};

namespace {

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
    uint32_t bits = h264_peek_bits(r, 16);
    vlc_entry e = table_[bits >> 8];
    if (e.sub) e = table_[static_cast<uint32_t>(e.value) + ((bits >> (8 - e.sub)) & ((1u << e.sub) - 1))];
    if (e.len == 0) return -1;
    h264_skip_bits(r, e.len);
    return e.value;
  }

 private:
  std::vector<vlc_entry> table_;
};

struct cavlc_tables {
  vlc_table token[3] = {{kTokenLen[0], kTokenCode[0], 68},
                        {kTokenLen[1], kTokenCode[1], 68},
                        {kTokenLen[2], kTokenCode[2], 68}};
  vlc_table chroma_dc_token{kChromaDcTokenLen, kChromaDcTokenCode, 20};
  std::vector<vlc_table> total_zeros;
  std::vector<vlc_table> chroma_dc_zeros;
  // run_before with 7 or more zeros left; fewer use kShortRuns.
  vlc_table long_runs{kRunLen[6], kRunCode[6], 16};
  cavlc_tables() {
    for (int i = 0; i < 15; i++) total_zeros.emplace_back(kTotalZerosLen[i], kTotalZerosCode[i], 16);
    for (int i = 0; i < 3; i++)
      chroma_dc_zeros.emplace_back(kChromaDcZerosLen[i], kChromaDcZerosCode[i], 4);
  }
};

const cavlc_tables &tables() {
  static const cavlc_tables t;
  return t;
}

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
  if (nc == -1) return tables().chroma_dc_token.decode(r);
  if (nc < -1) return -1;  // 4:2:2 chroma DC: that format is refused earlier
  if (nc < 8) return tables().token[nc < 2 ? 0 : nc < 4 ? 1 : 2].decode(r);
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

// Everything after coeff_token (TotalCoeff * 4 + TrailingOnes).
error_code decode_after_token(h264_bits_t *r, uint64_t start, int token, int start_idx, int end_idx,
                              int max_num_coeff, uint8_t *total_coeff, const int32_t **block,
                              int32_t *coeffs, int first) {
  int total = token >> 2;
  int ones = token & 3;
  // A count above what the block can hold would place levels past it.
  if (total > max_num_coeff || total > end_idx - start_idx + 1) return fail(r, start);
  if (total == 0) {
    *total_coeff = 0;
    *block = h264_zero_coeffs_block;
    return ERROR_SUCCESS;
  }
  int32_t levels[16];
  const uint32_t signs = h264_read_bits(r, static_cast<uint32_t>(ones));
  for (int i = 0; i < ones; i++) levels[i] = (signs >> (ones - 1 - i)) & 1 ? -1 : 1;
  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; i++) {
    uint32_t window = h264_peek_bits(r, 32);
    if (window == 0) return fail(r, start);
    int prefix = __builtin_clz(window);
    int suffix_size = prefix == 14 && suffix_length == 0 ? 4
                      : prefix >= 15                    ? prefix - 3
                                                        : suffix_length;
    int32_t code = (prefix < 15 ? prefix : 15) << suffix_length;
    if (prefix < 15) {
      // Prefix and suffix (at most 21 bits) are in the window already.
      if (suffix_size > 0) code += static_cast<int32_t>((window << (prefix + 1)) >> (32 - suffix_size));
      h264_skip_bits(r, static_cast<uint64_t>(prefix + 1 + suffix_size));
    } else {
      h264_skip_bits(r, static_cast<uint64_t>(prefix) + 1);
      code += static_cast<int32_t>(h264_read_bits(r, static_cast<uint32_t>(suffix_size)));
    }
    if (prefix >= 15 && suffix_length == 0) code += 15;
    if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
    if (i == ones && ones < 3) code += 2;
    int32_t level = (code & 1) ? (-code - 1) >> 1 : (code + 2) >> 1;
    levels[i] = level;
    if (suffix_length == 0) suffix_length = 1;
    int32_t magnitude = level < 0 ? -level : level;
    if (magnitude > (3 << (suffix_length - 1)) && suffix_length < 6) suffix_length++;
  }
  int span = end_idx - start_idx + 1;
  int zeros = 0;
  if (total < span && total != max_num_coeff) {
    const vlc_table &t = max_num_coeff == 4 ? tables().chroma_dc_zeros[static_cast<size_t>(total - 1)]
                                            : tables().total_zeros[static_cast<size_t>(total - 1)];
    zeros = t.decode(r);
    // The table allows zeros beyond a shortened scan range.
    if (zeros < 0 || zeros > span - total) return fail(r, start);
  }
  int runs[16];
  int left = zeros;
  for (int i = 0; i < total - 1; i++) {
    int run = 0;
    if (left > 0 && left <= 6) {
      const uint8_t e = kShortRuns.entry[left - 1][h264_peek_bits(r, 3)];
      h264_skip_bits(r, e >> 4);
      run = e & 15;
    } else if (left > 0) {
      run = tables().long_runs.decode(r);
      if (run < 0 || run > left) return fail(r, start);
    }
    runs[i] = run;
    left -= run;
  }
  runs[total - 1] = left;
  memset(coeffs + first, 0, sizeof(int32_t) * static_cast<size_t>(max_num_coeff));
  int pos = -1;
  for (int i = total - 1; i >= 0; i--) {
    pos += runs[i] + 1;
    coeffs[first + start_idx + pos] = levels[i];
  }
  *total_coeff = static_cast<uint8_t>(total);
  *block = coeffs;
  return ERROR_SUCCESS;
}

// The fast tables: for each class of small nC, what the next 10 bits
// decide. Most blocks of a low-bit-rate stream are whole in those bits and
// need no more than one lookup and a pointer to a shared block.
//
// An entry: kind (2 bits), bits used (4), TotalCoeff (5), then for a
// complete block its index (16) and extent (5: the last scan position + 1,
// so that a shortened AC block can refuse what a 4x4 block takes), for a
// partial one its TrailingOnes (2).
enum { kFastNothing = 0, kFastComplete = 1, kFastToken = 2 };
enum { kFastBits = 10, kFastClasses = 3 };
// A shared block: one zero, then 16 levels in scan order, so that an AC
// block (first position 1) can point one before them.
enum { kSharedBlock = 17 };

constexpr uint32_t fast_entry(uint32_t kind, uint32_t bits, uint32_t total, uint32_t rest) {
  return kind | bits << 2 | total << 6 | rest << 11;
}

struct fast_tables {
  uint32_t h264_block_lookup_table[kFastClasses][1 << kFastBits];
  std::vector<int32_t> h264_block_lookup_coeffs;

  fast_tables() {
    const int nc_of_class[kFastClasses] = {0, 2, -1};
    for (int c = 0; c < kFastClasses; c++) {
      int max = nc_of_class[c] == -1 ? 4 : 16;
      for (uint32_t p = 0; p < (1u << kFastBits); p++)
        h264_block_lookup_table[c][p] = classify(nc_of_class[c], max, p);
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
      uint64_t word = uint64_t{pattern} << (64 - kFastBits);
      if (tail) word |= (uint64_t{1} << (64 - kFastBits)) - 1;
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
    if (rc[0] == ERROR_SUCCESS && rc[1] == ERROR_SUCCESS && used[0] == used[1] && used[0] <= kFastBits &&
        total[0] == total[1] && memcmp(got[0], got[1], sizeof got[0]) == 0) {
      int extent = 0;
      for (int i = 0; i < 16; i++)
        if (got[0][i]) extent = i + 1;
      return fast_entry(kFastComplete, static_cast<uint32_t>(used[0]), total[0],
                        shared_block(got[0]) | static_cast<uint32_t>(extent) << 16);
    }
    if (token[0] >= 0 && token[0] == token[1] && token_bits[0] == token_bits[1] &&
        token_bits[0] <= kFastBits)
      return fast_entry(kFastToken, static_cast<uint32_t>(token_bits[0]),
                        static_cast<uint32_t>(token[0] >> 2), static_cast<uint32_t>(token[0] & 3));
    return kFastNothing;
  }

  uint32_t shared_block(const int32_t *levels) {
    std::vector<int32_t> &all = h264_block_lookup_coeffs;
    for (size_t at = 0; at < all.size(); at += kSharedBlock)
      if (memcmp(&all[at + 1], levels, 16 * sizeof(int32_t)) == 0) return static_cast<uint32_t>(at / kSharedBlock);
    all.push_back(0);
    all.insert(all.end(), levels, levels + 16);
    return static_cast<uint32_t>(all.size() / kSharedBlock - 1);
  }
};

const fast_tables &fast() {
  static const fast_tables t;
  return t;
}

}  // namespace

error_code h264_cavlc_decode_coeffs_plain(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff,
                                          int nc, uint8_t *total_coeff, const int32_t **block,
                                          int32_t *coeffs, int first) {
  uint64_t start = r->pos;
  int token = read_coeff_token(r, nc);
  if (token < 0) return fail(r, start);
  return decode_after_token(r, start, token, start_idx, end_idx, max_num_coeff, total_coeff, block,
                            coeffs, first);
}

error_code h264_cavlc_decode_coeffs(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff,
                                    int nc, uint8_t *total_coeff, const int32_t **block,
                                    int32_t *coeffs, int first) {
  // The tables hold whole blocks of the usual scan ranges only.
  int cls = nc == -1 ? 2 : nc >= 0 && nc < 4 ? nc >> 1 : -1;
  if (cls < 0 || start_idx != 0 || end_idx != max_num_coeff - 1 || (cls == 2) != (max_num_coeff == 4))
    return h264_cavlc_decode_coeffs_plain(r, start_idx, end_idx, max_num_coeff, nc, total_coeff, block,
                                          coeffs, first);
  const fast_tables &t = fast();
  uint64_t start = r->pos;
  uint32_t e = t.h264_block_lookup_table[cls][h264_peek_bits(r, kFastBits)];
  uint32_t bits = (e >> 2) & 15, total = (e >> 6) & 31;
  switch (e & 3) {
    case kFastComplete: {
      uint32_t extent = (e >> 27) & 31;
      if (extent > static_cast<uint32_t>(max_num_coeff)) break;  // the plain path refuses it
      h264_skip_bits(r, bits);
      *total_coeff = static_cast<uint8_t>(total);
      *block = total == 0 ? h264_zero_coeffs_block
                          : &t.h264_block_lookup_coeffs[((e >> 11) & 0xffff) * kSharedBlock + 1] - first;
      return ERROR_SUCCESS;
    }
    case kFastToken:
      h264_skip_bits(r, bits);
      return decode_after_token(r, start, static_cast<int>(total * 4 + ((e >> 11) & 3)), start_idx, end_idx,
                                max_num_coeff, total_coeff, block, coeffs, first);
    default:
      break;
  }
  return h264_cavlc_decode_coeffs_plain(r, start_idx, end_idx, max_num_coeff, nc, total_coeff, block,
                                        coeffs, first);
}
