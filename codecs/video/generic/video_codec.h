#pragma once
// The video codec registry: codec families register a descriptor of
// function slots under a small id at start-up; callers drive their own
// instances only through the dispatch calls here.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/rtp/rtp.h"
#include "codecs/generic/codec_config.h"
#include "codecs/video/generic/util/lump_stream.h"

struct qz_cpu_set;
struct block_task_pool;

enum VIDEO_CODEC_ID : uint32_t {
  VIDEO_CODEC_NONE = 0,
  VIDEO_CODEC_TRIVIAL = 1,
  VIDEO_CODEC_H264 = 3,
  VIDEO_CODEC_QZV = 4,
  VIDEO_CODEC_H263 = 5,
  VIDEO_CODEC_ASYNC = 7,
  VIDEO_CODEC_MAX = 15,  // slots 0 to 14
};

enum : size_t { VIDEO_CODEC_PREFIX_SIZE = 128 };

struct video_codec_t {
  uint32_t id;
  char debug_prefix[VIDEO_CODEC_PREFIX_SIZE];
  void *priv;
};

struct rtp_lump_info_t {
  bool more;
  bool produced;
  bool finished;
  uint64_t finished_index;
  bool first_of_picture;
  bool key_picture;
  int64_t timestamp;
  uint16_t seq;
  uint8_t payload_type;
  uint32_t ssrc;
};

// First word an amount, second its scale (1 whole processors, 100 percent
// of one), then the codec's own words.
struct video_codec_resources_t {
  uint32_t words[16];
};

typedef void (*video_decoded_image_callback)(image_t *picture, int64_t timestamp, void *user);
typedef void (*video_feedback_callback)(const uint8_t *rtcp, size_t length, void *user);
typedef void (*video_lump_ready_callback)(lump_stream_t *stream, uint64_t index, void *user);

struct video_codec_ops_t {
  const char *nice_name;
  const char *name;
  error_code (*decoder_create)(video_codec_t *codec, uint32_t id);
  error_code (*decoder_set_parameter)(video_codec_t *codec, const char *name, const char *value);
  error_code (*decoder_get_parameter)(video_codec_t *codec, const char *name, char *out,
                                      size_t size);
  // Callbacks and other addresses never travel as text, so no parameter string can pick
  // what a codec calls.
  error_code (*decoder_set_parameter_pointer)(video_codec_t *codec, const char *name,
                                              void *pointer);
  error_code (*decoder_set_cpus)(video_codec_t *codec, qz_cpu_set *cpus);
  error_code (*decoder_set_block_tasks)(video_codec_t *codec, block_task_pool *pool,
                                        int priority);
  error_code (*decoder_configure)(video_codec_t *codec, const codec_config_t *config);
  error_code (*decoder_init)(video_codec_t *codec);
  error_code (*decoder_attach_stream)(video_codec_t *codec, lump_stream_t *stream,
                                      video_decoded_image_callback image_callback,
                                      video_feedback_callback feedback_callback, void *user);
  error_code (*decoder_next)(video_codec_t *codec, uint64_t last_lump);
  error_code (*decoder_destroy)(video_codec_t *codec);
  error_code (*decoder_resources_required)(uint32_t id, int platform, int mhz,
                                           const codec_config_t *config,
                                           video_codec_resources_t *out);
  error_code (*rtp_to_lumps)(video_codec_t *codec, lump_stream_t *stream,
                             const rtp_packet_t *packet, uint64_t *lump_index);
  error_code (*encoder_create)(video_codec_t *codec, uint32_t id);
  error_code (*encoder_set_parameter)(video_codec_t *codec, const char *name, const char *value);
  error_code (*encoder_get_parameter)(video_codec_t *codec, const char *name, char *out,
                                      size_t size);
  error_code (*encoder_set_parameter_pointer)(video_codec_t *codec, const char *name,
                                              void *pointer);
  error_code (*encoder_set_cpus)(video_codec_t *codec, qz_cpu_set *cpus);
  error_code (*encoder_set_block_tasks)(video_codec_t *codec, block_task_pool *pool,
                                        int priority);
  error_code (*encoder_configure)(video_codec_t *codec, const codec_config_t *config);
  error_code (*encoder_init)(video_codec_t *codec);
  error_code (*encoder_attach_stream)(video_codec_t *codec, lump_stream_t *stream,
                                      video_lump_ready_callback callback, void *user);
  error_code (*encoder_attach_frame)(video_codec_t *codec, image_t *picture, int64_t timestamp);
  void (*encoder_next)(video_codec_t *codec, int lines_ready);
  error_code (*encoder_rtcp_received)(video_codec_t *codec, const uint8_t *rtcp, size_t length);
  error_code (*encoder_destroy)(video_codec_t *codec);
  error_code (*encoder_resources_required)(uint32_t id, int platform, int mhz,
                                           const codec_config_t *config,
                                           video_codec_resources_t *out);
  error_code (*lumps_to_rtp)(video_codec_t *codec, lump_stream_t *stream, uint64_t first,
                             uint64_t last, rtp_packet_t *packet, rtp_lump_info_t *info);
};

extern video_codec_ops_t codec_list[VIDEO_CODEC_MAX];

// Start-up only; 2 for an id outside 1 to 14.
error_code video_codec_register(uint32_t id, const video_codec_ops_t *descriptor);
uint32_t video_codec_id_by_name(const char *name);
const char *video_codec_name_of_id(uint32_t id);
void video_codec_print_registered(int level);

// 90 kHz RTP units of a capture time in clock ticks.
uint32_t video_rtp_timestamp(int64_t ticks);

error_code video_decoder_create(video_codec_t *codec, uint32_t id);
error_code video_encoder_create(video_codec_t *codec, uint32_t id);
error_code video_decoder_create_with_debug_prefix(video_codec_t *codec, uint32_t id,
                                                  const char *prefix);
error_code video_encoder_create_with_debug_prefix(video_codec_t *codec, uint32_t id,
                                                  const char *prefix);

error_code video_decoder_set_parameter(video_codec_t *codec, const char *name, const char *value);
error_code video_decoder_get_parameter(video_codec_t *codec, const char *name, char *out,
                                       size_t size);
error_code video_decoder_set_parameter_pointer(video_codec_t *codec, const char *name,
                                               void *pointer);
error_code video_decoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus);
error_code video_decoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool,
                                         int priority);
error_code video_decoder_configure(video_codec_t *codec, const codec_config_t *config);
error_code video_decoder_init(video_codec_t *codec);
error_code video_decoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                       video_decoded_image_callback image_callback,
                                       video_feedback_callback feedback_callback, void *user);
error_code video_decoder_next(video_codec_t *codec, uint64_t last_lump);
error_code video_decoder_destroy(video_codec_t *codec);
error_code video_encoder_set_parameter(video_codec_t *codec, const char *name, const char *value);
error_code video_encoder_get_parameter(video_codec_t *codec, const char *name, char *out,
                                       size_t size);
error_code video_encoder_set_parameter_pointer(video_codec_t *codec, const char *name,
                                               void *pointer);
error_code video_encoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus);
error_code video_encoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool,
                                         int priority);
error_code video_encoder_configure(video_codec_t *codec, const codec_config_t *config);
error_code video_encoder_init(video_codec_t *codec);
error_code video_encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                       video_lump_ready_callback callback, void *user);
error_code video_encoder_attach_frame(video_codec_t *codec, image_t *picture, int64_t timestamp);
void video_encoder_next(video_codec_t *codec, int lines_ready);
error_code video_encoder_rtcp_received(video_codec_t *codec, const uint8_t *rtcp, size_t length);
error_code video_encoder_destroy(video_codec_t *codec);
error_code rtp_to_lumps(video_codec_t *codec, lump_stream_t *stream, const rtp_packet_t *packet,
                        uint64_t *lump_index);
error_code lumps_to_rtp(video_codec_t *codec, lump_stream_t *stream, uint64_t first,
                        uint64_t last, rtp_packet_t *packet, rtp_lump_info_t *info);
error_code video_decoder_resources_required(uint32_t id, int platform, int mhz,
                                            const codec_config_t *config,
                                            video_codec_resources_t *out);
error_code video_encoder_resources_required(uint32_t id, int platform, int mhz,
                                            const codec_config_t *config,
                                            video_codec_resources_t *out);
