#pragma once
// Reconstruction of parsed macroblocks into the picture, skipped and
// concealed macroblocks, and the start and completion of each picture.

#include "codecs/video/h264/decoder/h264_decoder.h"

// Bytes one padded picture of w x h (multiples of 16) takes when carved
// for the H.264 codecs, with room for a plane moved off a page edge.
size_t h264_padded_picture_bytes(int w, int h);

// Picture start and completion.
void h264_setup_context_picture(h264_decode_context_t *ctx, h264_picture_ctx_t *picture);
// Gives `image` the picture's geometry and timestamp and hands it to the picture.
void h264_describe_picture_image(const h264_decode_context_t *ctx, h264_picture_ctx_t *picture,
                                 image_t *image);
// Output pictures in huge pages, each carved when the pool first runs out:
// false when the pages or room for `count` pictures of w x h cannot be had.
bool h264_output_pool_carve(h264_output_pool_t *p, int w, int h, int count);
void h264_output_pool_free(h264_output_pool_t *p);
void h264_end_of_frame_init(h264_decode_context_t *ctx);
// Marks the ended picture's references when it is one itself.
void h264_mark_picture_references(h264_ref_pics_t *refs, h264_picture_ctx_t *pic);
void h264_end_of_frame_complete(h264_decode_context_t *ctx, h264_picture_ctx_t *picture);
void h264_clean_frame_after_processing(h264_decode_context_t *ctx, h264_picture_ctx_t *picture);

// Skipped and missing macroblocks.
void h264_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count);
void h264_error_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t last);

// Macroblock reconstruction.
void h264_decode_macroblock(h264_decode_context_t *ctx, int32_t mb_addr);
void h264_decode_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count);
void h264_decode_skip_macroblocks_now(h264_picture_ctx_t *pic, int32_t first, int32_t count);
void h264_decode_macroblock_now(h264_picture_ctx_t *pic, int32_t mb_addr);
void h264_decode_intra_macroblock(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr);
void h264_decode_inter_macroblock(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr);
void h264_decode_intra_chroma(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr);
void h264_transform_decode_inter_luma(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                      int32_t mb_addr, const uint8_t *pred);
void h264_transform_decode_chroma_internal(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                           int32_t mb_addr, const uint8_t *pred);
// Cuts a run of macroblocks at row ends: one call per row piece, none for
// rows at or beyond the picture's height.
void h264_split_skip_run(const h264_picture_info_t &info, int32_t first, int32_t count,
                         void (*row)(void *argument, int32_t first, int32_t count), void *argument);

// The coefficient storage of one parsed macroblock.
void h264_alloc_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb);
void h264_free_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb);
