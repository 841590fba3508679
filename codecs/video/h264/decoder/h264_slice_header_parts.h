#pragma once
// The pieces of the slice header that ordinary and scalable slices share.

#include "codecs/video/h264/decoder/h264_decoder.h"

// first_mb_in_slice to frame_num; the PPS's seq_parameter_set_id is looked
// up in sps_table.
error_code h264_read_slice_header_p1(h264_bits_t *r, h264_decode_context_t *ctx, int *new_picture,
                                     h264_sps_t *sps_table);
// The header up to frame_num and idr_pic_id, ending the previous picture
// when this slice begins a new one (or `picture` is not the one in
// progress), starting `picture` when none is in progress, and filling the
// slice's record. ctx->slice_count is 0 for the first slice of a picture.
error_code h264_read_slice_header_start(h264_bits_t *r, h264_decode_context_t *ctx, int *new_picture,
                                        int64_t timestamp, h264_sps_t *sps_table,
                                        h264_picture_ctx_t *picture);
// Picture order count and redundant_pic_cnt.
error_code h264_read_slice_header_p2(h264_bits_t *r, h264_decode_context_t *ctx);
// From the CABAC refusal and slice_qp_delta to the end of the ordinary header.
error_code h264_read_slice_header_tail(h264_bits_t *r, h264_decode_context_t *ctx);
// The deblocking filter fields.
error_code h264_read_slice_header_p3(h264_bits_t *r, h264_decode_context_t *ctx);
error_code h264_read_num_ref_idx(h264_bits_t *r, h264_decode_context_t *ctx,
                                 h264_slice_header_t *slice);
error_code h264_read_ref_pic_list_modification(h264_bits_t *r, h264_decode_context_t *ctx,
                                               h264_ref_pics_t *refs, h264_slice_header_t *slice);
error_code h264_read_dec_ref_pic_marking(h264_bits_t *r, h264_decode_context_t *ctx);
