#include "codecs/video/h264/encoder/h264_enc_cavlc.h"

#include "codecs/video/h264/common/h264_cavlc_tables.h"
#include "codecs/video/h264/encoder/h264_enc_bits.h"

namespace {

void write_code(bitstream_t *bs, uint32_t code, int length) {
  if (length > 0) bitstream_write_bits(bs, code, length);
}

// level_prefix zeros and its one bit, then the suffix.
void write_level(bitstream_t *bs, uint32_t prefix, uint32_t suffix, int suffix_bits) {
  h264_write_zeros(bs, prefix);
  bitstream_write1(bs, 1);
  write_code(bs, suffix, suffix_bits);
}

}  // namespace

int h264_cavlc_find_last_index(const int32_t *coeffs, int count) {
  int i = count - 1;
  // Pairs of zeros are passed with one test.
  for (; i >= 1; i -= 2)
    if ((coeffs[i] | coeffs[i - 1]) != 0) return coeffs[i] ? i : i - 1;
  return i == 0 && coeffs[0] ? 0 : -1;
}

void h264_cavlc_scan_block(const int32_t *coeffs, int count, h264_cavlc_block_t *block) {
  int last = h264_cavlc_find_last_index(coeffs, count);
  int n = 0, ones = 0;
  bool counting_ones = true;
  for (int i = last; i >= 0;) {
    int32_t level = coeffs[i];
    int run = 0;
    int j = i - 1;
    while (j >= 0 && coeffs[j] == 0) run++, j--;
    if (counting_ones && ones < 3 && (level == 1 || level == -1))
      ones++;
    else
      counting_ones = false;
    block->levels[n] = level;
    block->runs[n] = j >= 0 ? run : 0;
    n++;
    i = j;
  }
  block->total_coeff = n;
  block->trailing_ones = ones;
  block->total_zeros = last + 1 - n;
}

void h264_cavlc_encode_total_coeff(bitstream_t *bs, int nc, int total_coeff, int trailing_ones) {
  int index = total_coeff * 4 + trailing_ones;
  if (nc < 0) {
    write_code(bs, kChromaDcTokenCode[index], kChromaDcTokenLen[index]);
  } else if (nc < 8) {
    int column = nc < 2 ? 0 : nc < 4 ? 1 : 2;
    write_code(bs, kTokenCode[column][index], kTokenLen[column][index]);
  } else if (total_coeff == 0) {
    bitstream_write_bits(bs, 3, 6);
  } else {
    bitstream_write_bits(bs, static_cast<uint32_t>((total_coeff - 1) << 2 | trailing_ones), 6);
  }
}

void h264_cavlc_encode_trailing_ones(bitstream_t *bs, const h264_cavlc_block_t *block) {
  for (int i = 0; i < block->trailing_ones; i++) bitstream_write1(bs, block->levels[i] < 0 ? 1 : 0);
}

void h264_cavlc_encode_levels(bitstream_t *bs, const h264_cavlc_block_t *block) {
  int ones = block->trailing_ones;
  int suffix_length = block->total_coeff > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < block->total_coeff; i++) {
    int32_t level = block->levels[i];
    uint32_t magnitude = level < 0 ? 0u - static_cast<uint32_t>(level) : static_cast<uint32_t>(level);
    for (;;) {
      uint32_t code = 2 * magnitude - 2 + (level < 0 ? 1 : 0);
      if (i == ones && ones < 3) code -= 2;
      uint32_t prefix, suffix;
      int suffix_bits;
      if (suffix_length == 0 && code < 14) {
        prefix = code, suffix = 0, suffix_bits = 0;
      } else if (suffix_length == 0 && code < 30) {
        prefix = 14, suffix = code - 14, suffix_bits = 4;
      } else if (suffix_length > 0 && (code >> suffix_length) < 15) {
        prefix = code >> suffix_length;
        suffix = code & ((1u << suffix_length) - 1);
        suffix_bits = suffix_length;
      } else {
        prefix = 15;
        suffix = code - (suffix_length == 0 ? 30 : 15u << suffix_length);
        suffix_bits = 12;
      }
      // Baseline has no longer escape: a level past it is written as 2048.
      // The quantiser clamps first, so the picture never differs from this.
      if (suffix >= 4096) {
        magnitude = 2048;
        continue;
      }
      write_level(bs, prefix, suffix, suffix_bits);
      break;
    }
    if (suffix_length == 0) suffix_length = 1;
    if (magnitude > (3u << (suffix_length - 1)) && suffix_length < 6) suffix_length++;
  }
}

void h264_cavlc_encode_total_zeros(bitstream_t *bs, const h264_cavlc_block_t *block, int max_coeff) {
  int total = block->total_coeff;
  if (total == 0 || total >= max_coeff) return;
  int zeros = block->total_zeros;
  if (max_coeff == 4)
    write_code(bs, kChromaDcZerosCode[total - 1][zeros], kChromaDcZerosLen[total - 1][zeros]);
  else
    write_code(bs, kTotalZerosCode[total - 1][zeros], kTotalZerosLen[total - 1][zeros]);
}

void h264_cavlc_encode_zero_runs(bitstream_t *bs, const h264_cavlc_block_t *block) {
  int left = block->total_zeros;
  for (int i = 0; i < block->total_coeff - 1 && left > 0; i++) {
    int run = block->runs[i];
    int table = (left < 7 ? left : 7) - 1;
    write_code(bs, kRunCode[table][run], kRunLen[table][run]);
    left -= run;
  }
}

void h264_cavlc_encode_coeffs(bitstream_t *bs, int start, int end, int max_coeff, int total_coeff,
                              int nc, const int32_t *coeffs) {
  if (total_coeff == 0) {
    h264_cavlc_encode_total_coeff(bs, nc, 0, 0);
    return;
  }
  int last = end < max_coeff ? end : max_coeff - 1;
  h264_cavlc_block_t block;
  h264_cavlc_scan_block(coeffs + start, last - start + 1, &block);
  h264_cavlc_encode_total_coeff(bs, nc, block.total_coeff, block.trailing_ones);
  h264_cavlc_encode_trailing_ones(bs, &block);
  h264_cavlc_encode_levels(bs, &block);
  h264_cavlc_encode_total_zeros(bs, &block, max_coeff);
  h264_cavlc_encode_zero_runs(bs, &block);
}
