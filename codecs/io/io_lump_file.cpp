// Coded units to and from H.264 Annex B files, one unit per lump; the same
// back end serves plain and QZV streams under two names.

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io.h"
#include "codecs/io/io_file_name.h"
#include "codecs/video/generic/util/video_lump_input.h"

namespace {

// Moves coded units between a caller and a file: on output each lump is written behind a four-byte
// start code, and on input a shared lump reader cuts the file back into units. Create allocates
// the private state, parameters store a name and a chunk size in it, and open acts on both, so
// they must be set before open. The type of the io decides which half open sets up; the call of
// the other half then answers ERROR_NOT_OPEN.
struct lump_file_t {
  char name[IO_FILE_NAME_SIZE];
  FILE *out;
  int chunk;
  // True only while the reader is open, so lf_close knows whether there is a reader to close.
  bool reading;
  video_lump_input_t reader;
};

lump_file_t *state_of(io_t *io) { return static_cast<lump_file_t *>(io->priv); }

error_code lf_create(io_t *io) {
  auto *s = static_cast<lump_file_t *>(small_alloc(sizeof(lump_file_t)));
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  s->name[0] = '\0';
  s->out = nullptr;
  s->chunk = 0;
  s->reading = false;
  s->reader.file = -1;
  io->priv = s;
  return ERROR_SUCCESS;
}

error_code lf_close(io_t *io) {
  lump_file_t *s = state_of(io);
  if (s->reading) video_lump_input_close(&s->reader);
  s->reading = false;
  if (s->out != nullptr) fclose(s->out);
  s->out = nullptr;
  return ERROR_SUCCESS;
}

error_code lf_destroy(io_t *io) {
  lf_close(io);
  small_free(io->priv);
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code lf_set_parameter(io_t *io, const char *name, const char *value) {
  lump_file_t *s = state_of(io);
  if (strcmp(name, "filename") == 0) return io_file_name_set(s->name, value);
  if (strcmp(name, "chunk_size") == 0) {
    if (io->type != IO_TYPE_LUMP_IN) return ERROR_NOT_SUPPORTED;
    // strtol on an empty string gives 0 with end at the terminator, which would pass the check
    // below, so it is refused first.
    if (value == nullptr || *value == '\0') return ERROR_INVALID_ARGUMENT;
    char *end = nullptr;
    const long v = strtol(value, &end, 10);
    if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return ERROR_INVALID_ARGUMENT;
    s->chunk = static_cast<int>(v);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code lf_get_parameter(io_t *, const char *, void *, size_t) { return ERROR_INVALID_ARGUMENT; }

error_code lf_open(io_t *io) {
  lump_file_t *s = state_of(io);
  // Opening again drops the earlier file first, whichever direction it had.
  lf_close(io);
  if (io->type == IO_TYPE_LUMP_IN) {
    // H.264 start codes for both names; units come back without them.
    error_code r = video_lump_input_open(&s->reader, 3, s->name, s->chunk);
    s->reading = r == ERROR_SUCCESS;
    return r;
  }
  s->out = io_file_open(s->name, "wb");
  if (s->out == nullptr) {
    if (DEBUG_LEVEL_WARNING <= debug_max_runtime_level.load(std::memory_order_relaxed))
      debug_internal(nullptr, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, __FILE__, __LINE__, "h264_io_open",
                     "%s not found", s->name);
    return ERROR_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

error_code lf_input_lump(io_t *io, lump_t *lump) {
  lump_file_t *s = state_of(io);
  if (!s->reading) return ERROR_NOT_OPEN;
  return video_lump_input_read(&s->reader, lump);
}

error_code lf_output_lump(io_t *io, lump_t *lump) {
  lump_file_t *s = state_of(io);
  if (s->out == nullptr) return ERROR_NOT_OPEN;
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  // Whole bytes only: an end_bit of 87 writes 10 bytes.
  const size_t n = lump->end_bit / 8;
  // The flush brings a write error out in this call; without it a short unit could sit in the
  // stdio buffer and still return success.
  if (fwrite(kStart, 1, 4, s->out) != 4 || (n > 0 && fwrite(lump->data, 1, n, s->out) != n) ||
      fflush(s->out) != 0)
    return ERROR_IO;
  return ERROR_SUCCESS;
}

// Both lump slots are filled, so one entry serves reading and writing.
void register_as(const char *name, const char *nice_name) {
  const io_ops_t ops = {
      .nice_name = nice_name,
      .name = name,
      .io_create = lf_create,
      .io_open = lf_open,
      .io_close = lf_close,
      .io_destroy = lf_destroy,
      .io_set_parameter = lf_set_parameter,
      .io_get_parameter = lf_get_parameter,
      .input_lump = lf_input_lump,
      .output_lump = lf_output_lump,
  };
  io_register(&ops);
}

}  // namespace

QZ_INITDATA(io_lump_file_register) {
  register_as("h264", "H.264 flat file");
  register_as("qzv", "H.264 (QZV) flat file");
}
