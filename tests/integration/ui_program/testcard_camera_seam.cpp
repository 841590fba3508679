// Linked into the journeys' build of the interface: its video engine takes
// the camera's pictures from the test card, a flat colour the journey knows
// (the colour's bytes are the picture's Y, U and V), so the self view and
// what reaches the party can be checked on a machine without a camera.
#include <cstdint>

#include "phone/media/softphone_video/vm_engine.h"

extern "C" bool __real__Z22softphone_video_createii(int32_t rate, int32_t unused);

extern "C" bool __wrap__Z22softphone_video_createii(int32_t rate, int32_t unused) {
  if (!__real__Z22softphone_video_createii(rate, unused)) return false;
  vm_capture_set_io_override(vm_camera_capture, "testcard", "type=static:colour=6e3cc8");
  return true;
}
