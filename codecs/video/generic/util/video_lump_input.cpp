// Start-code search over a sliding window: a unit that is not complete in
// the window is moved to its start and the window refilled behind it.

#include "codecs/video/generic/util/video_lump_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// Bytes read; read errors count as the end of the file.
size_t refill(video_lump_input_t *r) {
  // The current unit moves to index 0, so offsets a caller computed before this call are no longer
  // valid.
  memmove(r->buffer, r->buffer + r->pos, r->fill - r->pos);
  r->fill -= r->pos;
  r->pos = 0;
  size_t want = VIDEO_LUMP_INPUT_WINDOW - r->fill;
  if (r->chunk > 0 && static_cast<size_t>(r->chunk) < want) want = static_cast<size_t>(r->chunk);
  // A full window also gives 0, so a unit can't grow past the window size.
  if (want == 0 || r->file < 0) return 0;
  ssize_t got;
  do {
    got = read(r->file, r->buffer + r->fill, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  r->fill += static_cast<size_t>(got);
  return static_cast<size_t>(got);
}

// The caller ensures that i + 3 is within fill.
bool start_code_at(const video_lump_input_t *r, size_t i) {
  const uint8_t *b = r->buffer + i;
  if (b[0] != 0 || b[1] != 0) return false;
  switch (r->kind) {
    case 3:
    case 4:
      return b[2] == 1;
    case 5:
      return b[2] >= 0x80 && b[2] <= 0x83;
    default:
      return false;
  }
}

// Index of the first start code at or after `from`, or -1.
long find_start_code(const video_lump_input_t *r, size_t from) {
  // memchr jumps to the next zero byte, since each supported start code begins with one.
  for (size_t i = from; i + 3 <= r->fill; i++) {
    const void *zero = memchr(r->buffer + i, 0, r->fill - i);
    if (zero == nullptr) return -1;
    i = static_cast<size_t>(static_cast<const uint8_t *>(zero) - r->buffer);
    if (i + 3 > r->fill) return -1;
    if (start_code_at(r, i)) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

error_code video_lump_input_open(video_lump_input_t *reader, uint32_t kind, const char *path,
                                 int chunk) {
  memset(reader, 0, sizeof(*reader));
  reader->file = open(path, O_RDONLY | O_CLOEXEC);
  if (reader->file < 0) {
    QZ_WARN(DEBUG_VIDEO, "%s not found", path);
    return ERROR_NOT_FOUND;
  }
  reader->kind = kind;
  reader->chunk = chunk;
  reader->refill = true;
  return ERROR_SUCCESS;
}

error_code video_lump_input_read(video_lump_input_t *r, lump_t *lump) {
  if (r->refill) {
    if (refill(r) == 0) return ERROR_END_OF_FILE;
    r->refill = false;
  }
  long start;
  while ((start = find_start_code(r, r->pos)) < 0) {
    // A start code split across reads is found once the rest arrives.
    if (r->fill >= 2 && r->pos < r->fill - 2) r->pos = r->fill - 2;
    if (refill(r) == 0) return ERROR_END_OF_FILE;
  }
  r->pos = static_cast<size_t>(start);
  // Skips the unit's own start code, which would otherwise be found as its end.
  size_t from = r->pos + 3;
  long next;
  while ((next = find_start_code(r, from)) < 0) {
    const size_t searched = r->fill - r->pos;
    if (refill(r) == 0) {
      next = static_cast<long>(r->fill);
      break;
    }
    // The unit now begins at index 0. Resuming two bytes early catches a start code split by the
    // refill: after 1000 searched bytes the search goes on from 998, and never before 3, the end
    // of the unit's own code.
    from = searched >= 5 ? searched - 2 : 3;
  }
  // Kind 3 drops the start code; the other kinds keep it in the unit.
  const size_t begin = r->pos + (r->kind == 3 ? 3 : 0);
  const size_t length = static_cast<size_t>(next) - begin;
  memcpy(lump->data, r->buffer + begin, length);
  // Rounds up to a multiple of 8, so 5 bytes get 3 zero bytes after them; end_bit leaves these
  // out.
  const size_t padded = (length + 7) & ~size_t{7};
  memset(lump->data + length, 0, padded - length);
  lump->start_bit = 0;
  lump->end_bit = static_cast<uint32_t>(8 * length);
  QZ_TRACE(DEBUG_VIDEO, "returning lump of %d bytes", static_cast<int>(length));
  // Leaves pos on the next start code, or at fill after the last unit, so a further read reports
  // the end again.
  r->pos = static_cast<size_t>(next);
  return ERROR_SUCCESS;
}

error_code video_lump_input_close(video_lump_input_t *reader) {
  if (reader->file >= 0) close(reader->file);
  // Makes a second close do nothing.
  reader->file = -1;
  return ERROR_SUCCESS;
}
