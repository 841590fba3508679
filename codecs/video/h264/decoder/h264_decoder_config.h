#pragma once
// The configuration of an "h264" or "qzv" decoder instance: named text
// parameters, callbacks by pointer, codec configuration records, and the
// resource estimate. Before init the codec owns this record alone; after
// init it is the first member of the decode context.

#include <cstdint>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/generic/video_codec.h"

struct block_task_pool;
struct image_t;
struct h264_picture_ctx_t;

// The registry's feedback callback: buffer, length, user data.
typedef video_feedback_callback h264_rtcp_callback_t;
typedef void (*h264_debug_callback_t)(image_t *image, int64_t timestamp,
                                      h264_picture_ctx_t *picture, void *user_data);

// What init refuses: counts outside 1..16, pictures above 3840x2160 or
// 32400 macroblocks, so that no size multiplies past what one block holds.
constexpr int H264_DECODER_MAX_COUNT = 16;
constexpr int H264_DECODER_MAX_WIDTH = 3840;
constexpr int H264_DECODER_MAX_HEIGHT = 2160;
constexpr int H264_DECODER_MAX_MACROBLOCKS = 32400;

struct h264_decoder_initial_t {
  int level;
  int max_frame_size_in_macroblocks;
  int rtcp_pli;
  int num_ref_images;
  int max_macroblock_rate;
  bool low_motion;
  codec_image_size_t alloc_image_size;
};

struct h264_decoder_config_t {
  lump_stream_t *stream;
  uint64_t last_consumed;
  void *user_data;
  int threading_method;  // 0 choose, 1 queued, 2 linewise, 3 block tasks
  int async_next;
  qz_cpu_set cpus;
  block_task_pool *block_tasks;
  int block_task_priority;
  uint64_t block_task_group_id;
  int level;
  int max_frame_size_in_macroblocks;
  int rtcp_pli;
  int num_ref_images;
  int max_macroblock_rate;
  bool low_motion;
  codec_image_size_t alloc_image_size;
  int alloc_frame_size_limit;
  h264_decoder_initial_t initial;
  bool ssrc_set;
  uint32_t ssrc;
  int max_images_outstanding;
  int quorvane_video;
  bool svc_allowed;
  bool lync;
  int frame_check_sei;
  h264_rtcp_callback_t rtcp_callback;
  video_decoded_image_callback image_callback;
  h264_debug_callback_t debug_callback;
  bool keep_decode_info;
  bool decode_headers_only;
  void *rtp_extension_cb;
  void *end_of_frame_cb;
  void *resolution_change_cb;
  bool initialised;
};

// Defaults of a fresh record; QZV's when `qzv`.
void h264_decoder_config_defaults(h264_decoder_config_t *config, bool qzv);
void h264_decoder_config_qzv_defaults(h264_decoder_config_t *config);

error_code h264_decoder_set_parameter_internal(h264_decoder_config_t *config, const char *name,
                                               const char *value);
error_code h264_decoder_set_parameter_pointer_internal(h264_decoder_config_t *config,
                                                       const char *name, void *pointer);
error_code h264_decoder_configure_internal(uint32_t id, h264_decoder_config_t *config,
                                           const codec_config_t *record);
// words[0] amount, [1] unit, [2] 4, [3] width, [4] height.
error_code h264_decoder_resources_required_internal(const h264_decoder_config_t *config, int kind,
                                                    int rate, video_codec_resources_t *out);
// The picture size memory is carved for.
void h264_decoder_alloc_size(const h264_decoder_config_t *config, int *width, int *height);
// 0 when init may build a context from the record, else 2 (logged).
error_code h264_decoder_config_check(const h264_decoder_config_t *config);
