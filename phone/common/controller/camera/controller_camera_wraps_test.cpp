// The camera controller's neighbours as its tests play them: the device's
// frames, the state pushes and the far end's camera requests (wrapped at
// link time, see CMakeLists.txt).
#include <cstdio>

#define DEVICE_FRAME_RECORDER_WRAPS
#include "base/qzc/time/qz_time.h"
#include "tests/support/device_frame_recorder.h"

int64_t device_frame_clock() { return time_internal_clock(); }

extern "C" bool __wrap__Z29controller_pbx_control_camerajjj(uint32_t value, uint32_t sequence, uint32_t duration) {
  char text[96];
  snprintf(text, sizeof text, "CAMERA %u seq=%u duration=%u", value, sequence, duration);
  frame_world.requests.push_back(text);
  return true;
}
