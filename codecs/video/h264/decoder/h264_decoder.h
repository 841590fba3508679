#pragma once
// The H.264 decoder instance and its parsing front: the lump walk, NAL
// units, parameter sets and slice headers.

#include <atomic>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/error.h"
#include "codecs/video/generic/util/lump_stream.h"
#include "base/image/image_pool.h"
#include "base/qzc/time/rates.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/common/h264_bits.h"
#include "codecs/video/h264/decoder/h264_decoder_config.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_frame_check.h"
#include "codecs/video/h264/common/h264_macroblock.h"
#include "codecs/video/h264/decoder/h264_ref_pics.h"
#include "codecs/video/h264/rtp/h264_rtp_decode.h"
#include "codecs/video/h264/rtp/qzv_rtp_decode.h"
#include "codecs/video/h264/decoder/h264_svc_state.h"
#include "codecs/video/h264/common/h264_syntax.h"

constexpr int H264_MAX_SPS = 32;
constexpr int H264_MAX_PPS = 256;
constexpr int H264_MAX_SLICES = 512;
constexpr int H264_MAX_MACROBLOCKS = 8192;
constexpr int H264_MAX_REF_ENTRIES = 64;

// The numbering the reference pictures follow; latched from the SPS a slice
// activates, so that a set parsed in between cannot change it.
struct h264_ref_numbering_t {
  int32_t max_frame_num;
  int32_t num_ref_frames;
};

struct h264_mmco_t {
  int32_t op;
  int32_t arg1;
  int32_t arg2;
};

struct h264_ref_marking_t {
  int32_t idr;
  image_t *image;
  uint8_t error;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_marking_mode_flag;
  h264_mmco_t mmco[16];
  int32_t mmco_count;
};

struct h264_slice_header_t {
  int32_t slice_type;
  int32_t first_mb_in_slice;
  uint8_t ref_list_modified;
  int32_t disable_deblocking_filter_idc;
  int32_t slice_alpha_c0_offset_div2;
  int32_t slice_beta_offset_div2;
  int32_t slice_qp_delta;
  uint8_t ref_lists_built;  // list 0 holds process references
  h264_ref_pic_t *ref_pic_list0[17];
  int32_t num_ref_idx_l0_active_minus1;
  int32_t num_ref_idx_l1_active_minus1;
  // scalable slices
  int32_t tcoeff_level_prediction_flag;
  int32_t no_inter_layer_pred_flag;
};

// The part of the per-picture context the parser fills.
struct h264_picture_ctx_t {
  h264_slice_header_t slices[H264_MAX_SLICES];
  h264_slice_header_t *cur_slice;
  int32_t num_slices;
  // Slice headers written since the context was cleared: in the decoder's
  // own pictures those past it are still zero; a scalable layer's picture
  // zeroes its headers only as its slices reach them.
  int32_t slices_written;
  int32_t colour_plane_id;
  int32_t idr;
  int32_t nal_ref_idc;
  uint16_t rtp_sequence;
  // Worker threads mark a picture damaged while the parser reads on.
  std::atomic<bool> bad;
  bool reconstruction_started;
  int64_t timestamp;
  int32_t frame_num;
  h264_sps_t sps;
  h264_pps_t pps;
  h264_picture_info_t pic_info;  // the picture's own geometry
  h264_ref_marking_t ref_marking;
  bool has_image;
  image_t *image;
  dlist kill_list;
  h264_macroblock_t macroblocks[H264_MAX_MACROBLOCKS];

  // Reconstruction: set when the picture takes its image.
  int64_t frame_counter;
  // Unthreaded, rows are deblocked behind their reconstruction while
  // the slices come in order, the next once deblock_behind_at macroblocks
  // are (INT32_MAX: no more); the rest at the end of the picture.
  int32_t deblocked_rows;
  int32_t deblock_behind_at;
  // Decoded and kept but never handed to the image callback.
  bool hidden;
  int32_t idr_pic_id;

  // Threads: the picture is reconstructed by workers; whether it may be
  // shown, fixed when the parser ends it; the queue link.
  bool threaded;
  bool show;
  int32_t frame_index;
  h264_picture_ctx_t *queue_next;
};

struct h264_decode_context_t;

// What the QZV feedback reports of the last completed picture.
struct h264_picture_report_t {
  uint16_t rtp_sequence;
  bool completed;
  bool correct;
  uint16_t completed_rtp_sequence;
};

struct h264_output_pool_t {
  image_pool_t pool;
  uint8_t *memory;
  long pages;
  int width;
  int height;
  int count;
};

// Receives each slice whose header was read, before its data; a seam for
// the slice-data reader and for tests.
typedef error_code (*h264_slice_data_hook_t)(h264_decode_context_t *ctx, int svc);

struct h264_thread_info_t;

struct h264_decode_memory_sizes_t {
  int width, height;        // the picture size memory is carved for
  int pictures;             // carved into the image pool
  int decode_infos;         // macroblock coefficient records
  int macroblocks;          // records per picture context
  uint64_t fixed;           // context and thread info
  uint64_t decode_info_bytes;
  uint64_t picture_bytes;
  uint64_t total;
};

struct h264_decode_context_t {
  // The codec's configuration, moved in at init; parameters set later land here.
  h264_decoder_config_t config;
  // settings
  int quorvane_video;
  int rtcp_packet_loss_indication_capability;
  bool svc_allowed;
  bool lync;
  int num_ref_images;
  int level;
  int max_macroblocks;
  int max_width;
  int max_height;
  uint32_t ssrc;
  bool ssrc_set;

  lump_stream_t *stream;
  uint64_t last_consumed;
  h264_rtcp_callback_t rtcp_callback;
  void *user_data;
  uint32_t random_ssrc;

  h264_picture_ctx_t *cur_pic;
  h264_picture_ctx_t picture;  // the plain picture-context queue holds one context
  int nal_unit_type;
  int nal_ref_idc;
  int idr_pic_flag;
  uint16_t rtp_sequence;
  bool idr_received;
  bool intra_needed;
  bool feedback_pending;
  int64_t last_pli_time;
  uint64_t nal_units;
  uint64_t syntax_errors;
  uint64_t decode_errors;
  debug_ratelimit parse_log_limit;
  debug_ratelimit size_log_limit;

  // Set by the packet thread when the sender changes; the parser drops its
  // parameter sets at its next unit, as only it may touch them.
  std::atomic<bool> sender_changed;
  h264_sps_t sps[H264_MAX_SPS];
  h264_pps_t pps[H264_MAX_PPS];
  h264_picture_info_t pic_info;
  int32_t sar_width;
  int32_t sar_height;
  h264_ref_numbering_t ref_numbering;
  h264_ref_pics_t ref_pics;
  alignas(8) uint8_t ref_memory[H264_MAX_REF_ENTRIES * sizeof(h264_ref_pic_t)];
  // The decode-info pool: the parser fills one macroblock at a time.
  h264_decode_info_t decode_info;
  bool decode_info_taken;

  // slice parsing state
  int32_t slice_count;
  int32_t first_mb_in_slice;
  int32_t slice_type;
  int32_t frame_num;
  int32_t prev_frame_num;
  // The picture being read carries memory management operation 5, after
  // which it counts as frame_num 0 for the next picture's gap test.
  bool frame_num_reset;
  int32_t prev_idr_pic_id;
  int32_t prev_pps_id;
  int32_t curr_mb_addr;
  int32_t last_decoded_mb;
  int64_t frame_counter;
  int32_t gap_from_frame_num;
  int32_t gap_to_frame_num;
  int32_t qp_y;
  h264_pps_t *active_pps;
  h264_sps_t *active_sps;
  int32_t seq_gap;
  uint64_t pictures_finished;
  // What the reconstruction stand-ins were handed.
  uint64_t macroblocks_decoded;
  uint64_t macroblocks_skipped;
  uint64_t macroblocks_concealed;

  h264_slice_data_hook_t slice_data_hook;

  // Reconstruction and output.
  video_decoded_image_callback image_callback;
  h264_debug_callback_t debug_callback;
  int frame_check_sei;
  uint64_t frames_correct;
  uint64_t frames_error;
  framerate frame_rate;
  bool receiving;
  h264_picture_report_t picture_report;
  h264_frame_check_state_t frame_check;
  // Output pictures, carved for the current picture size in one slot; a
  // pool whose size went out of use waits in the other until its last
  // picture returns. Pictures point at their pool: slots never move.
  h264_output_pool_t pools[2];
  int current_pool;
  debug_ratelimit pool_log_limit;
  // Carved at init for the allocation size; pictures that fit use it.
  h264_output_pool_t init_pool;

  // Codec instance state (init, depacketisers, threads).
  h264_rtp_decoder_t rtp;
  qzv_rtp_decoder_t qzv_rtp;
  h264_thread_info_t *threads;
  bool threaded;
  bool keep_decode_info;
  // Records kept by macroblock address were written since init.
  bool decode_info_indexed;
  uint8_t *decode_info_memory;
  size_t decode_info_size;
  // The layout of the allocation this context heads, for a reset into it.
  h264_decode_memory_sizes_t memory_sizes;

  // SEI and feedback to the sender.
  h264_feedback_t feedback;
  // frame_check_sei 1 (abort on a failed check) is honoured in the test
  // tree only; elsewhere it counts, after one warning.
  bool frame_check_may_abort;
  bool frame_check_abort_warned;

  // Scalable streams: syntax state, layer table and layer memory.
  h264_svc_state_t svc;
};

// Fills the defaults of a plain (or, with qzv set, QZV) decoder whose
// pictures have at most `macroblocks` macroblocks (its `max_macroblocks`).
// `slices`: as for h264_picture_ctx_clear.
void h264_decode_context_init(h264_decode_context_t *ctx, bool qzv, int macroblocks = H264_MAX_MACROBLOCKS,
                              int slices = H264_MAX_SLICES);
// Zeroes a picture context but for its macroblock records from `macroblocks`
// on: a decoder never reads past its largest picture, and zeroing records
// it never uses costs a small picture's decoder more than its decoding.
// Slice headers from `slices` on are left too: a context cleared before
// holds zeros past its `slices_written`, and a stream uses a few.
void h264_picture_ctx_clear(h264_picture_ctx_t *pic, int macroblocks, int slices = H264_MAX_SLICES);
void h264_decode_context_deinit(h264_decode_context_t *ctx);
// The reconstruction half's share of the above.
void h264_output_init(h264_decode_context_t *ctx);
void h264_output_deinit(h264_decode_context_t *ctx);

error_code h264_decode_lumps(h264_decode_context_t *ctx, uint64_t last);
error_code h264_read_nal_unit(h264_bits_t *reader, uint32_t size_bytes, h264_decode_context_t *ctx,
                              int *new_picture, int64_t timestamp, uint16_t rtp_sequence);
error_code h264_read_slice_layer_without_partitioning_rbsp(h264_bits_t *reader,
                                                           h264_decode_context_t *ctx,
                                                           int *new_picture, uint16_t rtp_sequence,
                                                           int64_t timestamp);
error_code h264_decoder_do_rtcp_callback(h264_decode_context_t *ctx, error_code code);

error_code h264_read_seq_parameter_set_data(h264_bits_t *reader, h264_decode_context_t *ctx,
                                            int *new_picture, int *out_id);
error_code h264_read_seq_parameter_set_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx,
                                            int *new_picture);
error_code h264_read_vui_parameters(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_read_vui_hrd_parameters(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_calculate_picture_info(h264_decode_context_t *ctx, const h264_sps_t *sps,
                                       h264_picture_info_t *info);
void h264_check_picture_size(h264_decode_context_t *ctx, h264_sps_t *sps);
error_code h264_read_picture_parameter_set_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx);

error_code h264_read_slice_data(h264_bits_t *reader, h264_decode_context_t *ctx, int scalable);
error_code h264_read_macroblock_layer_cavlc(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_read_mb_pred_cavlc(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_read_sub_mb_pred_cavlc(h264_bits_t *reader, h264_decode_context_t *ctx, int mb_type);
error_code h264_read_residual_cavlc(h264_bits_t *reader, h264_decode_context_t *ctx, int flag,
                                    int start, int end);
error_code h264_read_residual_luma_cavlc(h264_bits_t *reader, h264_decode_context_t *ctx, int flag,
                                         int start, int end);
void h264_reset_coeffs(h264_picture_ctx_t *picture, int32_t mb_addr);
// QPY of the context and the chroma QPs derived from it, into the record.
void h264_store_mb_qp(h264_decode_context_t *ctx, h264_macroblock_t *mb);

error_code h264_read_slice_header(h264_bits_t *reader, h264_decode_context_t *ctx,
                                  int *new_picture, int64_t timestamp, uint16_t rtp_sequence);

const char *h264_nal_unit_type_to_string(int type);
const char *h264_slice_type_to_string(int type);
const char *h264_mb_ppm_to_string(int value);
const char *h264_intra_16x16_pred_mode_to_string(int value);
const char *h264_intra_4x4_pred_mode_to_string(int value);

// Forgets what an initialised decoder (codec 3 or 4) has seen, as one
// destroyed and made again with the same settings would: the picture in
// progress is finished and shown, then every reference, parameter set,
// depacketiser and worker state goes; the attached stream stays attached
// and must start anew (stream_init) before the next lump. 1 before init,
// 2 when a setting changed since init needs memory of another layout.
error_code h264_decoder_reset(video_codec_t *codec);

// The depacketiser's SSRC-change callback: a new sender means new parameter
// sets, so decoding restarts at its next IDR picture.
void h264_decoder_rtp_ssrc_change_callback(void *decoder);
