// The least the media session needs of the Video component until it is
// built: creation succeeds, and starting, updating and stopping streams
// is logged and does nothing.

#include "phone/media/components/video/video_component.h"

#include "base/qzc/debug/debug.h"

bool video_init(lipsync_t *lipsync) {
  (void)lipsync;
  return true;
}

void video_start(phone_media_config_t *config) {
  (void)config;
  QZ_INFO(DEBUG_PVIDEO, "Start video");
}

void video_update(phone_media_config_t *config) {
  (void)config;
  QZ_INFO(DEBUG_PVIDEO, "Update video");
}

void video_stop() { QZ_INFO(DEBUG_PVIDEO, "Stop video"); }
