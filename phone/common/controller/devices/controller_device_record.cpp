#include "phone/common/controller/controller_device_record.h"

namespace {

controller_device_record record;

}  // namespace

controller_device_record *controller_device_get_record() { return &record; }

controller_camera_record *controller_device_camera(uint32_t index) {
  return index < CONTROLLER_CAMERAS ? &record.cameras[index] : nullptr;
}

uint32_t controller_device_screens() { return record.screens; }
