#pragma once
// Received-packet loss in short windows, as the QZV receive path measures
// it and the decoder's loss reports carry it.

#include <cstdint>

#include "base/qzc/time/qz_time.h"

constexpr int QZV_LOSS_WINDOW_MS = 99;

// Counter k counts the windows with k lost packets; windows with more than
// 7 only count in `windows`.
struct qzv_loss_stats_t {
  uint32_t windows_with_losses[8];
  uint32_t windows;
};

struct qzv_loss_window_t {
  bool open;
  qz_time start;
  int32_t lost;
};

// Adds `lost` packets (missing before the one that arrived at `now`).
void qzv_loss_stats_add(qzv_loss_stats_t *stats, qzv_loss_window_t *window, qz_time now, int32_t lost);
