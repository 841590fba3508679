// The selected microphone, speaker and camera as the service learns them:
// at once while signalling is up, else at the next connection, and afresh
// after every reconnection.
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/controller/small/controller_small.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"

namespace {

bool peripheral_state_is_dirty = false;
bool got_peripheral_state = false;
bool has_subscribed = false;

// The chosen entry of a list, or none.
size_t selected(const model_device_list_t &list, controller_pbx_peripheral *out) {
  if (list.chosen >= list.count || list.chosen >= MODEL_DEVICE_LIST_MAX) return 0;
  *out = {list.entries[list.chosen].name, list.entries[list.chosen].model_id};
  return 1;
}

void report() {
  const model_phone_t *phone = model_get_phone();
  controller_pbx_peripheral mic, speaker, camera;
  controller_pbx_peripherals mics = {&mic, selected(phone->microphones, &mic)};
  controller_pbx_peripherals speakers = {&speaker, selected(phone->speakers, &speaker)};
  controller_pbx_peripherals cameras = {&camera, selected(phone->cameras, &camera)};
  controller_pbx_report_phone_peripherals(phone->device_model_number, &mics, &speakers, &cameras);
  peripheral_state_is_dirty = false;
}

void connected(qzloop_message *message, void *) {
  if (message->word1 != 0) {
    if (peripheral_state_is_dirty) report();
  } else if (got_peripheral_state) {
    peripheral_state_is_dirty = true;
  }
}

}  // namespace

void controller_peripherals_mark_dirty() {
  peripheral_state_is_dirty = true;
  got_peripheral_state = true;
  // Listening from the first mark on, connected or not, so that every later
  // connection gets a fresh report.
  if (!has_subscribed) {
    ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, connected, nullptr);
    has_subscribed = true;
  }
  if (controller_evsip_is_connected()) report();
}
