/*
 * Counts holders, calling start only when the count goes from 0 to 1 and stop only when it returns
 * to 0.
 */
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"

#include "phone/media/softphone_video/softphone_video.h"

LocalPreview::LocalPreview(std::function<void()> start, std::function<void()> stop)
    : start_(start ? std::move(start) : std::function<void()>(softphone_video_local_preview_start)),
      stop_(stop ? std::move(stop) : std::function<void()>(softphone_video_local_preview_stop)) {}

LocalPreview &LocalPreview::engine() {
  static LocalPreview preview;
  return preview;
}

void LocalPreview::acquire() {
  if (count_++ > 0) return;
  start_();
}

void LocalPreview::release() {
  // A release with no holder leaves the count at 0 and stops nothing.
  if (count_ == 0 || --count_ > 0) return;
  stop_();
}
