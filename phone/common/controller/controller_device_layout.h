#pragma once
// What the attached video device draws on each screen: a main picture and
// up to two insets, each one kind of content, on a 1920 by 1080 canvas.

#include <cstddef>
#include <cstdint>

#include "phone/common/controller/controller_device_state.h"

// The content kind of a picture.
enum vm_pcomms_layout : uint32_t {
  LAYOUT_OFF = 0,
  LAYOUT_SELF_VIEW = 1,
  LAYOUT_VIDEO = 2,
  LAYOUT_LOCAL_PC = 3,
  LAYOUT_SHARED_PC = 4,
  LAYOUT_NO_REMOTE_VIDEO = 5,
  LAYOUT_NO_REMOTE_PC = 6,
  LAYOUT_DEBUG = 7,
  LAYOUT_FILLER_SCREEN = 8,
  LAYOUT_REMOTE_MUTE = 9,
  LAYOUT_NO_REMOTE_BOTH = 10,
  LAYOUT_SCHEDULED_CONF = 11,
  LAYOUT_SCHEDULED_CONF_NOW = 12,
  LAYOUT_HIDDEN = 13,  // inside the core only: sent as OFF
  LAYOUT_CONF_VIDEO = 14,
  LAYOUT_SLEEP = 15,
  LAYOUT_VIDEO_ACTIVE_SPEAKER = 16,
};

enum : int32_t {
  LAYOUT_CANVAS_WIDTH = 1920,
  LAYOUT_CANVAS_HEIGHT = 1080,
};

struct device_layout_picture {
  uint32_t kind;
  int32_t x, y, width, height;
};

struct device_layout {
  device_layout_picture main;
  device_layout_picture inset[2];
  uint32_t await_seq_no;
};

const char *vm_pcomms_layout_to_str(uint32_t kind);
void controller_device_layout_default(device_layout *layout);
// Fills count layouts, one per screen (nothing for 0), and moves the
// current call's screen sharing at the service along.
void controller_device_layout_generate(device_layout *layouts, uint32_t count);

enum : size_t {
  LAYOUT_STRINGS_MAX = 32,
  LAYOUT_STRING_TEXT = 1512,
};
struct layout_strings {
  uint32_t count;
  struct {
    int32_t id;
    char text[LAYOUT_STRING_TEXT];
  } entries[LAYOUT_STRINGS_MAX];
};
void controller_device_layout_string_add(layout_strings *strings, int32_t id, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A frame of type 74 for the entry; the payload's length.
size_t controller_device_layout_string_to_frame(const layout_strings *strings, uint32_t index, uint8_t *frame);
size_t controller_device_layout_string_finished_frame(uint8_t *frame);
