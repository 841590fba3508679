#pragma once
// The video engine's local preview, shared by every window that shows it:
// started by the first holder, stopped when the last one lets go, so one
// window's stop never ends another's preview. Main thread only.

#include <functional>

class LocalPreview {
 public:
  static void acquire();
  static void release();
  static int holders();
  // Test build seam: what starting and stopping do (the engine's calls
  // when empty).
  static std::function<void()> &startHook();
  static std::function<void()> &stopHook();
};
