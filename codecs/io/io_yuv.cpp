// Raw I420 frames appended to files named from a numbered pattern.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/io_file_name.h"

namespace {

// Writes I420 pictures as bare planes, with no header, to files whose paths come from a pattern
// and a running number. yuv_set_parameter checks and stores the pattern; yuv_output_image then
// builds the path, opens the file, writes and closes it within one call, so no file stays open
// between pictures.
struct yuv_io_t {
  char pattern[IO_FILE_NAME_SIZE];
  int counter;
};

error_code yuv_set_parameter(io_t *io, const char *name, const char *value) {
  if (strcmp(name, "filename") != 0 && strcmp(name, "dir") != 0) return ERROR_INVALID_ARGUMENT;
  if (value == nullptr || io_file_pattern_check(value) != ERROR_SUCCESS)
    return ERROR_INVALID_ARGUMENT;
  return io_file_name_set(io_priv<yuv_io_t>(io)->pattern, value);
}

error_code yuv_output_image(io_t *io, image_t *im) {
  yuv_io_t *s = io_priv<yuv_io_t>(io);
  // The number is taken before the checks, so a refused picture still uses one up.
  const int number = ++s->counter;
  if (im->format != IMAGE_FORMAT_I420) return ERROR_INVALID_ARGUMENT;
  char path[IO_FILE_PATH_SIZE];
  if (io_file_pattern_path(path, s->pattern, number) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
  FILE *f = io_file_open(path, "ab");
  if (f == nullptr) {
    QZ_WARN(DEBUG_BASE, "Failed to open %s for writing.", path);
    return ERROR_INVALID_ARGUMENT;
  }
  bool ok = io_write_i420(f, im);
  // Buffered data may reach the disk only here, so a failed close counts as a failed write.
  if (fclose(f) != 0) ok = false;
  return ok ? ERROR_SUCCESS : ERROR_IO;
}

}  // namespace

QZ_INITDATA(io_yuv_register) {
  const io_ops_t ops = {
      .nice_name = "Raw YUV image",
      .name = "yuv",
      .io_create = io_priv_create<yuv_io_t>,
      .io_open = io_nothing,
      .io_close = io_nothing,
      .io_destroy = io_priv_free,
      .io_set_parameter = yuv_set_parameter,
      .io_get_parameter = io_get_refused,
      .output_image = yuv_output_image,
  };
  io_register(&ops);
}
