#pragma once
// The records the engine and its encode, decode and capture processes pass
// through pins and pouts, and the packet callbacks the processes call.
// Every record starts with voodoo_message_header_t.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "codecs/generic/codec_config.h"
#include "codecs/video/voodoo/voodoo.h"

enum : uint32_t {
  VIDEO_ENCODE_MSG_CONFIGURE = 0,
  VIDEO_ENCODE_MSG_CONFIGURE_EMPTY = 1,
  VIDEO_ENCODE_MSG_RTCP = 2,
  VIDEO_ENCODE_MSG_PACKET = 3,
  VIDEO_ENCODE_MSG_IMAGE = 4,
  VIDEO_ENCODE_MSG_TIME_OFFSET = 5,
  VIDEO_ENCODE_MSG_STATS = 6,
  VIDEO_ENCODE_MSG_START = 7,
  VIDEO_ENCODE_MSG_STOP = 8,
  VIDEO_ENCODE_MSG_FAST_UPDATE = 9,

  VIDEO_DECODE_MSG_RTCP = 0,
  VIDEO_DECODE_MSG_IMAGE = 1,
  VIDEO_DECODE_MSG_VIDEO_DELAY = 2,
  VIDEO_DECODE_MSG_RECEIVING = 3,
  VIDEO_DECODE_MSG_UPDATE_LIMIT = 4,
  VIDEO_DECODE_MSG_STATS = 5,
  VIDEO_DECODE_MSG_CONFIGURE = 6,
  VIDEO_DECODE_MSG_PACKET = 7,
  VIDEO_DECODE_MSG_TARGET = 8,
  VIDEO_DECODE_MSG_AUDIO_DELAY = 9,
  VIDEO_DECODE_MSG_STOP = 10,
  VIDEO_DECODE_MSG_FAST_UPDATE = 11,

  VIDEO_CAPTURE_MSG_STATUS = 0,
  VIDEO_CAPTURE_MSG_IMAGE = 1,
  VIDEO_CAPTURE_MSG_OVERRIDE = 2,
  VIDEO_CAPTURE_MSG_STATS = 3,
};

constexpr size_t VIDEO_PROCESS_KEY_SIZE = 16;
constexpr size_t VIDEO_ENCODE_MAX_RTCP = 256;

// Packet buffers come from the engine: `alloc` gives a data area of `*size`
// bytes and a handle the process hands back unread with the data.
typedef error_code (*video_process_alloc_packet_fn)(uint8_t **data, uint32_t *size, void **handle);
typedef void (*video_process_free_packet_fn)(uint8_t *data, void *handle);

// Encode type 0 and decode type 6.
struct video_process_config_msg_t {
  voodoo_message_header_t header;
  uint32_t codec_id;
  codec_config_t config;
  uint8_t encrypted;
  uint8_t key[VIDEO_PROCESS_KEY_SIZE];
};

struct video_process_empty_msg_t {
  voodoo_message_header_t header;
};

struct video_process_image_msg_t {
  voodoo_message_header_t header;
  image_t *image;
};

struct video_process_value_msg_t {
  voodoo_message_header_t header;
  int64_t value;
};

// Encode pin type 2 and decode pout type 0.
struct video_process_rtcp_msg_t {
  voodoo_message_header_t header;
  const uint8_t *data;
  uint32_t length;
};

struct video_encode_packet_msg_t {
  voodoo_message_header_t header;
  uint8_t *data;
  uint32_t length;
  void *handle;
  int64_t timestamp;  // capture time on the internal clock
  int64_t time;       // the packet record's time field
};

struct video_encode_stats_msg_t {
  voodoo_message_header_t header;
  uint32_t width;
  uint32_t height;
  float fps;
  uint64_t frames;
  uint64_t encoder_drops;
  uint64_t process_drops;
};

struct video_decode_packet_msg_t {
  voodoo_message_header_t header;
  uint8_t *data;
  uint32_t length;
  void *handle;
};

struct video_decode_u32_msg_t {
  voodoo_message_header_t header;
  uint32_t value;
};

struct video_decode_stats_msg_t {
  voodoo_message_header_t header;
  uint32_t width;
  uint32_t height;
  float fps;
  uint32_t jb_packets;
  uint32_t jb_overflows;
  int64_t rtp_time_buffered;
  int64_t packet_delay_average;
  int64_t packet_delay_min;
  int64_t packet_delay_max;
  int64_t target_delay_average;
  int64_t target_delay_min;
  int64_t target_delay_max;
};
static_assert(sizeof(video_decode_stats_msg_t) == 88);

struct video_capture_status_msg_t {
  voodoo_message_header_t header;
  uint32_t status;
  uint32_t error;
};

struct video_capture_override_msg_t {
  voodoo_message_header_t header;
  uint8_t enable;
  image_t *image;
};

struct video_capture_stats_msg_t {
  voodoo_message_header_t header;
  uint32_t width;
  uint32_t height;
  float fps;
  uint64_t frames;
  float mean_fps;
};

// 12 bytes of "media_stats": width, height, frame rate with 8 fraction bits.
struct video_media_stats_t {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
};

enum : uint32_t {
  VIDEO_CAPTURE_STATUS_DISCONNECTED = 0,
  VIDEO_CAPTURE_STATUS_ACTIVE = 1,
  VIDEO_CAPTURE_STATUS_ASLEEP = 2,
  VIDEO_CAPTURE_STATUS_INVALID = 3,
};
const char *video_capture_status_to_string(int32_t status);

template <typename T>
inline void video_process_msg_header(T *msg, uint32_t type) {
  msg->header.type = type;
  msg->header.length = sizeof(T);
}
