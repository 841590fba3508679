#pragma once
// The video engine as a test program runs it without Qt: created once per
// process, with the first camera the fake driver lists selected.

#include <gtest/gtest.h>

#include <cstring>

#include "phone/media/softphone_video/softphone_video.h"
#include "tests/support/wait.h"

inline ::testing::AssertionResult video_engine_start_with_first_camera() {
  if (!softphone_video_create(2048, 2048)) return ::testing::AssertionFailure() << "the engine was not created";
  device_list_t list{};
  if (!wait_until([&] {
        softphone_video_get_device_list(&list);
        return list.count >= 1;
      }))
    return ::testing::AssertionFailure() << "no camera was listed";
  device_id_t id{};
  memcpy(id.model, list.devices[0].model, sizeof id.model);
  memcpy(id.id, list.devices[0].id, sizeof id.id);
  softphone_video_set_camera(&id);
  return ::testing::AssertionSuccess();
}
