// Raw H.263 files as lumps: read one picture per lump, write lumps' bytes
// back to back, so that whole-picture lumps make a plain H.263 stream.

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io.h"
#include "codecs/io/io_file_name.h"
#include "codecs/video/generic/util/video_lump_input.h"
#include "codecs/video/generic/video_codec.h"

namespace {

struct h263_file_t {
  char name[IO_FILE_NAME_SIZE];
  FILE *out;
  bool reading;
  video_lump_input_t reader;
};

h263_file_t *state_of(io_t *io) { return static_cast<h263_file_t *>(io->priv); }

error_code h263_io_create(io_t *io) {
  auto *s = static_cast<h263_file_t *>(small_alloc(sizeof(h263_file_t)));
  if (!s) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->reader.file = -1;
  io->priv = s;
  return ERROR_SUCCESS;
}

error_code h263_io_close(io_t *io) {
  h263_file_t *s = state_of(io);
  if (s->reading) video_lump_input_close(&s->reader);
  s->reading = false;
  if (s->out) fclose(s->out);
  s->out = nullptr;
  return ERROR_SUCCESS;
}

error_code h263_io_destroy(io_t *io) {
  h263_io_close(io);
  small_free(io->priv);
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code h263_io_set_parameter(io_t *io, const char *name, const char *value) {
  if (name && strcmp(name, "filename") == 0) return io_file_name_set(state_of(io)->name, value);
  return ERROR_INVALID_ARGUMENT;
}

error_code h263_io_get_parameter(io_t *, const char *, void *, size_t) { return ERROR_INVALID_ARGUMENT; }

error_code h263_io_open(io_t *io) {
  h263_file_t *s = state_of(io);
  h263_io_close(io);
  if (io->type == IO_TYPE_LUMP_IN) {
    error_code rc = video_lump_input_open(&s->reader, VIDEO_CODEC_H263, s->name, 0);
    s->reading = rc == ERROR_SUCCESS;
    return rc;
  }
  if (io->type != IO_TYPE_LUMP_OUT) return ERROR_NOT_SUPPORTED;
  s->out = io_file_open(s->name, "wb");
  if (!s->out) {
    QZ_WARN(DEBUG_VIDEO, "%s not found", s->name);
    return ERROR_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

error_code h263_io_input_lump(io_t *io, lump_t *lump) {
  h263_file_t *s = state_of(io);
  if (!s->reading) return ERROR_NOT_OPEN;
  error_code rc = video_lump_input_read(&s->reader, lump);
  if (rc == ERROR_SUCCESS) lump->flags = LUMP_FLAG_FIRST | LUMP_FLAG_LAST;
  return rc;
}

error_code h263_io_output_lump(io_t *io, lump_t *lump) {
  h263_file_t *s = state_of(io);
  if (!s->out) return ERROR_NOT_OPEN;
  const uint32_t from = lump->start_bit / 8, to = (lump->end_bit + 7) / 8;
  const size_t n = to > from ? to - from : 0;
  if (n == 0 || fwrite(lump->data + from, 1, n, s->out) != n || fflush(s->out) != 0) return ERROR_UNKNOWN;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(h263_io_register) {
  io_ops_t ops{};
  ops.nice_name = "H.263 flat file";
  ops.name = "h263";
  ops.io_create = h263_io_create;
  ops.io_open = h263_io_open;
  ops.io_close = h263_io_close;
  ops.io_destroy = h263_io_destroy;
  ops.io_set_parameter = h263_io_set_parameter;
  ops.io_get_parameter = h263_io_get_parameter;
  ops.input_lump = h263_io_input_lump;
  ops.output_lump = h263_io_output_lump;
  io_register(&ops);
}
