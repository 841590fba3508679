// One MD5 digest per frame, in I420 order, as a text listing.

#include <cstring>

#include "base/hash/md5.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/io_file_name.h"

namespace {

// Hashes each picture row by row and appends one line with a running number, the byte count and
// the hex digest to a text file. Set the filename, then open, then output pictures; output before
// open gives ERROR_NOT_OPEN. Open and destroy both go through close, which clears the file pointer
// so that a repeated close does nothing.
struct md5_io_t {
  char name[IO_FILE_NAME_SIZE];
  FILE *file;
  int counter;
};

error_code md5_set_parameter(io_t *io, const char *name, const char *value) {
  if (strcmp(name, "filename") != 0) return ERROR_INVALID_ARGUMENT;
  return io_file_name_set(io_priv<md5_io_t>(io)->name, value);
}

error_code md5_close(io_t *io) {
  md5_io_t *s = io_priv<md5_io_t>(io);
  if (s->file != nullptr) fclose(s->file);
  s->file = nullptr;
  return ERROR_SUCCESS;
}

error_code md5_open(io_t *io) {
  md5_io_t *s = io_priv<md5_io_t>(io);
  md5_close(io);
  s->file = io_file_open(s->name, "wb");
  return s->file != nullptr ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
}

error_code md5_destroy(io_t *io) {
  md5_close(io);
  return io_priv_free(io);
}

error_code md5_output_image(io_t *io, image_t *im) {
  md5_io_t *s = io_priv<md5_io_t>(io);
  if (im->format != IMAGE_FORMAT_I420 && im->format != IMAGE_FORMAT_NV12)
    return ERROR_INVALID_ARGUMENT;
  if (s->file == nullptr) return ERROR_NOT_OPEN;
  const int w = im->width, h = im->height, cw = w / 2, ch = h / 2;
  // Advanced once the checks above have passed, so a picture whose row walk fails below still uses
  // up a number.
  const int number = ++s->counter;
  md5_state_t m;
  md5_init(&m);
  const bool whole = io_for_each_i420_row(im, [&m](const uint8_t *row, int bytes) {
    md5_append(&m, row, static_cast<size_t>(bytes));
    return true;
  });
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_finish(&m, digest);
  if (!whole) return ERROR_INVALID_ARGUMENT;
  char hex[2 * MD5_DIGEST_SIZE + 1];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator needs the extra byte in hex.
  for (size_t i = 0; i < MD5_DIGEST_SIZE; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // A 64x48 picture gives 3072 + 2 * 32 * 24 = 4608 bytes.
  const int bytes = w * h + 2 * cw * ch;
  if (fprintf(s->file, "ref_frame_%04d.yuv %d %s\n", number, bytes, hex) < 0 || fflush(s->file) != 0)
    return ERROR_IO;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(io_md5_register) {
  const io_ops_t ops = {
      .nice_name = "MD5sum image output",
      .name = "md5",
      .io_create = io_priv_create<md5_io_t>,
      .io_open = md5_open,
      .io_close = md5_close,
      .io_destroy = md5_destroy,
      .io_set_parameter = md5_set_parameter,
      .io_get_parameter = io_get_nothing,
      .output_image = md5_output_image,
  };
  io_register(&ops);
}
