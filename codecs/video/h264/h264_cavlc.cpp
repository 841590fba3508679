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
  std::vector<vlc_table> run_before;
  cavlc_tables() {
    for (int i = 0; i < 15; i++) total_zeros.emplace_back(kTotalZerosLen[i], kTotalZerosCode[i], 16);
    for (int i = 0; i < 3; i++)
      chroma_dc_zeros.emplace_back(kChromaDcZerosLen[i], kChromaDcZerosCode[i], 4);
    for (int i = 0; i < 7; i++) run_before.emplace_back(kRunLen[i], kRunCode[i], 16);
  }
};

const cavlc_tables &tables() {
  static const cavlc_tables t;
  return t;
}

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

}  // namespace

error_code h264_cavlc_decode_coeffs(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff,
                                    int nc, uint8_t *total_coeff, const int32_t **block,
                                    int32_t *coeffs, int first) {
  uint64_t start = r->pos;
  int token = read_coeff_token(r, nc);
  if (token < 0) return fail(r, start);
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
  for (int i = 0; i < ones; i++) levels[i] = h264_read1(r) ? -1 : 1;
  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; i++) {
    uint32_t window = h264_peek_bits(r, 32);
    if (window == 0) return fail(r, start);
    int prefix = __builtin_clz(window);
    h264_skip_bits(r, static_cast<uint64_t>(prefix) + 1);
    int suffix_size = prefix == 14 && suffix_length == 0 ? 4
                      : prefix >= 15                    ? prefix - 3
                                                        : suffix_length;
    int32_t code = (prefix < 15 ? prefix : 15) << suffix_length;
    if (suffix_size > 0) code += static_cast<int32_t>(h264_read_bits(r, static_cast<uint32_t>(suffix_size)));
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
    if (left > 0) {
      run = tables().run_before[static_cast<size_t>((left < 7 ? left : 7) - 1)].decode(r);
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
