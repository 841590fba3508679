#pragma once
// Messages of the display (kind 4) and scale (kind 5) processes.

#include <cstdint>

#include "base/image/image.h"
#include "codecs/video/voodoo/voodoo.h"

enum : uint32_t {
  VIDEO_MSG_IMAGE = 0,
  VIDEO_MSG_CONFIG = 1,
  VIDEO_DISPLAY_MAX_LANES = 3,
};

struct video_display_lane_config_t {
  uint32_t enabled;
  uint32_t width;
  uint32_t height;
  int32_t x;
  int32_t y;
};

struct video_display_image_msg_t {
  voodoo_message_header_t header;  // type 0
  int32_t lane;
  image_t *picture;
};

struct video_display_config_msg_t {
  voodoo_message_header_t header;  // type 1
  uint32_t unused[2];
  video_display_lane_config_t lanes[VIDEO_DISPLAY_MAX_LANES];
};

typedef void (*video_display_enable_func_t)(int display_index, int on);

struct video_scale_config_t {
  uint32_t enabled;
  uint32_t input_format;
  int32_t input_width;
  int32_t input_height;
  int32_t input_third;
  uint32_t output_format;
  int32_t output_width;
  int32_t output_height;
  int32_t output_third;
  uint32_t unused[5];
};

struct video_scale_image_msg_t {
  voodoo_message_header_t header;  // type 0, length 16
  image_t *picture;
};

struct video_scale_config_msg_t {
  voodoo_message_header_t header;  // type 1
  video_scale_config_t config;
};
