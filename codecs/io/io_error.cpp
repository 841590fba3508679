// Answers every picture read or write with a chosen code and pretends to
// have one device.

#include <cstdlib>
#include <cstring>

#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"

namespace {

// Zeroed on create, so both directions answer 0 until a parameter changes them.
struct error_io_t {
  uint32_t input_code;
  uint32_t output_code;
};

error_io_t *state_of(io_t *io) { return io_priv<error_io_t>(io); }

// Accepts whole decimal numbers from 0 to 41. The code is written only on success, so refused text
// such as "3x" or "42" keeps the previous one.
bool read_code(const char *value, uint32_t *code) {
  if (value == nullptr || *value == '\0') return false;
  char *end = nullptr;
  const long v = strtol(value, &end, 10);
  if (*end != '\0' || v < 0 || v > 41) return false;
  *code = static_cast<uint32_t>(v);
  return true;
}

error_code err_set_parameter(io_t *io, const char *name, const char *value) {
  error_io_t *s = state_of(io);
  if (strcmp(name, "input") == 0)
    return read_code(value, &s->input_code) ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "output") == 0)
    return read_code(value, &s->output_code) ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  // Accepted without effect; the value is not looked at.
  if (strcmp(name, "bitrate") == 0 || strcmp(name, "power_line_frequency") == 0)
    return ERROR_SUCCESS;
  return ERROR_INVALID_ARGUMENT;
}

// Answers only "list_devices", and only when the buffer holds a complete device_list_t.
error_code err_get_parameter(io_t *, const char *name, void *buffer, size_t size) {
  if (strcmp(name, "list_devices") != 0 || buffer == nullptr || size < sizeof(device_list_t))
    return ERROR_INVALID_ARGUMENT;
  auto *list = static_cast<device_list_t *>(buffer);
  // Constant, so repeated queries show no change in the device list.
  list->generation = 1;
  list->count = 1;
  list->current_device = 0;
  device_entry_t &d = list->devices[0];
  // Each text fills 6 bytes of its 512; this clears the rest.
  memset(&d, 0, sizeof d);
  strcpy(d.name, "error");
  strcpy(d.model, "error");
  strcpy(d.id, "error");
  return ERROR_SUCCESS;
}

// Neither the picture nor the capture time is written, even when the chosen code is 0.
error_code err_input_image(io_t *io, image_t *, qz_time *) {
  return static_cast<error_code>(state_of(io)->input_code);
}
error_code err_output_image(io_t *io, image_t *) {
  return static_cast<error_code>(state_of(io)->output_code);
}

}  // namespace

QZ_INITDATA(io_error_register) {
  // Open and close have nothing to do, since the state lives from create to destroy.
  const io_ops_t ops = {
      .nice_name = "Error",
      .name = "error",
      .io_create = io_priv_create<error_io_t>,
      .io_open = io_nothing,
      .io_close = io_nothing,
      .io_destroy = io_priv_free,
      .io_set_parameter = err_set_parameter,
      .io_get_parameter = err_get_parameter,
      .input_image = err_input_image,
      .output_image = err_output_image,
  };
  io_register(&ops);
}
