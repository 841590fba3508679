#pragma once
// What the attached video device last reported, kept for the local API's
// state parts and the camera and media controllers. Written on "main_thread"
// by the device controller only.

#include <cstdint>

#include "base/qzc/time/qz_time.h"
#include "phone/common/controller/controller_device_layout.h"
#include "phone/common/controller/controller_devices.h"

enum : uint32_t {
  DEVICE_PC_INPUTS = 6,
  DEVICE_STATS_RECORDS = 3,  // video transmit, video receive, PC
  DEVICE_LAYOUT_LANGUAGE_NONE = 23,
};

struct controller_device_stats {
  uint32_t stream_id, width, height;
  uint32_t framerate;  // 1/256 frames per second
};

// What the media controller last sent the device; cleared whenever a device
// connects or goes, so that a new device gets the whole state. A value
// counts as sent only once its frame went out.
struct controller_device_sent {
  bool call_state_valid;
  uint32_t call_state, video_availability;
  bool audio_mute_valid, video_mute_valid;
  uint32_t audio_mute, video_mute;
  device_layout layouts[DEVICE_MAX_SCREENS];
  bool playing_zav;
};

struct controller_device_record {
  uint32_t firmware, revision;  // the main device's HELLO
  uint32_t screens;
  bool standby, tv_standby, ptz_supported;
  uint32_t echo_latency;
  uint32_t active_camera;
  controller_camera_record cameras[CONTROLLER_CAMERAS];
  uint32_t pc_input_count;
  uint32_t pc_inputs[DEVICE_PC_INPUTS];
  uint32_t active_pc_input;
  qz_time pc_time;
  controller_device_stats stats[DEVICE_STATS_RECORDS];
  qz_time stats_time;
  uint32_t layout_language;
  controller_device_sent sent;
};

controller_device_record *controller_device_get_record();
// Back to nothing sent, both layouts the default.
void controller_device_sent_reset();
