// Swallows pictures.

#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"

namespace {

// Accepts any parameter and any picture and keeps nothing, so create only clears priv, and open,
// close and destroy can share one function that has nothing to release.
error_code sink_create(io_t *io) {
  io->priv = nullptr;
  return ERROR_SUCCESS;
}
error_code sink_set_parameter(io_t *, const char *, const char *) { return ERROR_SUCCESS; }
// The picture is not looked at, so even a null one is accepted.
error_code sink_output_image(io_t *, image_t *) { return ERROR_SUCCESS; }

}  // namespace

QZ_INITDATA(io_sink_register) {
  const io_ops_t ops = {
      .nice_name = "Null sink",
      .name = "sink",
      .io_create = sink_create,
      .io_open = io_nothing,
      .io_close = io_nothing,
      .io_destroy = io_nothing,
      .io_set_parameter = sink_set_parameter,
      .io_get_parameter = io_get_nothing,
      .output_image = sink_output_image,
  };
  io_register(&ops);
}
