#pragma once
// The microphones, speakers and cameras the user can choose.

#include <cstdint>

#include "phone/common/controller/controller_device_state.h"

enum : uint32_t { DEVICE_LIST_MAX = 16 };

// A list of microphones, speakers or cameras the user can choose.
struct device_list_entry {
  char name[DEVICE_TEXT_SIZE];
  char model_id[DEVICE_TEXT_SIZE];
  char unique_id[DEVICE_TEXT_SIZE];
};
struct device_list_t {
  int64_t counter;
  uint32_t count;
  int32_t current, preferred;
  device_list_entry devices[DEVICE_LIST_MAX];
};
enum : uint32_t { DEVICE_LIST_MICROPHONES, DEVICE_LIST_SPEAKERS, DEVICE_LIST_CAMERAS };
device_list_t *model_get_device_list(uint32_t kind);
