#pragma once
// The "h264" and "qzv" encoders as codecs: their operations on a
// video_codec_t, and the frame pipeline and slice production behind next().

#include "codecs/video/h264/encoder/h264_enc_ctx.h"

// Largest slice-group output, and the part of it a group fills so that
// emulation prevention (which can grow a unit by half) still fits a lump.
constexpr uint32_t ENCODE_SLICE_GROUP_OUTPUT_SIZE = 131072;
constexpr uint32_t H264_SLICE_GROUP_BUFFER_SIZE = 130048;
constexpr int H264_MAX_SLICES_PER_FRAME = 512;

error_code h264_encoder_create(video_codec_t *codec, uint32_t id);
error_code h264_encoder_set_parameter(video_codec_t *codec, const char *name, const char *value);
error_code h264_encoder_set_parameter_pointer(video_codec_t *codec, const char *name, void *pointer);
error_code h264_encoder_get_parameter(video_codec_t *codec, const char *name, char *out, size_t size);
error_code h264_encoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus);
error_code h264_encoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool, int asynchronous);
error_code h264_encoder_configure(video_codec_t *codec, const codec_config_t *config);
error_code h264_encoder_init(video_codec_t *codec);
error_code h264_encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream, video_lump_ready_callback callback,
                                      void *user);
error_code h264_encoder_attach_frame(video_codec_t *codec, image_t *picture, int64_t timestamp);
// 0 when the frame was coded (kept or discarded for a re-encode); 12 when
// too few lines are ready, 6 for a dropped frame, 5 without a picture.
error_code h264_encoder_next(video_codec_t *codec, int lines);
error_code h264_encoder_rtcp_received(video_codec_t *codec, const uint8_t *packet, size_t length);
error_code h264_encoder_destroy(video_codec_t *codec);
error_code h264_encoder_resources_required(uint32_t id, int kind, int mhz, const codec_config_t *config,
                                           video_codec_resources_t *out);
error_code h264_lumps_to_rtp(video_codec_t *codec, lump_stream_t *stream, uint64_t first, uint64_t last,
                             rtp_packet_t *packet, rtp_lump_info_t *info);
error_code qzv_lumps_to_rtp(video_codec_t *codec, lump_stream_t *stream, uint64_t first, uint64_t last,
                            rtp_packet_t *packet, rtp_lump_info_t *info);

// The context behind an initialised codec, or null.
h264_encoder_ctx_t *h264_encoder_context(video_codec_t *codec);

// Frame pipeline.
error_code h264_encoder_attach_frame_internal(h264_encoder_ctx_t *ctx, image_t *picture, int64_t timestamp);
error_code h264_encoder_next_prologue(h264_encoder_ctx_t *ctx, int lines);
void h264_encoder_next_epilogue(h264_encoder_ctx_t *ctx);
void h264_encoder_update_from_config_change(h264_encoder_ctx_t *ctx, int32_t input_width, int32_t input_height);
// The check record of a completed (deblocked) reconstruction.
void h264_encoder_queue_frame_check(h264_encoder_ctx_t *ctx, const image_t *image, int32_t frame_num);
// The coding of a frame starts: the slices of the frame before let go of
// their references, and the picture context takes the reconstruction.
void h264_encoder_begin_coding(h264_encoder_ctx_t *ctx);
void h264_encoder_release_held_slices(h264_encoder_ctx_t *ctx);
void h264_encoder_draw_debug(const h264_encoder_ctx_t *ctx, image_t *picture);
void h264_encoder_release_frame_pictures(h264_encoder_ctx_t *ctx);

// The reconstructed picture goes to reconstructed_image_callback only when
// the epilogue keeps its frame. The thread that finishes deblocking calls
// h264_reconstructed_image_ready; the epilogue gives its verdict.
enum { H264_RECON_NONE = 0, H264_RECON_KEEP = 1, H264_RECON_DISCARD = 2 };
void h264_reconstructed_image_ready(h264_encoder_ctx_t *ctx, image_t *picture);
void h264_signal_reconstructed_image_ok(h264_encoder_ctx_t *ctx);
void h264_signal_reconstructed_image_re_encode(h264_encoder_ctx_t *ctx);

// Lumps: opens the next one (waiting for room), and copies a written NAL
// unit into it with emulation prevention; false when it does not fit.
lump_t *h264_encoder_lump_next(h264_encoder_ctx_t *ctx);
bool h264_encode_emulation_prevention_lump(h264_encoder_ctx_t *ctx, bitstream_t *writer, const uint8_t *data,
                                           lump_t *lump);
// The capacity of one lump: the lump size when limited, else the stream's.
uint32_t h264_encoder_lump_capacity(const h264_encoder_ctx_t *ctx);

// Slice production on the calling thread.
void h264_encode_frame_unthreaded(h264_encoder_ctx_t *ctx);
// Pending colour conversion and scaling, on the calling thread.
void h264_encoder_prepare_input(h264_encoder_ctx_t *ctx);
h264_slice_header_t *h264_alloc_slice(h264_encoder_ctx_t *ctx, int first_mb);
void h264_encode_slice_group(h264_encoder_ctx_t *ctx, int first, int end);
