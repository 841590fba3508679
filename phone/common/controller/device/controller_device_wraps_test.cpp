// The device controller's neighbours as the tests play them: the requests
// are recorded, a status request is confirmed at once, and the video link is
// the one the test made.
#include <cstdio>
#include <cstring>

#include "phone/common/controller/device/controller_device_test_support.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/phone_media.h"

// One instance serves the whole test program, and nothing here empties it; a fixture has to assign
// a fresh one before its test.
device_test_world world;

namespace {

// These two stand outside world, so resetting world leaves them as they were.
int camera_lists;
uint32_t last_list_count;

// The format may use fewer than four values, as the extra ones are ignored by snprintf. Text
// beyond 127 characters is cut off.
void note(const char *format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  char text[128];
  snprintf(text, sizeof text, format, a, b, c, d);
  world.requests.push_back(text);
}

}  // namespace

// The buffer always has the full frame size with zeros after the payload, whatever length is
// stated. That lets a test claim more than it sends.
std::vector<uint8_t> device_test_frame(uint8_t type, const std::vector<uint8_t> &payload, int stated_length) {
  std::vector<uint8_t> frame(PCOMMS_FRAME_SIZE, 0);
  frame[2] = 1;
  frame[4] = type;
  frame[5] = 255;
  size_t length = stated_length < 0 ? payload.size() : static_cast<size_t>(stated_length);
  // The length is stored low byte first, so 1516 (0x05EC) becomes EC 05, while be32_bytes puts the
  // high byte first.
  frame[6] = static_cast<uint8_t>(length);
  frame[7] = static_cast<uint8_t>(length >> 8);
  size_t copied = payload.size() < PCOMMS_FRAME_DATA_SIZE ? payload.size() : PCOMMS_FRAME_DATA_SIZE;
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (copied) memcpy(frame.data() + PCOMMS_FRAME_HEADER_SIZE, payload.data(), copied);
  return frame;
}

void device_test_ploop() {
  // The static's initialiser runs on the first call only, so several suites can ask for the loop
  // and still share one.
  static bool made = ploop_create() == ERROR_SUCCESS;
  (void)made;
}

int device_test_camera_lists() { return camera_lists; }
uint32_t device_test_last_list_count() { return last_list_count; }

// High byte first: 0x00020003 becomes 00 02 00 03.
std::vector<uint8_t> be32_bytes(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

extern "C" {

void __wrap__Z26phone_media_update_camerasPK23phone_media_camera_list(const phone_media_camera_list *list) {
  camera_lists++;
  // Only the count is kept, so nothing here depends on the list outliving the call.
  last_list_count = list->count;
}

pcomms *__wrap__Z20phone_pcomms_contextv() { return world.link; }
// Success is reported without making a link; the context stays null until a test sets world.link.
error_code __wrap__Z19phone_pcomms_createv() { return ERROR_SUCCESS; }
int __wrap__Z24phone_pcomms_vmrs_switchv() { return 0; }
void __wrap__Z19phone_pcomms_updatev() {
  if (world.link) pcomms_update(world.link);
}
bool __wrap__Z25phone_pcomms_is_connectedv() { return world.link && pcomms_is_connected(world.link); }
void __wrap__Z23phone_pcomms_disconnectv() {
  // The request is noted even when there is no link to disconnect.
  world.requests.push_back("DISCONNECT");
  if (world.link) pcomms_disconnect(world.link);
}

void __wrap__Z27logging_remote_device_debugiPhm(int source, uint8_t *, size_t length) {
  world.debug_records.emplace_back(source, length);
}

bool __wrap__Z29controller_evsip_is_connectedv() { return world.evsip_up; }
void __wrap__Z18networking_restartv() { world.networking_restarts++; }
void __wrap__Z25state_update_push_by_typei(int type) { world.pushes.push_back(type); }

// The model already holds the new status when this returns, so the caller never sees a wait for
// confirmation.
bool __wrap__Z25controller_pbx_set_statusj(uint32_t status) {
  note("STATUS %u", status);
  model_get_phone()->phone_status = status;  // the service confirms at once
  return true;
}
bool __wrap__Z28controller_pbx_attach_devicejjjjj(uint32_t type, uint32_t firmware, uint32_t screens, uint32_t caps,
                                                  uint32_t caps2) {
  // Hex is written in lower case without leading zeros, so firmware 0x00A10203 reads fw=a10203 in
  // the text a test compares. The screens are left out of it.
  note("ATTACH_DEVICE %u fw=%x caps=%x/%x", type, firmware, caps, caps2);
  (void)screens;
  return true;
}
bool __wrap__Z28controller_pbx_detach_devicej(uint32_t type) {
  // The recorded word is REMOVE_DEVICE, not the function's detach, and tests have to look for
  // that.
  note("REMOVE_DEVICE %u", type);
  return true;
}
bool __wrap__Z34controller_pbx_attach_audio_devicej(uint32_t type) {
  note("ATTACH_AUDIO_DEVICE %u", type);
  return true;
}
bool __wrap__Z34controller_pbx_update_video_devicev() {
  // The format prints no number; the 0 is there because note's first value has no default.
  note("UPDATE_VIDEO_DEVICE", 0);
  return true;
}
bool __wrap__Z25controller_pbx_audio_mutev() {
  note("AUDIO_MUTE", 0);
  return true;
}
bool __wrap__Z33controller_pbx_report_aec_latencyj(uint32_t latency) {
  note("AEC_LATENCY %u", latency);
  return true;
}
}
