#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"

#include "phone/media/softphone_video/softphone_video.h"

namespace {
int count = 0;
}

std::function<void()> &LocalPreview::startHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()> &LocalPreview::stopHook() {
  static std::function<void()> hook;
  return hook;
}

void LocalPreview::acquire() {
  if (count++ > 0) return;
  if (startHook()) startHook()();
  else softphone_video_local_preview_start();
}

void LocalPreview::release() {
  if (count == 0 || --count > 0) return;
  if (stopHook()) stopHook()();
  else softphone_video_local_preview_stop();
}

int LocalPreview::holders() { return count; }
