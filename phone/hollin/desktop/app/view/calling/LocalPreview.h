#pragma once
// The video engine's local preview, shared by the windows that show it:
// started by the first holder, stopped when the last one lets go, so one
// window's stop never ends another's preview. Windows are given the one
// they share when they are made; the program's is the engine's. Main
// thread only.

#include <functional>

class LocalPreview {
 public:
  // What starting and stopping do; empty: the engine's calls.
  explicit LocalPreview(std::function<void()> start = {}, std::function<void()> stop = {});
  LocalPreview(const LocalPreview &) = delete;
  LocalPreview &operator=(const LocalPreview &) = delete;

  // The engine's one preview, for windows made without one of their own.
  static LocalPreview &engine();

  void acquire();
  void release();
  int holders() const { return count_; }

 private:
  std::function<void()> start_, stop_;
  int count_ = 0;
};
