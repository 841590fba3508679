// The "qzif" media io back end: pictures in from, and out to, one file.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/qzif/qzif.h"

namespace {

struct qzif_io_t {
  char path[256];
};

error_code qzif_io_set_parameter(io_t *io, const char *name, const char *value) {
  if (name == nullptr || name[0] != '\0' || value == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strlen(value) >= sizeof(qzif_io_t::path)) return ERROR_INVALID_ARGUMENT;
  strcpy(io_priv<qzif_io_t>(io)->path, value);
  return ERROR_SUCCESS;
}

error_code qzif_input_image(io_t *io, image_t *picture, qz_time *time) {
  QZ_DEBUG(DEBUG_IO, "About to input qzif");
  const error_code e = qzif_load_image_from_file(picture, io_priv<qzif_io_t>(io)->path);
  if (e != ERROR_SUCCESS) return e;
  if (time != nullptr) *time = time_internal_clock();
  QZ_DEBUG(DEBUG_IO, "Successfully inputted qzif");
  QZ_TRACE(DEBUG_IO, "format=%d, width=%d, height=%d", static_cast<int>(picture->format), picture->width,
           picture->height);
  QZ_TRACE(DEBUG_IO, "raw=%p, raw_size=%d", static_cast<void *>(picture->raw), picture->raw_size);
  QZ_TRACE(DEBUG_IO, "plane0=%p, plane1=%p, plane2=%p, plane3=%p", static_cast<void *>(picture->plane[0]),
           static_cast<void *>(picture->plane[1]), static_cast<void *>(picture->plane[2]),
           static_cast<void *>(picture->plane[3]));
  return e;
}

error_code qzif_output_image(io_t *io, image_t *picture) {
  if (picture == nullptr) return ERROR_INVALID_ARGUMENT;
  return qzif_save_image_to_file(picture, io_priv<qzif_io_t>(io)->path, picture->format);
}

}  // namespace

QZ_INITDATA(registration_constructor_io_qzif) {
  const io_ops_t ops = {
      .nice_name = "Quorvane image format",
      .name = "qzif",
      .io_create = io_priv_create<qzif_io_t>,
      .io_open = io_nothing,
      .io_close = io_nothing,
      .io_destroy = io_priv_free,
      .io_set_parameter = qzif_io_set_parameter,
      .io_get_parameter = io_get_refused,
      .input_image = qzif_input_image,
      .output_image = qzif_output_image,
  };
  io_register(&ops);
}
