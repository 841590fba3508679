// The attached device's PC inputs: only an input with a source on it can be
// shown.
#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_be32.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/device/controller_device.h"

namespace {

constexpr uint8_t FRAME_ACTIVE_PC_INPUT = 20;
constexpr uint32_t PC_INPUT_SOURCE_ATTACHED = 1;

}  // namespace

bool controller_pc_select(uint32_t index) {
  controller_device_record *r = controller_device_get_record();
  uint32_t count = r->pc_input_count < DEVICE_PC_INPUTS ? r->pc_input_count : DEVICE_PC_INPUTS;
  if (index >= count || r->pc_inputs[index] != PC_INPUT_SOURCE_ATTACHED) return false;
  uint8_t payload[4];
  controller_put_be32(payload, index);
  error_code err = ERROR_SUCCESS;
  if (!controller_device_send_frame(FRAME_ACTIVE_PC_INPUT, payload, sizeof payload, &err)) {
    QZ_WARN(DEBUG_PHONE, "Failed to send pc input select message (res=%p{error})", &err);
    return false;
  }
  r->active_pc_input = index;
  return true;
}
