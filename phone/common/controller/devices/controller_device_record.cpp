/*
 * Holds the single device record of the process and hands out pointers into it, so callers share
 * and edit the same state. It also fills layouts with their defaults, which resetting the sent
 * part relies on.
 */
#include "phone/common/controller/controller_device_record.h"

#include <cstring>

namespace {

controller_device_record record;

}  // namespace

controller_device_record *controller_device_get_record() { return &record; }

controller_camera_record *controller_device_camera(uint32_t index) {
  // An index at or past CONTROLLER_CAMERAS gives null.
  return index < CONTROLLER_CAMERAS ? &record.cameras[index] : nullptr;
}

uint32_t controller_device_screens() { return record.screens; }

void controller_device_layout_default(device_layout *layout) {
  memset(layout, 0, sizeof *layout);
  layout->main = {LAYOUT_OFF, 0, 0, LAYOUT_CANVAS_WIDTH, LAYOUT_CANVAS_HEIGHT};
  layout->inset[0] = {LAYOUT_OFF, 1376, 476, 0, 0};
  layout->inset[1] = {LAYOUT_OFF, 0, 0, 0, 0};
}

void controller_device_sent_reset() {
  memset(&record.sent, 0, sizeof record.sent);
  // Follows the clearing because default layouts hold non-zero positions and sizes.
  for (device_layout &l : record.sent.layouts) controller_device_layout_default(&l);
}
