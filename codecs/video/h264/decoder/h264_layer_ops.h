#pragma once
// The decoder's calls into the scalable-layer decoder, which sits above it
// (it builds on the decoder's parsing and reconstruction) and installs
// itself at start-up. Without it, scalable NAL units are skipped.

#include <cstdint>

#include "codecs/video/h264/decoder/h264_decoder.h"

struct h264_layer_ops_t {
  void (*free_memory)(h264_decode_context_t *ctx);
  void (*sps_changed)(h264_decode_context_t *ctx, int sps_id);
  error_code (*read_prefix_nal_unit)(h264_bits_t *reader, h264_decode_context_t *ctx);
  error_code (*read_subset_seq_parameter_set)(h264_bits_t *reader, h264_decode_context_t *ctx,
                                              int *new_picture);
  error_code (*read_slice)(h264_bits_t *reader, h264_decode_context_t *ctx, int *new_picture,
                           int64_t timestamp);
  error_code (*read_macroblock_layer)(h264_bits_t *reader, h264_decode_context_t *ctx);
  void (*keep_levels)(h264_decode_context_t *ctx, const h264_macroblock_t *mb, int32_t mb_addr);
  void (*reset_skipped_macroblocks)(h264_decode_context_t *ctx, int32_t first, int32_t count);
  bool (*is_layer_picture)(const h264_decode_context_t *ctx, const h264_picture_ctx_t *pic);
  bool (*end_of_picture)(h264_decode_context_t *ctx);
  void (*base_picture_ended)(h264_decode_context_t *ctx);
};

// Null until the layer decoder installs its table; set once, before main.
const h264_layer_ops_t *h264_layer_ops();
void h264_install_layer_ops(const h264_layer_ops_t *ops);
