#include "codecs/video/h264/rtp/qzv_loss_stats.h"

void qzv_loss_stats_add(qzv_loss_stats_t *stats, qzv_loss_window_t *window, qz_time now, int32_t lost) {
  if (!window->open) {
    *window = {true, now, 0};
  } else if (now - window->start >= qz_dur_from_ms(QZV_LOSS_WINDOW_MS)) {
    stats->windows++;
    if (window->lost >= 0 && window->lost < 8) stats->windows_with_losses[window->lost]++;
    *window = {true, now, 0};
  }
  window->lost += lost;
}
