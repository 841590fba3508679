#pragma once
// The encoder's parameter block: defaults of the "h264" and "qzv" codecs,
// text parameters, codec configuration records, the preferred picture size
// and the resources a configuration needs.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/generic/codec_config.h"
#include "codecs/video/generic/video_codec.h"

enum {
  H264_ENCODER_CODEC_ID = 3,
  QZV_ENCODER_CODEC_ID = 4,
  H264_ENCODER_MAX_IMAGE_SIZES = 31,
  H264_ENCODER_MAX_LYNC_PEERS = 2,
  // Largest picture the encoder's bookkeeping is sized for.
  H264_ENCODER_MAX_WIDTH = 1920,
  H264_ENCODER_MAX_HEIGHT = 1088,
};

struct block_task_pool;
typedef void (*h264_encoder_image_callback_t)(image_t *picture, void *user);

struct h264_lync_peer_stream_t {
  int32_t priority_id;
  codec_image_size_t size;
};

struct h264_encoder_config_t {
  qz_cpu_set cpus;
  struct block_task_pool *block_task_pool;
  int32_t block_tasks;
  int32_t asynchronous;
  int32_t block_task_priority;
  uint64_t block_task_group_id;
  int32_t level;
  int32_t max_frame_size_in_macroblocks;
  int32_t max_macroblock_rate;
  int32_t rtcp_packet_loss_indication_capability;
  int32_t non_interleaved_packets;
  int32_t num_ref_frames;
  bool low_motion;
  codec_image_size_t alloc_image_size;
  int32_t rate_kbps;
  codec_image_size_t image_sizes[H264_ENCODER_MAX_IMAGE_SIZES];
  int32_t image_size_count;
  int32_t qzv_fec_level;
  int32_t lync_stream_priority_id;
  h264_lync_peer_stream_t lync_peer_streams[H264_ENCODER_MAX_LYNC_PEERS];
  int32_t lync_peer_stream_count;
  // Values of the first configuration, against which later ones are checked.
  int32_t init_level;
  int32_t init_max_frame_size_in_macroblocks;
  int32_t init_max_macroblock_rate;
  int32_t init_rtcp_packet_loss_indication_capability;
  int32_t init_non_interleaved_packets;
  bool init_low_motion;
  int32_t init_rate_kbps;
  int32_t init_num_ref_frames;
  codec_image_size_t init_alloc_image_size;
  int32_t quorvane_video;
  int32_t lump_size;
  h264_encoder_image_callback_t reconstructed_image_callback;
  h264_encoder_image_callback_t sad_image_callback;
  int32_t motion_search;
  int32_t me_qpel_refine;
  int32_t lagrange;
  int32_t rate_control;
  int32_t pskip_threshold;
  int32_t coeff_threshold;
  int32_t lagrange_me;
  int32_t pskip_test;
  int32_t intra_mode_decision;
  int32_t intra_in_inter;
  int32_t slice_threads;
  int32_t motion_search_range;
  int32_t intra_4x4;
  int32_t intra_4x4_threshold;
  int32_t qp;
  int32_t num_wavefronts;
  int32_t temporal_noise_reduction;
  int32_t max_frames_per_second;
  int32_t fixed_quality;
  int32_t stap_packetisation_allowed;
  int32_t disposable_p_frames;
  bool lync;
  bool frame_check_sei;
  time_clock_function qzv_time_function;
  bool config_pending;
  bool initialised;
  // A stream attached before init, which init takes over.
  lump_stream_t *attached_stream;
  video_lump_ready_callback attached_callback;
  void *attached_user;
};

// The defaults of codec 3 ("h264") or 4 ("qzv"), on a zeroed block.
void h264_encoder_config_defaults(h264_encoder_config_t *config, uint32_t codec_id);

// A text parameter. 2 for unknown names, for names settable only before init
// once initialised, and for the pointer parameters (which text could aim at
// any address): those go through h264_encoder_config_set_parameter_pointer.
// "request_intra_frame" after init sets *request_intra.
error_code h264_encoder_config_set_parameter(h264_encoder_config_t *config, const char *name, const char *text,
                                             bool *request_intra);
// "reconstructed_image_callback", "sad_image_callback", "qzv_time_function",
// before init; 2 otherwise.
error_code h264_encoder_config_set_parameter_pointer(h264_encoder_config_t *config, const char *name,
                                                     void *pointer);

// Applies a codec configuration (before init, or at run time under the
// caller's lock); problems are logged and only reported as the batch code.
error_code h264_encoder_config_apply(h264_encoder_config_t *config, uint32_t codec_id, const codec_config_t *cc);

struct h264_frame_size_t {
  int32_t width, height, fps;
};

// The preferred picture size for a rate (kbit/s, 0 unlimited) and an input
// size.
h264_frame_size_t h264_encoder_choose_max_frame_size(const h264_encoder_config_t *config, int32_t rate_kbps,
                                                     int32_t input_width, int32_t input_height);

// The resource record of a configuration: {cost, unit, image format, width,
// height, frame rate}; kind 1 to 4, 2 for others and for a clock of 0 MHz.
error_code h264_encoder_resources_required_internal(const h264_encoder_config_t *config, int kind, int mhz,
                                                    video_codec_resources_t *out);

// The largest picture init allocates for, never above 1920x1088.
h264_frame_size_t h264_encoder_max_picture_size(const h264_encoder_config_t *config);
