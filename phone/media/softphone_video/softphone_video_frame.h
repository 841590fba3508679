#pragma once
// The frame API: the only way the screens take pictures from the engine.
// A caller takes the newest picture of a layout, then copies it into its
// own planes or gives it back.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"

struct exported_image {
  image_t *image;  // opaque to the caller
  int32_t stream_id;
  int32_t serial;
  uint32_t format;
  int32_t width;
  int32_t height;
  uint8_t *plane[4];
  int32_t pitch[4];
};

// The row pitch of every plane copy_frame writes, chroma included.
inline int32_t softphone_video_copy_pitch(int32_t width) { return (width + 31) & ~31; }

// 0 and a picture the caller must give back; 2 for a layout outside 1..4,
// 1 while the layout's lane is not running, 12 before its first picture,
// 15 when the caller's own stream id and serial (serial not -1) already
// name the newest picture.
error_code softphone_video_get_frame(uint32_t layout, exported_image *e);
// Copies into e->plane as e->format (3 I420, 4 NV12; others copy nothing)
// at softphone_video_copy_pitch, then gives the picture back. Always 0.
error_code softphone_video_copy_frame(exported_image *e);
void softphone_video_release_frame(exported_image *e);
error_code softphone_video_get_layout_frame(uint32_t layout, image_t **picture, int32_t *serial, int32_t *stream_id);
