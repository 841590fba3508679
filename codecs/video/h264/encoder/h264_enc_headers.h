#pragma once
// Parameter sets and slice headers of the encoder's Baseline stream.

#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"

// Fills the context's SPS, PPS and geometry copies for a picture of
// width x height (multiples of 16) under parameter-set id `geometry_id`.
void h264_enc_select_geometry(h264_encoder_ctx_t *ctx, int geometry_id, int width, int height);

// Each writes a whole NAL unit (header, payload, trailing bits).
void h264_write_sequence_parameter_set(bitstream_t *bs, const h264_encoder_ctx_t *ctx);
// Also sets last_qp to the PPS's initial QP.
void h264_write_picture_parameter_set(bitstream_t *bs, h264_encoder_ctx_t *ctx);

// slice_header of the slice record (slice_type, first_mb_in_slice) at the
// context's QP; sets last_qp to it. No NAL header: the slice writer adds it.
void h264_write_slice_header(bitstream_t *bs, h264_encoder_ctx_t *ctx, const h264_slice_header_t *slice);
void h264_write_ref_pic_list_modification(bitstream_t *bs, const h264_encoder_ctx_t *ctx,
                                          const h264_slice_header_t *slice);
void h264_write_dec_ref_pic_marking(bitstream_t *bs, const h264_encoder_ctx_t *ctx);
void h264_write_mb_skip_run(bitstream_t *bs, uint32_t n);
