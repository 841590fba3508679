// Dequantisation, the inverse transforms and the block decisions around
// them. The 16-bit limits follow what the vector kernels can do in one
// register; conforming streams never reach them.

#include "codecs/video/h264/common/h264_transform.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/video/h264/common/h264_cavlc.h"

namespace {

constexpr int16_t kNormAdjust[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                       {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};

constexpr h264_dequant_entry_t lut_entry(int qp) {
  const int m = qp % 6, d = qp / 6;
  const uint32_t even = 16u * static_cast<uint32_t>(kNormAdjust[m][0]);
  const uint32_t mixed = 16u * static_cast<uint32_t>(kNormAdjust[m][1]);
  const uint32_t odd = 16u * static_cast<uint32_t>(kNormAdjust[m][2]);
  const uint32_t shift = qp < 24 ? static_cast<uint32_t>(4 - d) : static_cast<uint32_t>(d - 4);
  const uint8_t round = qp < 24 ? static_cast<uint8_t>(1u << (3 - d)) : 0;
  return {even | mixed << 9 | odd << 18 | shift << 27, round};
}

constexpr h264_dequant_entry_t make(int qp) { return lut_entry(qp); }

inline int16_t sat16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Left shifts wrap as the vector shifts do.
inline int32_t shl(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Position class of a raster position: 0 both even, 1 mixed, 2 both odd.
constexpr int position_class(int raster) {
  const int x = raster & 3, y = raster >> 2;
  return (x & 1) && (y & 1) ? 2 : ((x | y) & 1) ? 1 : 0;
}

int level_scale(int qp, int cls) {
  return static_cast<int>((h264_dequant_lut[qp].word >> (9 * cls)) & 0x1FF);
}

// Dequantised value of coefficient c at a position of class `cls`.
int16_t dequant_one(int32_t c, int qp, int cls) {
  const h264_dequant_entry_t &e = h264_dequant_lut[qp];
  const int32_t s = level_scale(qp, cls);
  const int shift = static_cast<int>(e.word >> 27);
  const int32_t v = sat16(c) * s;
  return sat16(qp < 24 ? (v + e.round) >> shift : shl(v, shift));
}

// Bit i set where counts[i] is not 0, for 16 counts.
uint32_t coded_blocks_16(const uint8_t *counts) {
  uint32_t bits = 0;
  for (int half = 0; half < 2; half++) {
    uint64_t v;
    memcpy(&v, counts + 8 * half, 8);
    // The top bit of each byte that is not 0 (byte b is counts[8 * half + b]
    // on this little-endian target), then those eight bits gathered into
    // the top byte by one multiply, whose partial products never overlap.
    const uint64_t low = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t top = (((v & low) + low) | v) & ~low;
    bits |= static_cast<uint32_t>(((top >> 7) * 0x0102040810204080ull) >> 56) << (8 * half);
  }
  return bits;
}

void copy_4x4(const uint8_t *pred, int pred_pitch, uint8_t *dst, int dst_pitch) {
  for (int y = 0; y < 4; y++) memcpy(dst + y * dst_pitch, pred + y * pred_pitch, 4);
}

}  // namespace

void h264_add_constant_4x4_generic(int residual, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                                   int dst_pitch) {
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) dst[y * dst_pitch + x] = clip255(pred[y * pred_pitch + x] + residual);
}

const h264_dequant_entry_t h264_dequant_lut[52] = {
    make(0),  make(1),  make(2),  make(3),  make(4),  make(5),  make(6),  make(7),  make(8),
    make(9),  make(10), make(11), make(12), make(13), make(14), make(15), make(16), make(17),
    make(18), make(19), make(20), make(21), make(22), make(23), make(24), make(25), make(26),
    make(27), make(28), make(29), make(30), make(31), make(32), make(33), make(34), make(35),
    make(36), make(37), make(38), make(39), make(40), make(41), make(42), make(43), make(44),
    make(45), make(46), make(47), make(48), make(49), make(50), make(51)};

const int16_t weightScale4x4[6][3] = {{160, 208, 256}, {176, 224, 288}, {208, 256, 320},
                                      {224, 288, 368}, {256, 320, 400}, {288, 368, 464}};

const uint8_t h264_zigzag_4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

int h264_dc_residual(int dc) { return sat16(sat16(dc) + 32) >> 6; }

void h264_dequant_16_generic(const int32_t *block, int qp, int16_t *out) {
  for (int k = 0; k < 16; k++) {
    const int r = h264_zigzag_4x4[k];
    out[r] = dequant_one(block[k], qp, position_class(r));
  }
}

void h264_idct_s16(const int16_t *in, int16_t *out) {
  int16_t t[16];
  for (int i = 0; i < 4; i++) {
    const int16_t *d = in + 4 * i;
    const int16_t e0 = wrap16(d[0] + d[2]), e1 = wrap16(d[0] - d[2]);
    const int16_t e2 = wrap16((d[1] >> 1) - d[3]), e3 = wrap16(d[1] + (d[3] >> 1));
    t[4 * i + 0] = wrap16(e0 + e3);
    t[4 * i + 1] = wrap16(e1 + e2);
    t[4 * i + 2] = wrap16(e1 - e2);
    t[4 * i + 3] = wrap16(e0 - e3);
  }
  for (int j = 0; j < 4; j++) {
    const int16_t f0 = t[j], f1 = t[4 + j], f2 = t[8 + j], f3 = t[12 + j];
    const int16_t g0 = wrap16(f0 + f2), g1 = wrap16(f0 - f2);
    const int16_t g2 = wrap16((f1 >> 1) - f3), g3 = wrap16(f1 + (f3 >> 1));
    out[j] = static_cast<int16_t>(sat16(wrap16(g0 + g3) + 32) >> 6);
    out[4 + j] = static_cast<int16_t>(sat16(wrap16(g1 + g2) + 32) >> 6);
    out[8 + j] = static_cast<int16_t>(sat16(wrap16(g1 - g2) + 32) >> 6);
    out[12 + j] = static_cast<int16_t>(sat16(wrap16(g0 - g3) + 32) >> 6);
  }
}

void h264_idct_add_generic(const int16_t *coeffs, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                           int dst_pitch) {
  int16_t r[16];
  h264_idct_s16(coeffs, r);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      dst[y * dst_pitch + x] = clip255(pred[y * pred_pitch + x] + r[4 * y + x]);
}

void h264_scan_hadamard_scale_generic(const int32_t *dc, int16_t *out, int qp) {
  int32_t c[16];
  for (int k = 0; k < 16; k++) c[h264_zigzag_4x4[k]] = sat16(dc[k]);
  int32_t t[16];
  for (int i = 0; i < 4; i++) {  // rows
    const int32_t *d = c + 4 * i;
    t[4 * i + 0] = d[0] + d[1] + d[2] + d[3];
    t[4 * i + 1] = d[0] + d[1] - d[2] - d[3];
    t[4 * i + 2] = d[0] - d[1] - d[2] + d[3];
    t[4 * i + 3] = d[0] - d[1] + d[2] - d[3];
  }
  const int32_t s = weightScale4x4[qp % 6][0];
  for (int j = 0; j < 4; j++) {  // columns
    const int32_t a = t[j], b = t[4 + j], cc = t[8 + j], d = t[12 + j];
    const int32_t f[4] = {a + b + cc + d, a + b - cc - d, a - b - cc + d, a - b + cc - d};
    for (int i = 0; i < 4; i++) {
      const int32_t v = static_cast<int32_t>(wrap16(f[i])) * s;
      const int32_t scaled =
          qp >= 36 ? shl(v, qp / 6 - 6) : (v + (1 << (5 - qp / 6))) >> (6 - qp / 6);
      // Block column j, row i: luma4x4BlkIdx from the bits of both.
      const int idx = (j & 1) | (i & 1) << 1 | (j >> 1) << 2 | (i >> 1) << 3;
      out[idx] = sat16(scaled);
    }
  }
}

void h264_chroma_dc_scale_generic(const int32_t *dc, int16_t *out, int qp) {
  const int32_t c0 = sat16(dc[0]), c1 = sat16(dc[1]), c2 = sat16(dc[2]), c3 = sat16(dc[3]);
  const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
  const int32_t s = weightScale4x4[qp % 6][0];
  for (int k = 0; k < 4; k++) out[k] = sat16(shl(f[k] * s, qp / 6) >> 5);
}

void h264_transform_decode_4x4_single(const uint8_t *total_coeff, const int32_t *const *blocks,
                                      const int16_t *dc, int index, int qp, const uint8_t *pred,
                                      int pred_pitch, uint8_t *dst, int dst_pitch) {
  // A block without levels has no pointer the caller must have written.
  const int32_t *block = total_coeff[index] != 0 ? blocks[index] : h264_zero_coeffs_block;
  const int dc_value = dc ? dc[index & 15] : 0;
  if (block == h264_zero_coeffs_block) {
    if (dc_value == 0) {
      if (pred != dst) copy_4x4(pred, pred_pitch, dst, dst_pitch);
    } else {
      h264_add_constant_4x4(h264_dc_residual(dc_value), pred, pred_pitch, dst, dst_pitch);
    }
    return;
  }
  if (!dc && total_coeff[index] == 1 && block[0] != 0) {
    h264_add_constant_4x4(h264_dc_residual(dequant_one(block[0], qp, 0)), pred, pred_pitch, dst, dst_pitch);
    return;
  }
  alignas(16) int16_t values[16];
  h264_dequant_16(block, qp, values);
  if (dc) values[0] = static_cast<int16_t>(dc_value);
  h264_idct_add(values, pred, pred_pitch, dst, dst_pitch);
}

void h264_transform_decode_4x4_common(const int32_t *const *blocks, const uint8_t *pred,
                                      int pred_pitch, uint8_t *dst, int dst_pitch,
                                      const uint8_t *total_coeff, int count, uint32_t positions,
                                      const int16_t *dc, int qp) {
  // In place, a block without levels or DC keeps its prediction: only the
  // coded blocks are visited, found from their counts eight at a time.
  const bool in_place = pred == dst && pred_pitch == dst_pitch && !dc;
  uint32_t coded = (1u << count) - 1;
  if (in_place && count == 16) coded = coded_blocks_16(total_coeff);
  for (; coded != 0; coded &= coded - 1) {
    const int i = __builtin_ctz(coded);
    if (in_place && total_coeff[i] == 0) continue;
    // A nibble holds x / 4 in bits 2-3 and the row within a pair of rows in
    // bit 1; the luma code repeats for the lower half, the chroma code for
    // the lower row.
    const bool luma = count == 16;
    const uint32_t code = (positions >> (4 * (luma ? i & 7 : i & 1))) & 15;
    const int x = 4 * static_cast<int>(code >> 2);
    const int row = 4 * static_cast<int>((code >> 1) & 1) + (luma ? 8 * (i >> 3) : 4 * (i >> 1));
    h264_transform_decode_4x4_single(total_coeff, blocks, dc, i, qp, pred + row * pred_pitch + x,
                                     pred_pitch, dst + row * dst_pitch + x, dst_pitch);
  }
}

void h264_transform_decode_intra_16x16(const h264_macroblock_t *mb, uint8_t *dst, int dst_pitch,
                                       const uint8_t *pred, int pred_pitch) {
  const h264_decode_info_t *info = mb->decode_info;
  alignas(16) int16_t dc[16];
  const int32_t *dc_block = h264_block_levels(mb, H264_BLOCK_LUMA_DC);
  if (dc_block == h264_zero_coeffs_block)
    memset(dc, 0, sizeof dc);
  else
    h264_scan_hadamard_scale(dc_block, dc, mb->qp_y);
  h264_transform_decode_4x4_common(info->blocks, pred, pred_pitch, dst, dst_pitch, mb->total_coeff, 16,
                                   H264_BLOCKS_LUMA, dc, mb->qp_y);
}

void h264_transform_decode_chroma(const h264_macroblock_t *mb, uint8_t *dst_cb, uint8_t *dst_cr,
                                  int dst_pitch, const uint8_t *pred_cb, const uint8_t *pred_cr,
                                  int pred_pitch) {
  const h264_decode_info_t *info = mb->decode_info;
  QZ_ASSERT(info && !info->coeffs_zeroed, "chroma residual of a macroblock without coefficients");
  for (int c = 0; c < 2; c++) {
    const int qp = c ? mb->qp_cr : mb->qp_cb;
    const int base = c ? H264_BLOCK_CR_AC : H264_BLOCK_CB_AC;
    const int32_t *dc_block = h264_block_levels(mb, c ? H264_BLOCK_CR_DC : H264_BLOCK_CB_DC);
    const uint8_t *pred = c ? pred_cr : pred_cb;
    uint8_t *dst = c ? dst_cr : dst_cb;
    const bool in_place = pred == dst && pred_pitch == dst_pitch;
    uint32_t ac_counts;
    memcpy(&ac_counts, mb->total_coeff + base, 4);
    // A plane without levels keeps its prediction.
    if (in_place && ac_counts == 0 && dc_block == h264_zero_coeffs_block) continue;
    alignas(16) int16_t dc[16] = {};
    const bool has_dc = dc_block != h264_zero_coeffs_block;
    if (has_dc) h264_chroma_dc_scale(dc_block, dc, qp);
    if (in_place && ac_counts == 0) {
      // DC alone, the usual case: four constants, no block's count looked at.
      for (int k = 0; k < 4; k++) {
        uint8_t *d = dst + 4 * (k >> 1) * dst_pitch + 4 * (k & 1);
        h264_add_constant_4x4(h264_dc_residual(dc[k]), d, dst_pitch, d, dst_pitch);
      }
      continue;
    }
    for (int k = 0; k < 4; k++) {
      const int x = 4 * (k & 1), y = 4 * (k >> 1);
      uint8_t *d = dst + y * dst_pitch + x;
      // In place, a block of DC alone adds its constant straight away, a
      // zero one too: whether a value is 0 is the data's, hard to guess.
      if (in_place && mb->total_coeff[base + k] == 0) {
        if (has_dc) h264_add_constant_4x4(h264_dc_residual(dc[k]), d, dst_pitch, d, dst_pitch);
        continue;
      }
      h264_transform_decode_4x4_single(mb->total_coeff + base, info->blocks + base, dc, k, qp,
                                       pred + y * pred_pitch + x, pred_pitch, d, dst_pitch);
    }
  }
}
