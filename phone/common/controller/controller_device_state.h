#pragma once
// What the device and media controllers tell the local API's state parts
// about the attached video device, cameras and volumes.

#include <cstdint>

enum : uint32_t {
  DEVICE_MAX_SCREENS = 2,
  DEVICE_CAMERA_SLOTS = 3,
  DEVICE_TEXT_SIZE = 512,
};

// One screen's display layout: content numbers (2 remote video, 3 local
// screen, 4 remote content) and the picture-in-picture offset.
struct controller_device_layout {
  uint32_t main_display, pip1, pip2;
  int32_t pip_x, pip_y;
};

struct controller_device_camera {
  uint32_t state;  // 0 not connected, 1 connecting, 2 ready
  char name[DEVICE_TEXT_SIZE];
};

// The attached video device (type 0: none).
struct controller_device_attached {
  uint32_t type;
  uint32_t version;  // encoded as %p{fw} prints it
  uint32_t revision;
  uint32_t screens;
  controller_device_layout layouts[DEVICE_MAX_SCREENS];
  uint32_t active_camera;
  struct controller_device_camera cameras[DEVICE_CAMERA_SLOTS];  // a function shares the name
  uint32_t pc_input_state;
  bool standby, tv_standby;
};
void controller_device_get_attached(controller_device_attached *out);
bool controller_device_rs_supports_multiple_cameras();

// A stream's resolution as the attached device last reported it.
struct controller_device_resolution {
  uint32_t width, height;
  uint32_t framerate;  // 1/256 frames per second
};
// 0 video send, 1 video receive, 2 content.
void controller_device_get_resolution(uint32_t stream, controller_device_resolution *out);

// Audio devices: 0 none, 1 ringer, 2 handset, 3 speaker, 4 headset, 5 video
// adjunct, 6 forced.
uint32_t controller_media_get_ringing_device();
uint32_t controller_media_get_volume();
uint32_t controller_volume_get_for_device(uint32_t device);

// The bandwidth test's media availability state (8 and 9 while it runs).
uint32_t controller_bandwidth_test_media_availability();
