// Linked into the call-audio test builds of the core: an option of those
// builds only that makes the Audio component drive the polled DTMF io
// "simple" instead of the desktop io. That io lists no devices, and the
// component opens no io without a microphone and a speaker, so the io it
// gets is "simple" under another name with one device of each kind.
#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io.h"

extern const char *audio_io_name;

namespace {

error_code list_one_device(io_t *, int direction, device_list_t *list) {
  if (direction != 0 && direction != 1) return ERROR_INVALID_ARGUMENT;
  *list = device_list_t{};
  list->count = 1;
  snprintf(list->devices[0].name, sizeof list->devices[0].name, "%s", direction ? "DTMF detector" : "DTMF digits");
  snprintf(list->devices[0].model, sizeof list->devices[0].model, "simple");
  snprintf(list->devices[0].id, sizeof list->devices[0].id, "simple-%d", direction);
  list->current_device = -1;
  list->preferred_device = 0;
  return ERROR_SUCCESS;
}

error_code use_simple_io(const char *, const char *, void *) {
  for (int i = 0; i < io_num; i++) {
    if (io_list[i].name == nullptr || strcmp(io_list[i].name, "simple") != 0) continue;
    io_ops_t ops = io_list[i];
    ops.name = "simple_listed";
    ops.io_list_devices = list_one_device;
    error_code err = io_register(&ops);
    if (err == ERROR_SUCCESS) audio_io_name = "simple_listed";
    return err;
  }
  return ERROR_NOT_FOUND;
}

}  // namespace

QZ_INITDATA(callaudio_simple_io_seam) {
  cmdline_option_register("audio_simple_io", use_simple_io, CMDLINE_NO_ARGUMENT, nullptr,
                          "The Audio component drives the polled DTMF io", nullptr);
}
