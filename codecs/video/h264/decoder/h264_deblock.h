#pragma once
// The in-loop deblocking filter of frame macroblocks and the replication of
// finished picture edges into the margins.

#include <cstdint>

struct h264_picture_ctx_t;

// Alpha', beta' and tC0' by indexA or indexB.
extern const uint8_t alpha_table[52];
extern const uint8_t beta_table[52];
extern const uint8_t t_prime_c0_bs1[52];
extern const uint8_t t_prime_c0_bs2[52];
extern const uint8_t t_prime_c0_bs3[52];

// Every macroblock of the picture in raster order.
void h264_deblocking_filter(h264_picture_ctx_t *pic, int eager_luma);
// Those of macroblock row first_row and below.
void h264_deblock_rows_from(h264_picture_ctx_t *pic, int32_t first_row, int eager_luma);
// Rows the one-thread decoder filters at a time behind its reconstruction:
// the filter's code then comes into the instruction cache a third as
// often, while the rows' samples are still in the second-level cache.
constexpr int H264_DEBLOCK_ROWS_AT_ONCE = 3;
// The one-thread decoder's filter behind its reconstruction, while the
// samples are still in the cache: with `decoded` macroblocks reconstructed
// in order from the picture's first, every row but the last complete one
// is final and filtered, H264_DEBLOCK_ROWS_AT_ONCE or more at a time (the
// picture's deblocked_rows advances). Cheap to ask: it returns at once
// before the picture's deblock_behind_at.
void h264_deblock_rows_behind_now(h264_picture_ctx_t *pic, int32_t decoded, int eager_luma);
// A slice that does not start where the last one ended may fill or
// overwrite rows: the rest is filtered at the picture's end, from the
// slice's first row on when it goes back over filtered ones.
void h264_deblock_out_of_order(h264_picture_ctx_t *pic, int32_t first_mb);
// Filters the macroblock's left, top and internal edges, then replicates
// the picture edges it finished. With eager_luma the luma margins are
// filled too (the encoder); the decoder fills them on demand.
void h264_deblock_macroblock(h264_picture_ctx_t *pic, int32_t mb_addr, int eager_luma);
void h264_duplicate_image_data_at_edges(h264_picture_ctx_t *pic, int32_t mb_addr, int eager_luma);

// Boundary strengths of a macroblock: 16 bits per edge (edge 0, the
// macroblock edge, lowest), 4 bits per 4-sample segment. `filter_left` and
// `filter_top` say whether the macroblock edges are filtered at all.
struct h264_mb_strengths_t {
  uint64_t vertical;
  uint64_t horizontal;
  bool filter_left;
  bool filter_top;
};
void h264_deblock_strengths(const h264_picture_ctx_t *pic, int32_t mb_addr,
                            h264_mb_strengths_t *out);

// Edge routines: `q0` is the first q0 sample of the edge; `bs` 4 bits per
// 4-sample segment, all below 4. Chroma line k uses segment k/2.
void h264_filter_luma_vertical(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                               int index_a);
void h264_filter_luma_horizontal(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                                 int index_a);
void h264_filter_chroma_vertical(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                                 int index_a);
void h264_filter_chroma_horizontal(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                                   int index_a);
// One luma line; p1 = p0[p_step], q1 = q0[q_step] and so on.
void h264_filter_block_edge_luma(uint8_t *p0, uint8_t *q0, int p_step, int q_step, int bs,
                                 int alpha, int beta, int index_a);
void h264_filter_intra_mb_edge(uint8_t *p0, uint8_t *q0, int p_step, int q_step, int alpha,
                               int beta);

// The portable edge routines behind the kernels.
void h264_filter_luma_vertical_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta,
                                        int index_a);
void h264_filter_luma_horizontal_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha,
                                          int beta, int index_a);
void h264_filter_chroma_vertical_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha,
                                          int beta, int index_a);
void h264_filter_chroma_horizontal_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha,
                                            int beta, int index_a);
void h264_filter_luma_vertical_intra_portable(uint8_t *q0, int pitch, int alpha, int beta);
void h264_filter_luma_horizontal_intra_portable(uint8_t *q0, int pitch, int alpha, int beta);
void h264_filter_chroma_vertical_intra_portable(uint8_t *q0, int pitch, int alpha, int beta);
void h264_filter_chroma_horizontal_intra_portable(uint8_t *q0, int pitch, int alpha, int beta);
struct h264_edge_limits;
void h264_filter_luma_vertical_edges_portable(uint8_t *origin, int pitch, uint64_t bs,
                                              const h264_edge_limits *limits);
void h264_filter_luma_horizontal_edges_portable(uint8_t *origin, int pitch, uint64_t bs,
                                                const h264_edge_limits *limits);
void h264_filter_chroma_vertical_edges_portable(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs,
                                                const h264_edge_limits *limits);
void h264_filter_chroma_horizontal_edges_portable(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs,
                                                  const h264_edge_limits *limits);
uint32_t h264_motion_edges_portable(const int16_t *cur_x, const int16_t *cur_y,
                                    const int16_t *prev_x, const int16_t *prev_y,
                                    const int16_t *cur_ref, const int16_t *prev_ref);
uint32_t h264_uniform_motion_edges_portable(const int16_t *own_x, const int16_t *own_y, const int16_t *left_x,
                                            const int16_t *left_y, const int16_t *top_x, const int16_t *top_y);
// The vector filters' p0/q0 step on 16 byte lanes (each array 16 long):
// p0 + delta and q0 - delta clipped to 0..255, delta clip3(-tc, tc,
// (4 (q0 - p0) + p1 - q1 + 4) >> 3), tc at most 127. Exposed for its test.
void h264_deblock_delta_step_sse2(const uint8_t *p1, uint8_t *p0, uint8_t *q0, const uint8_t *q1, const uint8_t *tc);
// tC0 by indexA and bS 0..3 (0 for bS 0).
extern const uint8_t h264_deblock_tc0_table[52][4];
inline int h264_deblock_tc0(int bs, int index_a) { return h264_deblock_tc0_table[index_a][bs]; }
