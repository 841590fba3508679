#include "phone/common/model/model_evsip_standin.h"

#include "phone/common/buildinfo/build_info.h"

// Stand-in until the phone model is built: one zeroed record with the build's
// own version and a desktop device type.

namespace {

model_phone_t phone;
bool phone_ready;

}  // namespace

model_phone_t *model_get_phone() {
  if (!phone_ready) {
    phone_ready = true;
    phone.device_type = 47;
    phone.firmware_version = (2u << 24) | (20u << 16) | 45u;
    phone.firmware_revision = QZ_BUILD_NUMBER;
  }
  return &phone;
}

void model_reset_disconnected() {}

void model_reset_pbx_state() { model_get_phone()->phone_id = 0; }

int model_messages_get_tunnel_id() { return -1; }
