#pragma once
// The attached device and the service as the media and camera controllers'
// tests see them: frames sent to the device and requests to the service are
// recorded, and the device can be made to refuse frames (a link that stopped
// reading). The one file of a test program that defines
// DEVICE_FRAME_RECORDER_WRAPS before including it gets the link-time wraps of
// controller_device_send_frame, controller_evsip_is_connected and
// state_update_push_by_type.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/debug/error.h"

struct recorded_frame {
  uint8_t type;
  std::vector<uint8_t> payload;
  int64_t at;  // the internal clock when it went out
};

struct device_frame_world {
  std::vector<recorded_frame> frames;
  std::vector<std::string> requests;
  std::vector<int> pushes;
  bool device_refuses = false;
  bool evsip_up = true;
  std::vector<recorded_frame> of(uint8_t type) const {
    std::vector<recorded_frame> out;
    for (const recorded_frame &f : frames)
      if (f.type == type) out.push_back(f);
    return out;
  }
  int count(const std::string &request) const {
    int n = 0;
    for (const std::string &r : requests) n += r == request;
    return n;
  }
};

inline device_frame_world frame_world;

inline uint32_t be32_at(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The instant a frame is recorded with; the test program defines it.
int64_t device_frame_clock();

#ifdef DEVICE_FRAME_RECORDER_WRAPS
extern "C" {

bool __wrap__Z28controller_device_send_framehPKvmP10error_code(uint8_t type, const void *payload, size_t length,
                                                                       error_code *result) {
  if (frame_world.device_refuses) {
    if (result) *result = ERROR_TRY_AGAIN;
    return false;
  }
  const uint8_t *p = static_cast<const uint8_t *>(payload);
  frame_world.frames.push_back({type, std::vector<uint8_t>(p, p + length), device_frame_clock()});
  if (result) *result = ERROR_SUCCESS;
  return true;
}

bool __wrap__Z29controller_evsip_is_connectedv() { return frame_world.evsip_up; }
void __wrap__Z25state_update_push_by_typei(int type) { frame_world.pushes.push_back(type); }
}
#endif
