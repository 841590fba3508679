#pragma once
// The video engine as a test program runs it without Qt: created once per
// process, with the first camera the fake driver lists selected.

#include <gtest/gtest.h>

#include "tests/support/video_engine_first_camera.h"

inline ::testing::AssertionResult video_engine_start_with_first_camera() {
  if (!softphone_video_create(2048, 2048)) return ::testing::AssertionFailure() << "the engine was not created";
  if (!video_engine_select_first_camera()) return ::testing::AssertionFailure() << "no camera was listed";
  return ::testing::AssertionSuccess();
}
