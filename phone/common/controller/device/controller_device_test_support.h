#pragma once
// What the device controller's tests see of the service, the state pushes
// and the link (wrapped at link time, see CMakeLists.txt).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/transport/pcomms.h"

struct device_test_world {
  bool evsip_up = true;
  std::vector<std::string> requests;  // "ATTACH_DEVICE 3 caps=3e00/0", "STATUS 2", ...
  std::vector<int> pushes;
  int networking_restarts = 0;
  pcomms *link = nullptr;  // the engine link, or null
  std::vector<std::pair<int, size_t>> debug_records;  // source and length of each
};
extern device_test_world world;

// A pcomms frame of type with the payload bytes.
std::vector<uint8_t> device_test_frame(uint8_t type, const std::vector<uint8_t> &payload, int stated_length = -1);
std::vector<uint8_t> be32_bytes(std::initializer_list<uint32_t> values);

// The complete capture-device lists handed to the media components.
int device_test_camera_lists();
uint32_t device_test_last_list_count();

// The phone loop, made once for the whole test program.
void device_test_ploop();
