#pragma once
// The PACSI NAL unit (type 30, with the SVC header extension) that opens
// every frame for peers that want the layered-stream framing, and the two
// SEI units it carries at an IDR: the stream layout and the cropping info.
// The unit travels as written, without emulation prevention.

#include <cstdint>

#include "codecs/generic/bitstream/bitstream.h"

struct h264_encoder_ctx_t;

extern const uint8_t h264_lync_stream_layout_uuid[16];
extern const uint8_t h264_lync_cropping_info_uuid[16];

// NAL header, SVC extension, the flag byte (only T set) and DONC.
void h264_write_lync_pacsi_nal_unit_header(bitstream_t *bs, const h264_encoder_ctx_t *ctx);
// Each builds its SEI NAL unit and appends it as a 16-bit byte count and
// the unit's bytes.
void h264_write_lync_stream_layout_sei_to_pacsi_nal(bitstream_t *bs, const h264_encoder_ctx_t *ctx);
void h264_write_lync_cropping_info_sei_to_pacsi_nal(bitstream_t *bs, const h264_encoder_ctx_t *ctx);
// One 16-byte layer description of the stream layout.
void h264_write_lync_layer_description(bitstream_t *bs, uint32_t priority_id, uint32_t width, uint32_t height,
                                       uint32_t bit_rate, uint32_t fps);
// The frame's whole PACSI unit: the header, and at an IDR both SEI units.
void h264_write_lync_pacsi_nal_unit(bitstream_t *bs, const h264_encoder_ctx_t *ctx);
