#pragma once
// Platform-independent camera knowledge for capture back ends: classing a
// camera by name and identifiers, ordering modes and cameras, choosing a
// mode under a bit-rate budget, a table of known USB cameras, and turning a
// camera list into the registry's device list.

#include <cstddef>
#include <cstdint>

#include "codecs/io/io.h"

struct camera_mode_t {
  uint32_t width, height;
  uint32_t fps;
  uint32_t format;  // IMAGE_FORMAT; 27 for a pixel format the back end does not know
  void *handle;
  const char *format_name;
};

struct camera_capability_t {
  uint32_t mode_count;
  camera_mode_t mode;
  bool integrated;
  bool preferred;
  bool in_use;
  bool blacklisted;
  bool excessive;
  bool unusable;
  bool usable;
  void *device;
};

enum : int { CAMERA_MAX = 16, CAMERA_LINE_SIZE = 192 };

struct camera_device_t {
  char name[IO_DEVICE_TEXT_SIZE];
  char model[IO_DEVICE_TEXT_SIZE];
  char id[IO_DEVICE_TEXT_SIZE];
  camera_capability_t caps;
};

struct camera_list_t {
  int32_t count;
  camera_device_t cameras[CAMERA_MAX];
  int32_t preferred;
};

struct camera_mode_selector_t {
  int kbps;
  int max_image_size_pixels;
  uint32_t max_fps;
  bool verbose;
  uint32_t max_width, max_height;
  camera_mode_t widescreen;
  int widescreen_index;
  bool jpeg_allowed;
  uint32_t only_allow_format;
  bool mode_blacklist_active;
  camera_mode_t best;
  int best_index;
  char line[CAMERA_LINE_SIZE];
};

struct camera_table_entry_t {
  uint32_t vid, pid;
  int mode_count;
  const camera_mode_t *modes;
};

bool camera_is_blacklisted(const char *name, const char *model);
bool camera_is_integrated(const char *name, const char *model);
bool camera_is_preferred(const char *name, const char *model);
bool camera_is_excessive(const char *name, const char *model);
void camera_log_device(int index, const camera_device_t *camera);

bool camera_mode_less_than_comparator(const camera_mode_t *a, const camera_mode_t *b);
bool camera_capability_less_than_comparator(const camera_capability_t *a,
                                            const camera_capability_t *b);

void camera_mode_selector_init(camera_mode_selector_t *selector, int kbps, bool verbose,
                               const char *backend, const char *camera_name,
                               const char *camera_id);
void camera_mode_selector_set_jpeg_allowed(camera_mode_selector_t *selector, bool allowed);
void camera_mode_selector_set_only_allow_format(camera_mode_selector_t *selector,
                                                uint32_t format);
void camera_mode_selector_update(camera_mode_selector_t *selector, int index,
                                 const camera_mode_t *mode);
void camera_mode_selector_done(camera_mode_selector_t *selector);

// 0 and both ids, or 1 with both 0.
int camera_guess_usb_vid_pid_from_string(const char *text, uint32_t *vid, uint32_t *pid);
// Leaves `out` untouched when the pair is not known.
void camera_table_get_entry_with_vid_pid(uint32_t vid, uint32_t pid,
                                         const camera_table_entry_t **out);
void camera_mode_guess(const char *name, const char *identifier, int kbps, camera_mode_t *out);

void camera_list_to_device_selection(const camera_list_t *list, device_list_t *out);
void camera_list_set_preferred_device(camera_list_t *list);
