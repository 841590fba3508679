/*
 * Puts memory blocks and stdio files behind one pair of read and write calls. A create function
 * fills the data_sors with function pointers, and data_sors_read and data_sors_write dispatch
 * through them; a null pointer means that direction is not supported. Position and size are shared
 * by the backends, which ask room how much may move before touching any bytes. Destroying closes
 * only a file opened here by path.
 */
#include "base/qzurl/data_sors.h"

#include <fcntl.h>

#include <cstring>

#include "base/qzc/os/os_file.h"
#include "base/qzc/wc/qz_wcs.h"

namespace {

// Counted in wide characters, terminating zero included.
constexpr size_t WIDE_PATH_MAX = 4096;

// How many bytes may still move, or 0 at the region's end.
size_t room(const data_sors *s, size_t length) {
  // A negative size means no limit. Otherwise the request is cut to what is left: with size 10,
  // position 8 and length 5, only 2 bytes may move.
  if (s->size < 0) return length;
  if (s->position >= s->size) return 0;
  uint64_t left = static_cast<uint64_t>(s->size - s->position);
  return left < length ? static_cast<size_t>(left) : length;
}

error_code memory_read(data_sors *s, void *buffer, size_t length, size_t *count) {
  *count = 0;
  size_t n = room(s, length);
  if (n == 0) return ERROR_END_OF_FILE;
  memcpy(buffer, static_cast<char *>(s->base) + s->position, n);
  s->position += static_cast<int64_t>(n);
  *count = n;
  return ERROR_SUCCESS;
}

// Reads and writes share one position, so a read after a write goes on behind the bytes just
// written.
error_code memory_write(data_sors *s, const void *bytes, size_t length, size_t *count) {
  *count = 0;
  size_t n = room(s, length);
  if (n == 0) return ERROR_END_OF_FILE;
  memcpy(static_cast<char *>(s->base) + s->position, bytes, n);
  s->position += static_cast<int64_t>(n);
  *count = n;
  return ERROR_SUCCESS;
}

error_code file_read(data_sors *s, void *buffer, size_t length, size_t *count) {
  *count = 0;
  size_t n = room(s, length);
  if (n == 0) return ERROR_END_OF_FILE;
  FILE *f = static_cast<FILE *>(s->base);
  size_t got = os_fread(buffer, 1, n, f);
  // A short read still counts as success. Only when nothing came does feof tell the end of the
  // file from an error.
  if (got == 0) return feof(f) ? ERROR_END_OF_FILE : ERROR_IO;
  s->position += static_cast<int64_t>(got);
  *count = got;
  return ERROR_SUCCESS;
}

error_code file_write(data_sors *s, const void *bytes, size_t length, size_t *count) {
  *count = 0;
  size_t n = room(s, length);
  if (n == 0) return ERROR_END_OF_FILE;
  size_t put = os_fwrite(bytes, 1, n, static_cast<FILE *>(s->base));
  if (put == 0) return ERROR_IO;
  s->position += static_cast<int64_t>(put);
  *count = put;
  return ERROR_SUCCESS;
}

error_code file_close(data_sors *s) {
  if (s->base) os_fclose(static_cast<FILE *>(s->base));
  // Cleared so that a second call cannot close the same stream twice.
  s->base = nullptr;
  return ERROR_SUCCESS;
}

void set_mode(data_sors *s, int flags) {
  s->mode = ((flags & DATA_SORS_FILE_READ) ? DATA_SORS_MODE_SOURCE : 0) |
            ((flags & DATA_SORS_FILE_WRITE) ? DATA_SORS_MODE_SINK : 0);
  s->read = (flags & DATA_SORS_FILE_READ) ? file_read : nullptr;
  s->write = (flags & DATA_SORS_FILE_WRITE) ? file_write : nullptr;
}

}  // namespace

error_code data_sors_read(data_sors *sors, void *buffer, size_t length, size_t *count) {
  if (!sors->read) return ERROR_NOT_SUPPORTED;
  return sors->read(sors, buffer, length, count);
}

error_code data_sors_write(data_sors *sors, const void *bytes, size_t length, size_t *count) {
  if (!sors->write) return ERROR_NOT_SUPPORTED;
  return sors->write(sors, bytes, length, count);
}

error_code data_sors_destroy(data_sors *sors) {
  if (!sors || !sors->destroy) return ERROR_SUCCESS;
  data_sors_destroy_fn destroy = sors->destroy;
  // Cleared before the call, so destroying again does nothing. It is also null for memory and for
  // streams handed in, which remain the caller's.
  sors->destroy = nullptr;
  return destroy(sors);
}

error_code data_sors_create_memory(data_sors *sors, void *base, int64_t size) {
  // Zeroed before the checks, so that after a failed create reads and writes report
  // ERROR_NOT_SUPPORTED and destroy does nothing.
  memset(sors, 0, sizeof(*sors));
  if (size < 0 || (!base && size > 0)) return ERROR_INVALID_ARGUMENT;
  sors->mode = DATA_SORS_MODE_SOURCE | DATA_SORS_MODE_SINK;
  sors->base = base;
  sors->size = size;
  sors->read = memory_read;
  sors->write = memory_write;
  return ERROR_SUCCESS;
}

error_code data_sors_create_file_region(data_sors *sors, const char *path, int flags, int64_t offset,
                                        int64_t length) {
  memset(sors, 0, sizeof(*sors));
  bool reading = flags & DATA_SORS_FILE_READ, writing = flags & DATA_SORS_FILE_WRITE;
  // Exactly one direction must be chosen; both or neither is refused. Regions are for reading
  // only, so a writer must pass 0 for offset and length.
  if (!path || reading == writing || length < 0) return ERROR_INVALID_ARGUMENT;
  if (writing && (offset != 0 || length != 0)) return ERROR_INVALID_ARGUMENT;
  static const qz_wchar rb[] = {'r', 'b', 0}, ab[] = {'a', 'b', 0}, wb[] = {'w', 'b', 0};
  const qz_wchar *mode = reading ? rb : (flags & DATA_SORS_FILE_APPEND) ? ab : wb;
  qz_wchar wide[WIDE_PATH_MAX];
  long n = qz_mbstowcs(wide, path, WIDE_PATH_MAX);
  // A count equal to the limit would leave no room for the terminating zero, so it is refused like
  // a failed conversion.
  if (n < 0 || static_cast<size_t>(n) >= WIDE_PATH_MAX) return ERROR_INVALID_ARGUMENT;
  FILE *f = os_fopen(wide, mode);
  if (!f) return ERROR_FILE_NOT_FOUND;
  auto fail = [&] {
    os_fclose(f);
    return ERROR_NOT_SUPPORTED;
  };
  // A negative offset counts back from the end: -100 starts 100 bytes before it.
  if (offset != 0 && fseeko(f, offset, offset > 0 ? SEEK_SET : SEEK_END) != 0) return fail();
  if (reading && length == 0) {
    if (fseeko(f, 0, SEEK_END) != 0) return fail();
    off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) return fail();
    length = end;
  }
  set_mode(sors, flags);
  sors->base = f;
  // A file being written may grow without limit; one being read stops after length bytes.
  sors->size = writing ? -1 : length;
  sors->destroy = file_close;
  return ERROR_SUCCESS;
}

error_code data_sors_create_file(data_sors *sors, const char *path, int flags) {
  return data_sors_create_file_region(sors, path, flags, 0, 0);
}

error_code data_sors_create_file2(data_sors *sors, FILE *stream, int flags) {
  memset(sors, 0, sizeof(*sors));
  if (!stream) return ERROR_INVALID_ARGUMENT;
  set_mode(sors, flags);
  sors->base = stream;
  // The stream's length is not asked for, so reading ends at its own end of file. With destroy
  // left null, closing it is up to the caller.
  sors->size = -1;
  return ERROR_SUCCESS;
}
