// A camera list handed out as the registry's device list, and the list's
// preferred camera by name and mode.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/io/device/camera.h"

void camera_list_to_device_selection(const camera_list_t *list, device_list_t *out) {
  // Entries past the copied count stay zeroed, with empty texts.
  memset(out, 0, sizeof *out);
  // Keeps the loop inside the fixed array: a count of -1 becomes 0, and 20 becomes 16.
  const int n = list->count < 0 ? 0 : (list->count > CAMERA_MAX ? CAMERA_MAX : list->count);
  out->count = n;
  out->preferred_device = list->preferred;
  for (int i = 0; i < n; i++) {
    memcpy(out->devices[i].name, list->cameras[i].name, IO_DEVICE_TEXT_SIZE);
    memcpy(out->devices[i].model, list->cameras[i].model, IO_DEVICE_TEXT_SIZE);
    memcpy(out->devices[i].id, list->cameras[i].id, IO_DEVICE_TEXT_SIZE);
  }
}

void camera_list_set_preferred_device(camera_list_t *list) {
  list->preferred = 0;
  const int n = list->count < 0 ? 0 : (list->count > CAMERA_MAX ? CAMERA_MAX : list->count);
  for (int i = 0; i < n; i++) {
    const camera_device_t &c = list->cameras[i];
    const camera_mode_t &m = c.caps.mode;
    // Checked before the mode, so a known good camera wins even with a zero mode, and the first
    // one found ends the scan.
    if (camera_is_preferred(c.name, c.id)) {
      list->preferred = i;
      QZ_INFO(DEBUG_IO, "Found known good webcam at %d (best mode %dx%d@%d)", i,
              static_cast<int>(m.width), static_cast<int>(m.height), static_cast<int>(m.fps));
      return;
    }
    const camera_device_t &cur = list->cameras[list->preferred];
    const camera_mode_t &k = cur.caps.mode;
    // A camera without a complete mode cannot displace the current choice, though camera 0 remains
    // the default whatever its mode.
    if (m.width == 0 || m.height == 0 || m.fps == 0) continue;
    if (c.caps.integrated && !cur.caps.integrated) continue;
    // External beats integrated first, then height, then frame rate; width never decides. An
    // external 640x480 replaces an integrated 1280x720, and between two external cameras 1080
    // lines at 30 beat 720 at 60. Ties keep the earlier camera.
    if ((cur.caps.integrated && !c.caps.integrated) || m.height > k.height ||
        (m.height == k.height && m.fps > k.fps)) {
      QZ_INFO(DEBUG_IO, "Preferring %d; %dx%d@%d > %dx%d@%d, flags %d %d", i,
              static_cast<int>(m.width), static_cast<int>(m.height), static_cast<int>(m.fps),
              static_cast<int>(k.width), static_cast<int>(k.height), static_cast<int>(k.fps),
              c.caps.integrated ? 1 : 0, cur.caps.integrated ? 1 : 0);
      list->preferred = i;
    }
  }
}
