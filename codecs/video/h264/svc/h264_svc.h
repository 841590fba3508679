#pragma once
// Scalable (two-layer) streams: the layer records, the scalable memory they
// live in, and the readers of the scalable syntax.

#include <cstdint>

#include "codecs/video/h264/decoder/h264_decoder.h"

struct h264_svc_residual_t;

// Per macroblock of a layer.
struct h264_svc_macroblock_t {
  uint8_t residual_prediction_flag;
  uint8_t base_mode_flag;
  uint8_t motion_prediction_used;  // any motion_prediction_flag is 1
  uint8_t motion_prediction_flag_l0[4];
  uint8_t motion_prediction_flag_l1[4];
  uint8_t cbp_luma;
  uint8_t cbp_chroma;
  uint8_t transform_category;  // 1 4x4, 2 8x8, 3 Intra_16x16, 4 PCM
  int32_t slice_idc;           // (first_mb_in_slice << 7) + DQId
  int32_t num_mvs;
  // Of a reference layer's macroblock, noted when its picture ends: whether
  // it is intra, and which slice it lies in.
  uint8_t intra;
  int32_t slice_index;
  // Its type and Intra_4x4 modes, which level prediction can inherit.
  int32_t mb_type;
  uint8_t intra4x4_pred_mode[16];
  // List-0 motion per 8x8 quadrant (-1: none) and per 4x4 block.
  int8_t ref_idx[4];
  int16_t mv[16][2];
};
typedef h264_svc_macroblock_t h264_svc_mb_info_t;

// The parsing state of one layer while another layer's units are read.
struct h264_svc_parse_state_t {
  h264_picture_ctx_t *cur_pic;
  h264_picture_info_t pic_info;
  h264_pps_t *active_pps;
  h264_sps_t *active_sps;
  h264_ref_numbering_t ref_numbering;
  bool idr_received;
  int32_t slice_count;
  int32_t first_mb_in_slice;
  int32_t slice_type;
  int32_t frame_num;
  int32_t prev_frame_num;
  bool frame_num_reset;
  int32_t prev_idr_pic_id;
  int32_t prev_pps_id;
  int32_t curr_mb_addr;
  int32_t last_decoded_mb;
  int32_t gap_from_frame_num;
  int32_t gap_to_frame_num;
  int32_t qp_y;
};

struct h264_svc_layer_t {
  int32_t dq_id;
  int32_t store_ref_base_pic_flag;
  h264_picture_info_t geometry;
  image_t *current;
  image_t *kept;
  int64_t kept_frame_counter;
  // unit_serial when the kept picture ended, and whether workers were still
  // reconstructing it then (it cannot be read from the parser).
  uint64_t kept_serial;
  bool kept_threaded;
  // The picture context of a kept picture the workers still reconstruct:
  // its macroblocks are noted once they are done.
  const h264_picture_ctx_t *kept_from;
  // unit_serial of the layer's last unit, and when its current and previous
  // pictures began.
  uint64_t last_unit_serial;
  uint64_t picture_serial;
  uint64_t prev_picture_serial;
  // The layer's slices and macroblock records.
  h264_picture_ctx_t picture;
  // Slice headers of `picture`, from the first, that are zero or written:
  // the others hold what the pages held until h264_svc_clear_slices reaches them.
  int32_t slices_clear;
  // Each layer predicts only from its own previous picture.
  h264_ref_pics_t refs;
  // As many entries as the single-layer references: marking commands can
  // hold more pictures than the window, and an empty free list would wait.
  alignas(8) uint8_t ref_memory[H264_MAX_REF_ENTRIES * sizeof(h264_ref_pic_t)];
  h264_svc_parse_state_t saved;
  // Pictures of a layer decoded as it is read, carved at its first picture.
  h264_output_pool_t pool;
};

// A layer predicts from one picture of its own.
constexpr int H264_SVC_LAYER_REFS = 1;

// Scalable memory: the layer records and per-macroblock records in two huge
// pages. ERROR_OUT_OF_MEMORY (logged at most once a second) when the pages
// cannot be had; the decoder then stays single-layer.
error_code h264_svc_init_memory(h264_decode_context_t *ctx);
void h264_svc_free_memory(h264_decode_context_t *ctx);
// The bytes after the layer records, free for per-macroblock coefficient records.
uint8_t *h264_svc_pool_memory(h264_decode_context_t *ctx, size_t *size);

// Zeroes the layer's slice headers up to and including `index` that are
// neither zero nor written yet, so that each reads as zero when first written.
void h264_svc_clear_slices(h264_svc_layer_t *layer, int32_t index);

int h264_svc_layer_index_from_dq_id(const h264_decode_context_t *ctx, int32_t dq_id);
h264_svc_layer_t *h264_svc_layer_from_dq_id(h264_decode_context_t *ctx, int32_t dq_id);
h264_macroblock_t *h264_svc_get_mb_from_cur_layer(h264_decode_context_t *ctx, int32_t mb_addr);
// Opens the layer of the current DQId when it is new and makes it current;
// ERROR_SYNTAX for a third layer or an unknown lower DQId.
error_code h264_svc_select_layer(h264_decode_context_t *ctx);
// Puts the decode context's parsing state into the layer of the given slot.
void h264_svc_switch_parse_state(h264_decode_context_t *ctx, int index);
// After an ordinary SPS: the geometry of each layer comes from the set that
// layer uses, not from the set the reader just wrote.
void h264_svc_sps_changed(h264_decode_context_t *ctx, int sps_id);

// Syntax readers.
error_code h264_read_nal_unit_header_svc_extension(h264_bits_t *r, h264_decode_context_t *ctx);
error_code h264_read_prefix_nal_unit_rbsp(h264_bits_t *r, h264_decode_context_t *ctx);
error_code h264_read_seq_parameter_set_svc_extension(h264_bits_t *r, h264_decode_context_t *ctx,
                                                     int chroma_array_type);
error_code h264_read_svc_vui_parameters_extension(h264_bits_t *r, h264_decode_context_t *ctx);
error_code h264_read_dec_ref_base_pic_marking(h264_bits_t *r, h264_decode_context_t *ctx);
error_code h264_read_slice_layer_in_scalable_extension_rbsp(h264_bits_t *r,
                                                            h264_decode_context_t *ctx,
                                                            uint16_t rtp_sequence,
                                                            int64_t timestamp, int *new_picture);
error_code h264_read_slice_header_in_scalable_extension(h264_bits_t *r, h264_decode_context_t *ctx,
                                                        int *slice_skip_flag, int64_t timestamp,
                                                        int *new_picture);
error_code h264_read_macroblock_layer_svc(h264_bits_t *r, h264_decode_context_t *ctx);
error_code h264_read_mb_pred_svc(h264_bits_t *r, h264_decode_context_t *ctx, int mb_type);
error_code h264_read_sub_mb_pred_svc(h264_bits_t *r, h264_decode_context_t *ctx, int mb_type);
// Skipped macroblocks of an enhancement layer use no inter-layer prediction.
void h264_svc_reset_skipped_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count);

// Layers without inter-layer prediction are decoded as they are read, like
// single-layer pictures but into the layer's own pictures and references.
// Gives the current enhancement layer picture its image at its first slice;
// ERROR_NOT_SUPPORTED for an inter-layer slice in such a picture.
error_code h264_svc_setup_layer_picture(h264_decode_context_t *ctx);
// At the first scalable unit: the upper layer's pictures for the largest
// size a subset SPS gives, so that decoding allocates nothing later unless
// the size changes.
void h264_svc_prepare_layer_pool(h264_decode_context_t *ctx);
// The margins of the first `count` macroblocks of an undeblocked picture,
// as filling them macroblock by macroblock in address order does.
void h264_svc_fill_margins(h264_picture_ctx_t *pic, int32_t count);
// Whether the picture is one of the layers' own rather than a decoder
// picture context.
bool h264_svc_is_layer_picture(const h264_decode_context_t *ctx, const h264_picture_ctx_t *pic);
// Numbers the layer's references for the slice being read.
void h264_svc_number_layer_refs(h264_decode_context_t *ctx, h264_svc_layer_t *layer);
// The end of the picture being read in scalable mode: true when it was a
// layer picture and is finished (shown when it is an enhancement layer's),
// false when the single-layer completion is to run.
bool h264_svc_end_of_picture(h264_decode_context_t *ctx);
// A base layer picture that single-layer completion has made whole (every
// macroblock no slice delivered concealed): kept for the layer above, which
// reads its macroblock types, and hidden.
void h264_svc_base_picture_ended(h264_decode_context_t *ctx);

// Inter-layer prediction of the macroblock just parsed in a layer that
// predicts from another, decoded as it is read. Intra-base macroblocks are
// predicted from the reference layer's picture (copied, or resampled when
// the resolution changes) and get this layer's residual.
// ERROR_NOT_SUPPORTED, with a log line, for what is not built: motion over
// intra reference blocks, level prediction across a resolution change, and
// reference samples that no intra neighbour can stand in for.
error_code h264_svc_decode_inter_layer_macroblock(h264_decode_context_t *ctx, int32_t mb_addr);
// The inter-layer predictors of a macroblock: per 8x8 quadrant the
// reference layer's index (-1 where its 4x4 block lies in no inter
// macroblock), per 4x4 block its vector scaled to this layer.
struct h264_svc_motion_t {
  int8_t ref_idx[4];
  int16_t mv[16][2];
  int available;  // 4x4 blocks over inter reference macroblocks
};
void h264_svc_inter_layer_motion(h264_decode_context_t *ctx, int32_t mb_addr, h264_svc_motion_t *out);
// Predicts the partitions of an inter macroblock whose motion comes from
// `il` where base_mode_flag or a motion_prediction_flag says so, from the
// layer's own vectors elsewhere, then adds its residual.
// `residual`, when given, replaces the macroblock's own.
error_code h264_svc_predict_inter_layer_motion(h264_decode_context_t *ctx, int32_t mb_addr,
                                               const h264_svc_motion_t *il, const h264_svc_residual_t *residual);
// Logs "<what> not supported." and gives ERROR_NOT_SUPPORTED.
error_code h264_svc_refuse(h264_decode_context_t *ctx, const char *what);
// Notes what a reference layer's picture leaves for the layer above.
void h264_svc_note_reference_picture(h264_decode_context_t *ctx, h264_svc_layer_t *layer,
                                     const h264_picture_ctx_t *pic);

// Coefficient levels of a reference-layer macroblock as parsed, scan
// order within each 4x4 block, kept for the layer above to refine.
struct h264_svc_kept_levels_t {
  int64_t picture;            // frame_counter + 1 of the picture that parsed it
  int16_t luma[16][16];       // blocks in decoding order; Intra_16x16 DC at [b][0]
  int16_t chroma[2][4][16];   // Cb, Cr; DC at [c][k][0]
  int8_t qp_y;
  int8_t qp_c[2];
  uint8_t category;           // 1 4x4 transform, 3 Intra_16x16, 4 none
  uint8_t intra_chroma_pred_mode;
  uint8_t empty;              // no levels: the arrays are not written
};
// One macroblock's coefficients carried across the layers of an access
// unit: accumulated levels and scaled values, raster order within blocks.
struct h264_svc_coeffs_t {
  int16_t level_luma[16][16];
  int32_t scaled_luma[16][16];
  int16_t level_chroma[2][4][16];
  int32_t scaled_chroma[2][4][16];  // DC: scaled, before the 2x2 transform
};
// A macroblock's residual, [y][x].
struct h264_svc_residual_t {
  int16_t luma[16][16];
  int16_t chroma[2][8][8];
};
// The reference layer's records of kept levels, one per macroblock address.
h264_svc_kept_levels_t *h264_svc_kept_levels_memory(h264_decode_context_t *ctx);
// Keeps the levels of a macroblock just parsed in an ordinary (base layer)
// slice, before its reconstruction lets go of them.
void h264_svc_keep_levels(h264_decode_context_t *ctx, const h264_macroblock_t *mb, int32_t mb_addr);
// The reference layer's coefficients at an address, scaled at its own
// QPs; all zero where its picture parsed none there.
void h264_svc_reference_coeffs(h264_decode_context_t *ctx, int32_t ref_addr, h264_svc_coeffs_t *out);
// This layer's levels of `mb` (parsed as 4x4 blocks) refine `c`: with
// level prediction the summed levels are scaled afresh at this QP, else
// this layer's scaled levels are added. `category` is the macroblock's
// transform category (1 or 3).
void h264_svc_refine_coeffs(h264_svc_coeffs_t *c, const h264_macroblock_t *mb, int category, bool level_prediction);
// The residual of coefficients through the inverse transforms.
void h264_svc_construct_residual(const h264_svc_coeffs_t *c, h264_svc_residual_t *out);
// Adds a residual onto the macroblock's samples, clipped to 0..255.
void h264_svc_add_residual_rect(uint8_t *dst, int dst_pitch, const int16_t *src, int src_pitch, int w, int h);
void h264_svc_add_residual(const h264_svc_residual_t *r, uint8_t *const plane[3], const int pitch[3]);
// The reference layer's residual under a macroblock of a layer with a
// resolution change, resampled without blending across transform blocks.
void h264_svc_resample_residual(h264_decode_context_t *ctx, int32_t mb_addr, h264_svc_residual_t *out);
// Adds `more` onto `carried`, each sample clipped to -255..255.
void h264_svc_accumulate_residuals(h264_svc_residual_t *carried, const h264_svc_residual_t *more);
// The co-located reference macroblock of a layer of the same size and
// macroblock grid, -1 outside the reference picture.
int32_t h264_svc_colocated_mb(const h264_decode_context_t *ctx, int32_t mb_addr);

// Layer control.
int h264_svc_in_crop_window(const h264_decode_context_t *ctx, int32_t mb_addr);
void h264_svc_update_scaled_ref_layer_vars(h264_decode_context_t *ctx);
int h264_svc_cropping_change_flag(const h264_decode_context_t *ctx);
int h264_svc_spatial_resolution_change_flag(const h264_decode_context_t *ctx);
// After a scalable slice header: finds the reference layer and sets the
// window geometry. ERROR_SYNTAX for a reference layer not read in this
// access unit, or a window that is empty or too small for resampling.
error_code h264_svc_check_reference_layer(h264_decode_context_t *ctx);
// The geometry a layer's slices use.
const h264_picture_info_t *h264_svc_layer_geometry(const h264_decode_context_t *ctx, int index);
