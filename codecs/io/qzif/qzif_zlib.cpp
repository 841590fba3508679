// zlib in one go over caller buffers, its memory from the runtime's heap.

#include <zlib.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "codecs/io/qzif/qzif.h"

namespace {

voidpf qz_zalloc(voidpf, uInt items, uInt size) { return small_alloc(static_cast<size_t>(items) * size); }
void qz_zfree(voidpf, voidpf address) { small_free(address); }

void set_up(z_stream *s, const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size) {
  *s = z_stream{};
  s->zalloc = qz_zalloc;
  s->zfree = qz_zfree;
  s->next_in = const_cast<Bytef *>(in);
  s->avail_in = static_cast<uInt>(in_size);
  s->next_out = out;
  s->avail_out = static_cast<uInt>(out_size);
}

}  // namespace

int zlib_inflate(const uint8_t *in, size_t in_size, uint8_t *out, size_t *out_size) {
  z_stream s;
  set_up(&s, in, in_size, out, *out_size);
  int r = inflateInit(&s);
  if (r != Z_OK) {
    QZ_WARN(DEBUG_IO, "inflateInit(%p) failed = %d.", static_cast<void *>(&s), r);
    return 1;
  }
  // Output that fills the capacity before the stream ends is a failure too.
  while ((r = inflate(&s, Z_FINISH)) == Z_OK && s.avail_out > 0 && s.avail_in > 0) {
  }
  int result = 0;
  if (r != Z_STREAM_END) {
    QZ_WARN(DEBUG_IO, "inflate(%p, Z_FINISH) failed = %d.", static_cast<void *>(&s), r == Z_OK ? Z_BUF_ERROR : r);
    result = 1;
  } else if (s.avail_in != 0) {
    QZ_WARN(DEBUG_IO, "inflate failed to consume all input (%d left).", static_cast<int>(s.avail_in));
    result = 1;
  } else {
    *out_size = s.total_out;
  }
  inflateEnd(&s);
  return result;
}

int zlib_deflate(const uint8_t *in, size_t in_size, uint8_t *out, size_t *out_size, int level) {
  z_stream s;
  set_up(&s, in, in_size, out, *out_size);
  int r = deflateInit(&s, level);
  if (r != Z_OK) {
    QZ_WARN(DEBUG_IO, "deflateInit(%p, %d) failed = %d.", static_cast<void *>(&s), level, r);
    return 1;
  }
  r = deflate(&s, Z_FINISH);
  int result = 0;
  if (r != Z_STREAM_END) {
    QZ_WARN(DEBUG_IO, "deflate(%p, Z_FINISH) failed = %d.", static_cast<void *>(&s), r);
    result = 1;
  } else if (s.avail_in != 0) {
    QZ_WARN(DEBUG_IO, "deflate failed to consume all input (%d left).", static_cast<int>(s.avail_in));
    result = 1;
  } else {
    *out_size = s.total_out;
  }
  deflateEnd(&s);
  return result;
}
