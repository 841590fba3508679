#pragma once
// A screenshot of the whole private X display, without the pointer, as a
// journey takes one of each step it drives.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/test_process.h"

inline void x11_screenshot(const std::filesystem::path &out) {
  std::string said;
  test_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1280x800", "-i",
            getenv("DISPLAY"), "-frames:v", "1", out.string()},
           &said);
  EXPECT_TRUE(std::filesystem::exists(out)) << said;
}
