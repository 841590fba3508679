// The deblocking filter of one macroblock (boundary strengths, edge order,
// quantiser averages) and the replication of finished edges into the
// picture margins.
#include "codecs/video/h264/decoder/h264_deblock.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"

namespace {

bool intra(const h264_macroblock_t *mb) { return mb->mb_type < H264_MB_P_L0_16x16; }

int32_t row_of(const h264_picture_info_t &info, int32_t addr) {
  return static_cast<int32_t>((static_cast<int64_t>(addr) * info.width_in_mbs_reciprocal) >> 23);
}

int clip51(int v) { return v < 0 ? 0 : v > 51 ? 51 : v; }

// Reference identity of a quadrant: the picture its refIdx names in its
// own slice's list, so that slices with different lists compare right.
uintptr_t reference_key(const h264_macroblock_t *mb, int quadrant) {
  if (!mb->pred_flag_l0[quadrant]) return 0;
  const h264_ref_pic_t *entry = h264_reference_entry(mb, mb->ref_idx[quadrant]);
  // Without an entry (a damaged picture) the index itself tells apart.
  return entry ? reinterpret_cast<uintptr_t>(entry) : static_cast<uintptr_t>(mb->ref_idx[quadrant]) + 2;
}

[[gnu::noinline]] bool same_reference_by_key(const h264_macroblock_t *m, int qm, const h264_macroblock_t *n, int qn) {
  return reference_key(m, qm) == reference_key(n, qn);
}

// Whether quadrant qm of m and qn of n predict from the same picture; one
// slice's equal refIdx needs no look-up, and that test is inlined: it is
// asked several times a macroblock and mostly holds.
[[gnu::always_inline]] inline bool same_reference(const h264_macroblock_t *m, int qm, const h264_macroblock_t *n,
                                                  int qn) {
  if (m->slice == n->slice && m->pred_flag_l0[qm] == n->pred_flag_l0[qn] && m->ref_idx[qm] == n->ref_idx[qn])
    return true;
  return same_reference_by_key(m, qm, n, qn);
}

// Small numbers for the keys, equal exactly where the keys are.
struct key_ids {
  uintptr_t keys[12];
  int count = 0;
  int16_t id(uintptr_t key) {
    for (int i = 0; i < count; i++)
      if (keys[i] == key) return static_cast<int16_t>(i);
    keys[count] = key;
    return static_cast<int16_t>(count++);
  }
};

// Segments whose 4x4 blocks on the two sides differ in motion, for the
// vertical (columns) or horizontal (rows) edges of m; bit 4e + s.
// quadrant_id holds the ids of m's own quadrants.
uint32_t motion_bits(const h264_macroblock_t *m, const int16_t quadrant_id[4], const h264_macroblock_t *before,
                     bool vertical, key_ids &ids) {
  // Five lines of four blocks across the edges: the one before edge 0,
  // then m's own four; edge e compares lines e + 1 and e.
  int16_t x[20], y[20], r[20];
  for (int e = 0; e < 4; e++)
    for (int s = 0; s < 4; s++) {
      const int row = vertical ? s : e, column = vertical ? e : s;
      const int b = 4 * row + column, i = 4 + 4 * e + s;
      x[i] = m->mv_x[b];
      y[i] = m->mv_y[b];
      r[i] = quadrant_id[(row / 2) * 2 + column / 2];
    }
  if (before && !intra(before)) {
    // Only the quadrants along the shared edge: 1 and 3 left, 2 and 3 above.
    const int near[2] = {vertical ? 1 : 2, 3};
    const int16_t near_id[2] = {ids.id(reference_key(before, near[0])), ids.id(reference_key(before, near[1]))};
    for (int s = 0; s < 4; s++) {
      const int pb = vertical ? 4 * s + 3 : 12 + s;
      x[s] = before->mv_x[pb];
      y[s] = before->mv_y[pb];
      r[s] = near_id[s / 2];
    }
  } else {
    for (int s = 0; s < 4; s++) {
      x[s] = x[4 + s];
      y[s] = y[4 + s];
      r[s] = r[4 + s];
    }
  }
  return h264_filter_kernels_get()->motion_edges(x + 4, y + 4, x, y, r + 4, r);
}

// refIdx of the four quadrants, then their prediction flags, as one word.
static_assert(offsetof(h264_macroblock_t, pred_flag_l0) == offsetof(h264_macroblock_t, ref_idx) + 4);
uint64_t reference_word(const h264_macroblock_t *m) {
  uint64_t w;
  memcpy(&w, m->ref_idx, 8);
  return w;
}

// One refIdx and prediction flag over the macroblock: quadrant 0's spread
// over the others' bytes. Its vectors the kernel checks.
bool uniform_reference(const h264_macroblock_t *m) {
  const uint64_t w = reference_word(m);
  return w == (w & 0x000000FF000000FFull) * 0x01010101ull;
}

// The key of a uniform macroblock's reference, looked up once for both
// edges, and only where a neighbour's refIdx or slice differs.
struct own_reference {
  const h264_macroblock_t *m;
  uintptr_t key = 0;
  bool known = false;
  uintptr_t get() {
    if (!known) {
      key = reference_key(m, 0);
      known = true;
    }
    return key;
  }
};

// The reference part of edge 0 for a macroblock of uniform motion, whose
// internal edges never differ: segments 0-1 and 2-3 lie along the
// neighbour's quadrants 1 and 3 (left) or 2 and 3 (top).
template <bool Vertical>
uint32_t uniform_reference_bits(const h264_macroblock_t *m, const h264_macroblock_t *before, own_reference &own) {
  if (!before || intra(before)) return 0;
  constexpr int near = Vertical ? 1 : 2;
  // Mostly one slice and the same refIdx and flag, all m's quadrants
  // having quadrant 0's: the bytes of the two quadrants at once.
  constexpr uint64_t lanes = ((0xFFull << (8 * near)) | (0xFFull << 24)) * 0x100000001ull;
  const uint64_t before_word = reference_word(before);
  if (m->slice == before->slice && !((reference_word(m) ^ before_word) & lanes)) return 0;
  // Else by the pictures the references name; the neighbour's two
  // quadrants mostly share theirs.
  constexpr uint64_t pair = (0xFFull << (8 * near)) * 0x100000001ull;
  const uintptr_t key = own.get(), near_key = reference_key(before, near);
  const bool shared = !(((before_word >> (8 * (3 - near))) ^ before_word) & pair);
  const uintptr_t corner_key = shared ? near_key : reference_key(before, 3);
  // Without branches: the segments differ unpredictably.
  return (key == near_key ? 0u : 3u) | (key == corner_key ? 0u : 12u);
}

// The vector part of both for m of one reference, with bit 16 where its
// vectors differ after all; the kernel compares a missing or intra
// neighbour's stand-in, m itself, to no difference.
uint32_t uniform_vector_bits(const h264_macroblock_t *m, const h264_macroblock_t *left, const h264_macroblock_t *top) {
  const h264_macroblock_t *l = left && !intra(left) ? left : m, *t = top && !intra(top) ? top : m;
  return h264_filter_kernels_get()->uniform_motion_edges(m->mv_x, m->mv_y, l->mv_x, l->mv_y, t->mv_x, t->mv_y);
}

// Coefficient facts of a macroblock edge from a neighbour the residual
// reader did not include.
uint32_t neighbour_coefficients(const h264_macroblock_t *n, bool vertical) {
  if (!n || n->mb_type == H264_MB_P_SKIP) return 0;
  static const uint8_t right_column[4] = {5, 7, 13, 15}, bottom_row[4] = {10, 11, 14, 15};
  uint32_t bits = 0;
  for (int s = 0; s < 4; s++)
    if (n->total_coeff[vertical ? right_column[s] : bottom_row[s]] > 0) bits |= 1u << s;
  return bits;
}

bool skip_neighbour_quiet(const h264_macroblock_t *m, const h264_macroblock_t *n) {
  if (!n) return true;
  if (n->mb_type != H264_MB_P_SKIP) return false;
  const int dx = m->mv_x[0] - n->mv_x[0], dy = m->mv_y[0] - n->mv_y[0];
  return dx > -4 && dx < 4 && dy > -4 && dy < 4 && same_reference(m, 0, n, 0);
}

// Bit 4c + e of a 4x4 bit matrix to bit 4e + c.
uint32_t transpose4x4_bits(uint32_t x) {
  uint32_t t = (x ^ (x >> 3)) & 0x0A0A;
  x ^= t ^ (t << 3);
  t = (x ^ (x >> 6)) & 0x00CC;
  x ^= t ^ (t << 6);
  return x & 0xFFFF;
}

// Bit b of a byte to bit 4b, for every byte.
struct nibble_table {
  uint32_t of[256];
  constexpr nibble_table() : of() {
    for (int i = 0; i < 256; i++)
      for (int b = 0; b < 8; b++)
        if (i >> b & 1) of[i] |= 1u << 4 * b;
  }
};
constexpr nibble_table kNibbles;

// Bits 0-15 of v, each to the low bit of its own nibble: two look-ups,
// where spreading the bits by shifts took four steps of three operations.
uint64_t nibbles(uint32_t v) {
  return kNibbles.of[v & 0xFF] | static_cast<uint64_t>(kNibbles.of[(v >> 8) & 0xFF]) << 32;
}

// bS 2 for coefficients, else 1 for motion, per segment; edge 0 follows
// the macroblock before it (none: not filtered; intra: 4).
uint64_t strength_word(uint32_t coef, uint32_t motion, const h264_macroblock_t *before) {
  uint64_t word = nibbles(coef) << 1 | nibbles(motion & ~coef);
  if (!before) return word & ~0xFFFFull;
  return intra(before) ? (word & ~0xFFFFull) | 0x4444 : word;
}

uint16_t edge_word(uint64_t all, int edge) { return static_cast<uint16_t>(all >> (16 * edge)); }

}  // namespace

namespace {

// The strengths of the macroblock at (row, column), its address mb_addr:
// the walk over rows knows both, which spares the division.
[[gnu::always_inline]] inline void strengths_at(const h264_picture_ctx_t *pic, int32_t mb_addr, int32_t row,
                                                int32_t column, h264_mb_strengths_t *out) {
  *out = {};
  const h264_picture_info_t &info = pic->pic_info;
  const h264_macroblock_t *m = &pic->macroblocks[mb_addr];
  const h264_slice_header_t *slice = m->slice;
  if (!slice || slice->disable_deblocking_filter_idc == 1) return;
  const bool skip_slices = slice->disable_deblocking_filter_idc == 2;
  const h264_macroblock_t *left = nullptr, *top = nullptr;
  bool left_other = false, top_other = false;
  if (column > 0) {
    left_other = mb_addr - 1 < slice->first_mb_in_slice;
    if (!(skip_slices && left_other)) left = m - 1;
  }
  if (row > 0) {
    top_other = mb_addr - info.width_in_mbs < slice->first_mb_in_slice;
    if (!(skip_slices && top_other)) top = m - info.width_in_mbs;
  }
  out->filter_left = left != nullptr;
  out->filter_top = top != nullptr;
  const uint64_t internal = 0x3333333333330000ull;
  if (intra(m)) {
    out->vertical = internal | (left ? 0x4444 : 0);
    out->horizontal = internal | (top ? 0x4444 : 0);
    return;
  }
  if (m->mb_type == H264_MB_P_SKIP && skip_neighbour_quiet(m, left) && skip_neighbour_quiet(m, top))
    return;
  // Coefficients, as 16 bits per direction in edge-major order.
  const uint32_t flags = m->nz_valid ? m->coeff_edge_flags : 0;
  uint32_t coef_v = flags >> 16, coef_h = transpose4x4_bits(flags & 0xFFFF);
  if (!m->nz_valid || left_other) coef_v |= neighbour_coefficients(left, true);
  if (!m->nz_valid || top_other) coef_h |= neighbour_coefficients(top, false);
  uint32_t motion_v, motion_h;
  // One vector and one reference over the whole macroblock (16x16 and
  // P_Skip as decoded, checked rather than assumed from the type).
  const uint32_t vectors = uniform_reference(m) ? uniform_vector_bits(m, left, top) : 1u << 16;
  if (!(vectors >> 16)) {
    own_reference own{m};
    motion_v = (vectors & 0xF) | uniform_reference_bits<true>(m, left, own);
    motion_h = (vectors >> 8) | uniform_reference_bits<false>(m, top, own);
  } else {
    key_ids ids;
    int16_t own_id[4];
    for (int q = 0; q < 4; q++) own_id[q] = ids.id(reference_key(m, q));
    motion_v = motion_bits(m, own_id, left, true, ids);
    motion_h = motion_bits(m, own_id, top, false, ids);
  }
  out->vertical = strength_word(coef_v, motion_v, left);
  out->horizontal = strength_word(coef_h, motion_h, top);
}

}  // namespace

void h264_deblock_strengths(const h264_picture_ctx_t *pic, int32_t mb_addr,
                            h264_mb_strengths_t *out) {
  const int32_t row = row_of(pic->pic_info, mb_addr);
  strengths_at(pic, mb_addr, row, mb_addr - row * pic->pic_info.width_in_mbs, out);
}

namespace {

// Alpha, beta and the clipped index by quantiser plus offset, from any
// stored quantiser (int8_t) plus an offset within the slice header's
// -12..12: the clipping to 0..51 done once for all.
constexpr int kLimitBias = 140;
struct limit_tables {
  uint8_t alpha[2 * kLimitBias], beta[2 * kLimitBias], index[2 * kLimitBias];
  limit_tables() {
    for (int i = 0; i < 2 * kLimitBias; i++) {
      const int v = clip51(i - kLimitBias);
      alpha[i] = alpha_table[v];
      beta[i] = beta_table[v];
      index[i] = static_cast<uint8_t>(v);
    }
  }
};
const limit_tables kLimits;

int clip_offset(int v) { return v < -12 ? -12 : v > 12 ? 12 : v; }

h264_edge_limits limits_of(int qp, int offset_a, int offset_b) {
  const int a = qp + offset_a + kLimitBias;
  return {kLimits.alpha[a], kLimits.beta[qp + offset_b + kLimitBias], kLimits.index[a]};
}

// Field by field: the kernels read them so.
void set_limits(h264_edge_limits *to, const h264_edge_limits &from) {
  to->alpha = from.alpha;
  to->beta = from.beta;
  to->index_a = from.index_a;
}

}  // namespace

namespace {

// The filter of the macroblock at (row, column), without the margins.
void filter_at(h264_picture_ctx_t *pic, int32_t mb_addr, int32_t row, int32_t column) {
  h264_mb_strengths_t bs;
  strengths_at(pic, mb_addr, row, column, &bs);
  // Each word and each limit is read back as it was written: a load wider
  // than the stores that wrote it waits for them to retire.
  const uint64_t vertical_word = bs.vertical, horizontal_word = bs.horizontal;
  if (vertical_word | horizontal_word) {
    const h264_picture_info_t &info = pic->pic_info;
    const h264_macroblock_t *m = &pic->macroblocks[mb_addr];
    const h264_slice_header_t *slice = m->slice;
    const h264_filter_kernels *k = h264_filter_kernels_get();
    image_t *image = pic->image;
    const int offset_a = clip_offset(2 * slice->slice_alpha_c0_offset_div2);
    const int offset_b = clip_offset(2 * slice->slice_beta_offset_div2);
    const h264_macroblock_t *neighbour[2] = {bs.filter_left ? m - 1 : nullptr,
                                             bs.filter_top ? m - info.width_in_mbs : nullptr};
    const uint64_t words[2] = {vertical_word, horizontal_word};
    // Per direction d: luma[d] edge 0 then the internal edges; chroma[d]
    // Cb's two, then Cr's two, as the kernels take them. Straight-line: a
    // loop over planes and directions cost more than the look-ups. A
    // quantiser equal to one already looked up takes its limits: within a
    // slice the planes and the neighbours mostly share it.
    h264_edge_limits luma[2][2], chroma[2][4];
    const int qp_y = m->qp_y, qp_cb = m->qp_cb, qp_cr = m->qp_cr;
    const bool has_chroma = info.chroma_array_type != 0;
    const h264_edge_limits inner_y = limits_of(qp_y, offset_a, offset_b);
    const h264_edge_limits inner_cb = qp_cb == qp_y ? inner_y : limits_of(qp_cb, offset_a, offset_b);
    const h264_edge_limits inner_cr = qp_cr == qp_cb ? inner_cb : limits_of(qp_cr, offset_a, offset_b);
    auto edge_limits = [&](int own, int other, const h264_edge_limits &inner) {
      return other == own ? inner : limits_of((own + other + 1) >> 1, offset_a, offset_b);
    };
#pragma GCC unroll 2
    for (int d = 0; d < 2; d++) {
      set_limits(&luma[d][1], inner_y);
      if (has_chroma) {
        set_limits(&chroma[d][1], inner_cb);
        set_limits(&chroma[d][3], inner_cr);
      }
      if (!(words[d] & 0xFFFF)) continue;
      const h264_macroblock_t *n = neighbour[d];
      set_limits(&luma[d][0], edge_limits(qp_y, n->qp_y, inner_y));
      if (has_chroma) {
        set_limits(&chroma[d][0], edge_limits(qp_cb, n->qp_cb, inner_cb));
        set_limits(&chroma[d][2], edge_limits(qp_cr, n->qp_cr, inner_cr));
      }
    }
    const ptrdiff_t luma_pitch = image->pitch[0], chroma_pitch = image->pitch[1];
    uint8_t *origin[3] = {image->plane[0] + static_cast<ptrdiff_t>(row) * 16 * luma_pitch + column * 16, nullptr,
                          nullptr};
    if (has_chroma) {
      origin[1] = image->plane[1] + static_cast<ptrdiff_t>(row) * 8 * chroma_pitch + column * 8;
      origin[2] = image->plane[2] + static_cast<ptrdiff_t>(row) * 8 * image->pitch[2] + column * 8;
    }
    if (vertical_word) k->luma_vertical_edges(origin[0], static_cast<int>(luma_pitch), vertical_word, luma[0]);
    if (horizontal_word) k->luma_horizontal_edges(origin[0], static_cast<int>(luma_pitch), horizontal_word, luma[1]);
    if (has_chroma) {
      const int pitch = static_cast<int>(chroma_pitch);
      for (int d = 0; d < 2; d++) {
        const bool vertical = d == 0;
        // Chroma has edges 0 and 2 only.
        if (!(words[d] & 0x0000FFFF0000FFFFull)) continue;
        if ((words[d] & 0xFFFF) && image->pitch[2] == pitch) {
          (vertical ? k->chroma_vertical_edges : k->chroma_horizontal_edges)(origin[1], origin[2], pitch, words[d],
                                                                             chroma[d]);
          continue;
        }
        // Edge by edge: the samples before the macroblock stay untouched
        // where edge 0 is not filtered.
        for (int plane = 1; plane < 3; plane++)
          for (int e = 0; e < 4; e += 2) {
            const uint16_t word = edge_word(words[d], e);
            if (!word) continue;
            const h264_edge_limits &l = chroma[d][2 * (plane - 1) + (e ? 1 : 0)];
            const int plane_pitch = image->pitch[plane];
            uint8_t *q0 = origin[plane] + (vertical ? 2 * e : static_cast<ptrdiff_t>(2 * e) * plane_pitch);
            if (word == 0x4444)
              (vertical ? k->chroma_vertical_intra : k->chroma_horizontal_intra)(q0, plane_pitch, l.alpha, l.beta);
            else
              (vertical ? k->chroma_vertical : k->chroma_horizontal)(q0, plane_pitch, word, l.alpha, l.beta,
                                                                     l.index_a);
          }
      }
    }
  }
}

}  // namespace

void h264_deblock_macroblock(h264_picture_ctx_t *pic, int32_t mb_addr, int eager_luma) {
  const int32_t row = row_of(pic->pic_info, mb_addr);
  filter_at(pic, mb_addr, row, mb_addr - row * pic->pic_info.width_in_mbs);
  h264_duplicate_image_data_at_edges(pic, mb_addr, eager_luma);
}

namespace {

// Whether skipped macroblock m and its skipped neighbour n share the slice,
// the reference and a vector within 3 quarter samples: their edge is not
// filtered, whatever the slice's filter settings.
[[gnu::always_inline]] inline bool quiet_skip_pair(const h264_macroblock_t *m, const h264_macroblock_t *n) {
  if (n->mb_type != H264_MB_P_SKIP || n->slice != m->slice || reference_word(n) != reference_word(m)) return false;
  const int dx = m->mv_x[0] - n->mv_x[0], dy = m->mv_y[0] - n->mv_y[0];
  return static_cast<unsigned>(dx + 3) <= 6u && static_cast<unsigned>(dy + 3) <= 6u;
}

// Two lines cover any 64 bytes: those from `p` on, in `rows` rows.
// Inlined and unrolled (rows is 8 or 16): the loop cost more than its fetches.
[[gnu::always_inline]] inline void prefetch_64(const uint8_t *p, int pitch, int rows) {
#pragma GCC unroll 16
  for (int r = 0; r < rows; r++, p += pitch) {
    __builtin_prefetch(p, 1);
    __builtin_prefetch(p + 63, 1);
  }
}

}  // namespace

namespace {

// Macroblock rows [first_row, end_row), the end clipped to the picture;
// with `prefetch` the samples and records ahead are asked for.
void deblock_rows(h264_picture_ctx_t *pic, int32_t first_row, int32_t end_row, int eager_luma, bool prefetch) {
  const image_t *image = pic->image;
  const h264_picture_info_t &info = pic->pic_info;
  const int32_t width = info.width_in_mbs;
  if (width <= 0 || first_row < 0) return;
  const int64_t end = static_cast<int64_t>(end_row) * width;
  const int32_t size = end < info.size_in_mbs ? static_cast<int32_t>(end) : info.size_in_mbs;
  // Row and column of the macroblock `ahead` after (row, column).
  auto at_ahead = [width](int32_t row, int32_t column, int32_t ahead, int32_t *ahead_row) {
    column += ahead;
    while (column >= width) {
      column -= width;
      row++;
    }
    *ahead_row = row;
    return column;
  };
  // The margins of a row wait for its last macroblock: filtering the row
  // after its first never reaches the first's columns above it, and the
  // calls per macroblock cost more than the filters of a quiet one.
  int32_t row = first_row, column = 0;
  for (int32_t a = first_row * width; a < size; a++) {
    // The picture has left the cache since its reconstruction: ask for the
    // samples ahead, so the filters do not wait on them, a cache line's
    // width at a time (4 macroblocks of luma, 8 of chroma). A hint needs no
    // look at whether that macroblock is filtered.
    if (prefetch) {
      // The macroblocks 4 and 8 ahead, where the luma and the chroma
      // samples are asked for.
      int32_t luma_row, chroma_row;
      const int32_t luma_column = at_ahead(row, column, 4, &luma_row);
      const int32_t chroma_column = at_ahead(row, column, 8, &chroma_row);
      if (luma_column % 4 == 0 && a + 4 < size)
        prefetch_64(image->plane[0] + static_cast<ptrdiff_t>(16 * luma_row) * image->pitch[0] + 16 * luma_column,
                    image->pitch[0], 16);
      if (chroma_column % 8 == 0 && a + 8 < size) {
        const ptrdiff_t c = static_cast<ptrdiff_t>(8 * chroma_row) * image->pitch[1] + 8 * chroma_column;
        prefetch_64(image->plane[1] + c, image->pitch[1], 8);
        prefetch_64(image->plane[2] + c, image->pitch[2], 8);
      }
      // So are the records the strengths read: the first line, the
      // coefficient counts and the motion.
      if (a + 2 < size) {
        const char *record = reinterpret_cast<const char *>(&pic->macroblocks[a + 2]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 2 * 64);
        __builtin_prefetch(record + 3 * 64);
      }
    }
    // A slice without the filter (or no slice) is found on the record's
    // first line: the neighbours' lines, the row above long out of the
    // cache, are then never asked for. Most skipped macroblocks lie among
    // skipped ones they move with: no edge to filter, found before the call.
    const h264_macroblock_t *m = &pic->macroblocks[a];
    const h264_slice_header_t *slice = m->slice;
    if (slice && slice->disable_deblocking_filter_idc != 1) {
      const bool quiet = m->mb_type == H264_MB_P_SKIP && (column == 0 || quiet_skip_pair(m, m - 1)) &&
                         (row == 0 || quiet_skip_pair(m, m - width));
      if (!quiet) filter_at(pic, a, row, column);
    }
    if (column == width - 1 || a == size - 1) {
      const int32_t first = a - column;
      h264_duplicate_image_data_at_edges(pic, first, eager_luma);
      if (a != first) h264_duplicate_image_data_at_edges(pic, a, eager_luma);
    }
    if (++column == width) {
      column = 0;
      row++;
    }
  }
}

}  // namespace

void h264_deblocking_filter(h264_picture_ctx_t *pic, int eager_luma) {
  deblock_rows(pic, 0, INT32_MAX, eager_luma, true);
}

void h264_deblock_rows_from(h264_picture_ctx_t *pic, int32_t first_row, int eager_luma) {
  // Behind the reconstruction, the rows left are few and still in the cache.
  const int64_t width = pic->pic_info.width_in_mbs;
  const int64_t left = pic->pic_info.size_in_mbs - first_row * width;
  deblock_rows(pic, first_row, INT32_MAX, eager_luma, left > (H264_DEBLOCK_ROWS_AT_ONCE + 1) * width);
}

void h264_deblock_rows_behind_now(h264_picture_ctx_t *pic, int32_t decoded, int eager_luma) {
  const int32_t width = pic->pic_info.width_in_mbs;
  if (width <= 0 || decoded < pic->deblock_behind_at) return;
  // Row r is final once row r + 1 is reconstructed: filtering it changes
  // rows r - 1 and r only, and row r + 1 predicted from its unfiltered
  // samples.
  const int32_t rows = decoded / width - 1;
  if (rows > pic->deblocked_rows) deblock_rows(pic, pic->deblocked_rows, rows, eager_luma, false);
  if (rows > pic->deblocked_rows) pic->deblocked_rows = rows;
  pic->deblock_behind_at = (pic->deblocked_rows + 1 + H264_DEBLOCK_ROWS_AT_ONCE) * width;
}

void h264_deblock_out_of_order(h264_picture_ctx_t *pic, int32_t first_mb) {
  pic->deblock_behind_at = INT32_MAX;
  // A slice over filtered rows (a damaged stream) has them filtered again.
  const int32_t width = pic->pic_info.width_in_mbs;
  if (width > 0 && first_mb >= 0 && first_mb / width < pic->deblocked_rows) pic->deblocked_rows = first_mb / width;
}

namespace {

int margin_of(int plane) { return plane ? H264_CHROMA_MARGIN : H264_LUMA_MARGIN; }

// Left or right margins of one macroblock row of each plane asked for.
void side_margins(image_t *image, int32_t mb_row, bool right, int first_plane) {
  for (int p = first_plane; p < 3; p++) {
    const int rows = p ? 8 : 16, m = margin_of(p), w = p ? image->width / 2 : image->width;
    for (int r = mb_row * rows; r < (mb_row + 1) * rows; r++) {
      uint8_t *line = image->plane[p] + static_cast<ptrdiff_t>(r) * image->pitch[p];
      if (right)
        memset(line + w, line[w - 1], static_cast<size_t>(m));
      else
        memset(line - m, line[0], static_cast<size_t>(m));
    }
  }
}

// Sample row 0 (top) or the last (bottom) with its side margins, copied
// into the margin rows beyond it.
void end_margins(image_t *image, bool bottom, int first_plane) {
  for (int p = first_plane; p < 3; p++) {
    const int m = margin_of(p), w = p ? image->width / 2 : image->width;
    const int h = p ? image->height / 2 : image->height;
    const ptrdiff_t pitch = image->pitch[p];
    uint8_t *source = image->plane[p] + (bottom ? (h - 1) * pitch : 0) - m;
    for (int k = 1; k <= m; k++) memcpy(source + (bottom ? k : -k) * pitch, source, static_cast<size_t>(w + 2 * m));
  }
}

}  // namespace

void h264_duplicate_image_data_at_edges(h264_picture_ctx_t *pic, int32_t mb_addr, int eager_luma) {
  const h264_picture_info_t &info = pic->pic_info;
  image_t *image = pic->image;
  const int first_plane = eager_luma ? 0 : 1;
  const int32_t row = row_of(info, mb_addr), column = mb_addr - row * info.width_in_mbs;
  const bool last_column = column == info.width_in_mbs - 1;
  if (row >= 1 && column == 0) side_margins(image, row - 1, false, first_plane);
  if (row >= 1 && last_column) {
    side_margins(image, row - 1, true, first_plane);
    if (row - 1 == 0) end_margins(image, false, first_plane);
  }
  if (mb_addr == info.size_in_mbs - 1) {
    side_margins(image, row, false, first_plane);
    side_margins(image, row, true, first_plane);
    if (row == 0) end_margins(image, false, first_plane);
    end_margins(image, true, first_plane);
  }
}
