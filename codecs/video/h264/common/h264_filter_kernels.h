#pragma once
// Processor kernels of motion compensation and of the deblocking filter.
// The portable variant defines every result; the vector variants give the
// same bytes and fall back to it for shapes they do not cover.

#include <cstdint>

enum H264_FILTER_KERNEL_VARIANT : int {
  H264_FILTER_KERNELS_PORTABLE = 0,
  H264_FILTER_KERNELS_SSE2 = 1,
  H264_FILTER_KERNELS_SSSE3 = 2,
  H264_FILTER_KERNELS_AVX2 = 3,
  H264_FILTER_KERNELS_COUNT = 4,
};

// Thresholds of the edges of one macroblock side: alpha, beta and indexA.
struct h264_edge_limits {
  int alpha, beta, index_a;
};

struct h264_filter_kernels {
  void (*luma_interpolate)(int x, int y, int x_frac, int y_frac, int width, int height,
                           const uint8_t *ref, int ref_pitch, uint8_t *dst, int dst_pitch);
  void (*chroma_interpolate)(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch,
                             int weight_a, int weight_b, int weight_c, int weight_d, int width,
                             int height);
  void (*copy_rectangle)(const uint8_t *src, int src_pitch, uint8_t *dst, int dst_pitch,
                         int width, int height);
  // Edges with bS below 4: `q0` is the first q0 sample of the edge, `bs`
  // holds 4 bits per 4-sample segment (segment 0 in the low bits).
  void (*luma_vertical)(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a);
  void (*luma_horizontal)(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a);
  void (*chroma_vertical)(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a);
  void (*chroma_horizontal)(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a);
  // Macroblock edges next to an intra macroblock: bS 4 on every line.
  void (*luma_vertical_intra)(uint8_t *q0, int pitch, int alpha, int beta);
  void (*luma_horizontal_intra)(uint8_t *q0, int pitch, int alpha, int beta);
  void (*chroma_vertical_intra)(uint8_t *q0, int pitch, int alpha, int beta);
  void (*chroma_horizontal_intra)(uint8_t *q0, int pitch, int alpha, int beta);
  // Motion part of the boundary strengths of four edges: bit 4e + s is set
  // when 4x4 block s of edge e and the block before it (prev) use
  // different references or vectors 4 or more quarter samples apart.
  // Blocks are in edge-major order, 16 each.
  uint32_t (*motion_edges)(const int16_t *cur_x, const int16_t *cur_y, const int16_t *prev_x,
                           const int16_t *prev_y, const int16_t *cur_ref, const int16_t *prev_ref);
  // The vector part of both macroblock edges of a macroblock whose blocks
  // share one vector: bit 16 is set when its 16 blocks (own_x, own_y) do
  // not all have block 0's, and then the others mean nothing; else bit s
  // (left edge) or 8 + s (top edge) is set when segment s of the left
  // neighbour's right column or the top neighbour's bottom row has a
  // vector 4 or more quarter samples away. Every x and y holds 16 blocks
  // in raster order.
  uint32_t (*uniform_motion_edges)(const int16_t *own_x, const int16_t *own_y, const int16_t *left_x,
                                   const int16_t *left_y, const int16_t *top_x, const int16_t *top_y);
  // The four luma edges of one direction of a macroblock in order:
  // `origin` is its top-left sample, `bs` 16 bits per edge (edge 0 lowest,
  // 0x4444 when it is next to an intra macroblock); edge 0 uses limits[0],
  // the internal edges limits[1].
  void (*luma_vertical_edges)(uint8_t *origin, int pitch, uint64_t bs, const h264_edge_limits *limits);
  void (*luma_horizontal_edges)(uint8_t *origin, int pitch, uint64_t bs, const h264_edge_limits *limits);
  // Both chroma planes' edges of one direction (edges 0 and 2 of 8x8
  // blocks, bits as for luma), only where edge 0 is filtered: `limits`
  // holds Cb's two, then Cr's two.
  void (*chroma_vertical_edges)(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs, const h264_edge_limits *limits);
  void (*chroma_horizontal_edges)(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs, const h264_edge_limits *limits);
};

// The kernels in use; every pointer starts at a routine that picks the
// best variant the processor has on first use.
const h264_filter_kernels *h264_filter_kernels_get();
// One variant's table, or null when the processor lacks it (tests).
const h264_filter_kernels *h264_filter_kernels_variant(int variant);
const char *h264_filter_kernels_variant_name(int variant);
// Benchmark hook: makes a variant the one in use; false when the processor
// lacks it.
bool h264_filter_kernels_force(int variant);

// Each variant fills what it speeds up, on top of the variant below it.
void h264_filter_kernels_fill_portable(h264_filter_kernels *k);
void h264_interpolate_fill_sse2(h264_filter_kernels *k);
void h264_deblock_fill_sse2(h264_filter_kernels *k);
void h264_interpolate_fill_ssse3(h264_filter_kernels *k);
void h264_deblock_fill_avx2(h264_filter_kernels *k);
const h264_filter_kernels &h264_filter_kernels_portable();
