// JPEG pictures, each behind a 16-byte header of width, height, a 90 kHz
// timestamp and the data length (little-endian). The bytes are moved, never
// decoded.

#include <cstring>

#include "base/qzc/os/initdata.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/io_file_name.h"
#include "codecs/io/io_mjpeg.h"

namespace {

// Stores and fetches JPEG pictures as records that carry their own length, so the next one is
// found without parsing JPEG data. The io type decides at open whether the file is read or
// written; after that, output builds a header from the picture and the clock, and input hands over
// to mjpeg_read_frame, which works on a plain FILE and needs no io. In both directions pitch[0]
// carries the byte count of the data in plane[0].
struct mjpeg_io_t {
  char name[IO_FILE_NAME_SIZE];
  FILE *file;
};

mjpeg_io_t *state_of(io_t *io) { return io_priv<mjpeg_io_t>(io); }

error_code mj_set_parameter(io_t *io, const char *name, const char *value) {
  if (strcmp(name, "filename") != 0) return ERROR_INVALID_ARGUMENT;
  return io_file_name_set(state_of(io)->name, value);
}

error_code mj_close(io_t *io) {
  mjpeg_io_t *s = state_of(io);
  if (s->file != nullptr) fclose(s->file);
  s->file = nullptr;
  return ERROR_SUCCESS;
}

error_code mj_destroy(io_t *io) {
  mj_close(io);
  return io_priv_free(io);
}

error_code mj_open(io_t *io) {
  mjpeg_io_t *s = state_of(io);
  // Checked before the close, so an open without a name leaves a file that is already open alone.
  if (s->name[0] == '\0') return ERROR_NOT_INITIALISED;
  mj_close(io);
  s->file = io_file_open(s->name, io->type == IO_TYPE_IMAGE_IN ? "rb" : "wb");
  return s->file != nullptr ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

// The bytes 80 02 00 00 give 0x280, which is 640. The top byte is widened before its shift because
// 24 places could overflow a signed int.
uint32_t get32(const uint8_t *b) {
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

void put32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

error_code mj_input_image(io_t *io, image_t *im, qz_time *capture_time) {
  mjpeg_io_t *s = state_of(io);
  if (s->file == nullptr) return ERROR_NOT_OPEN;
  return mjpeg_read_frame(s->file, im, capture_time);
}

error_code mj_output_image(io_t *io, image_t *im) {
  mjpeg_io_t *s = state_of(io);
  if (im->format != IMAGE_FORMAT_JPEG || im->pitch[0] < 0) return ERROR_INVALID_ARGUMENT;
  if (s->file == nullptr) return ERROR_NOT_OPEN;
  uint8_t header[MJPEG_HEADER_SIZE];
  put32(header, static_cast<uint32_t>(im->width));
  put32(header + 4, static_cast<uint32_t>(im->height));
  // Stamped with the clock at the time of writing, not with a time from the picture. One second,
  // 1000000 us, becomes 90000 ticks; the 32-bit field wraps after about 13 hours.
  put32(header + 8, static_cast<uint32_t>(qz_dur_to_us(time_internal_clock()) * 9 / 100));
  put32(header + 12, static_cast<uint32_t>(im->pitch[0]));
  const size_t n = static_cast<size_t>(im->pitch[0]);
  if (fwrite(header, 1, sizeof header, s->file) != sizeof header ||
      (n > 0 && fwrite(im->plane[0], 1, n, s->file) != n) || fflush(s->file) != 0)
    return ERROR_IO;
  return ERROR_SUCCESS;
}

}  // namespace

error_code mjpeg_read_frame(FILE *f, image_t *im, qz_time *capture_time) {
  uint8_t header[MJPEG_HEADER_SIZE];
  if (fread(header, 1, sizeof header, f) != sizeof header) return ERROR_END_OF_FILE;
  const uint32_t length = get32(header + 12);
  if (im->raw == nullptr || im->raw_size < 0 || length > static_cast<uint32_t>(im->raw_size))
    return ERROR_OUT_OF_MEMORY;
  // The data goes to the start of the buffer the size was checked against.
  if (length > 0 && fread(im->raw, 1, length, f) != length) return ERROR_END_OF_FILE;
  // The description changes only after all the data has arrived, so a failed read leaves the
  // earlier fields in place.
  im->format = IMAGE_FORMAT_JPEG;
  im->width = static_cast<int>(get32(header));
  im->height = static_cast<int>(get32(header + 4));
  im->size_bytes = static_cast<int>(length);
  im->plane[0] = im->raw;
  im->pitch[0] = static_cast<int>(length);
  for (int i = 1; i < 4; i++) {
    im->plane[i] = nullptr;
    im->pitch[i] = 0;
  }
  // Widened to 64 bits before the multiplication, which could overflow 32 bits; 90000 ticks give
  // back 1000000 us.
  if (capture_time != nullptr)
    *capture_time = qz_dur_from_us(static_cast<int64_t>(get32(header + 8)) * 100 / 9);
  return ERROR_SUCCESS;
}

QZ_INITDATA(io_mjpeg_register) {
  const io_ops_t ops = {
      .nice_name = "mjpeg",
      .name = "mjpeg",
      .io_create = io_priv_create<mjpeg_io_t>,
      .io_open = mj_open,
      .io_close = mj_close,
      .io_destroy = mj_destroy,
      .io_set_parameter = mj_set_parameter,
      .io_get_parameter = io_get_refused,
      .input_image = mj_input_image,
      .output_image = mj_output_image,
  };
  io_register(&ops);
}
