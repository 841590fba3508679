#pragma once
// The camera, media and volume controllers as the local API reaches them.

#include <cstdint>

enum : uint32_t {
  CONTROLLER_CAMERAS = 3,
  CONTROLLER_CAMERA_NAME_SIZE = 256,
  CAMERA_DESTINATION_NEAR = 0,
  CAMERA_DESTINATION_FAR = 1,
};

// Audio devices.
enum : uint32_t {
  AUDIO_DEVICE_NONE = 0,
  AUDIO_DEVICE_RINGER = 1,
  AUDIO_DEVICE_HANDSET = 2,
  AUDIO_DEVICE_SPEAKER = 3,
  AUDIO_DEVICE_HEADSET = 4,
  AUDIO_DEVICE_VIDEO_ADJUNCT = 5,
  AUDIO_DEVICE_FORCE_CSD = 6,
};

// One camera of the attached video device: status 0 absent, 1 present,
// 2 connected.
struct controller_camera_record {
  uint32_t status;
  char name[CONTROLLER_CAMERA_NAME_SIZE];
};

// Camera 0 to 2 of the attached device, or null.
controller_camera_record *controller_device_camera(uint32_t index);
bool controller_camera_select(uint32_t index);
// The number of screens of the attached display; 0 without a device.
uint32_t controller_device_screens();
// Starts moving the near (0) or far (1) end's camera; stops it.
void controller_camera_start_action(uint32_t destination, const uint32_t *values, uint32_t count);
void controller_camera_stop_action(uint32_t destination);

uint32_t controller_media_get_audio_device();
uint32_t controller_media_get_ringing_device();
// 0 to 10.
uint32_t controller_volume_get_for_device(uint32_t device);
void controller_volume_set(uint32_t device, uint32_t volume, bool save);
