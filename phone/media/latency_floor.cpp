/*
 * Turns the video's latency into an audio floor and keeps the last floor with the time from which
 * it applies, so repeated steps return it once that time has come.
 */
#include "phone/media/latency_floor.h"

int32_t latency_floor_for(int64_t video_ms, uint32_t kind) {
  // Device kinds 2, 5 and 6 decode and show more slowly than the others.
  int64_t device_ms = (kind == 2 || kind == 5 || kind == 6) ? 100 : 60;
  int64_t x = video_ms + device_ms - 150;
  int64_t r = x % 10;
  // Rounds up to the next ten: 203 ms with kind 2 gives 153, then 160.
  if (r != 0) x += 10 - r;
  return static_cast<int32_t>(x < 30 ? 30 : x > 400 ? 400 : x);
}

int32_t latency_floor_step(latency_floor_t *f, bool video_running, bool audio_running, int64_t video_ms,
                           uint32_t kind, qz_time now) {
  int32_t floor = 30;
  qz_time apply = now;
  if (video_running)
    floor = latency_floor_for(video_ms, kind);
  else if (audio_running)
    apply = now + qz_dur_from_secs(2);
  // Only a changed floor sets a new time; otherwise each step would push the 2 s delay further
  // off.
  if (floor != f->floor_ms) {
    f->floor_ms = floor;
    f->apply = apply;
  }
  return f->apply != -1 && f->apply <= now ? f->floor_ms : -1;
}
