#pragma once
// The video engine's first listed camera selected, for tests and
// benchmarks alike (no gtest).

#include <cstring>

#include "phone/media/softphone_video/softphone_video.h"
#include "tests/support/wait.h"

// False when the engine lists no camera within the wait.
inline bool video_engine_select_first_camera() {
  device_list_t list{};
  if (!wait_until([&] {
        softphone_video_get_device_list(&list);
        return list.count >= 1;
      }))
    return false;
  device_id_t id{};
  memcpy(id.model, list.devices[0].model, sizeof id.model);
  memcpy(id.id, list.devices[0].id, sizeof id.id);
  softphone_video_set_camera(&id);
  return true;
}
