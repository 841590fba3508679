/*
 * Moves pointers and text through circular buffers that give up their oldest content when full
 * instead of refusing a write. Equal read and write offsets mean empty, so one slot or byte stays
 * unused to tell full from empty. The plain functions do the index work without locking; the ts_
 * forms call them while holding the os_cond. Writes signal the condition so that blocked readers
 * test the ring again, and removals from the pointer ring signal for callers waiting for space.
 */
#include "base/qzc/ds/ringbuf.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

// ---- pointer ring

void ringbuf_init(ringbuf *ring, void **slots, int capacity, ringbuf_drop_fn drop, void *user) {
  ring->slots = slots;
  ring->capacity = capacity;
  ring->read = ring->write = 0;
  ring->drop = drop;
  ring->user = user;
  ring->dropped = 0;
  ring->cursor = 0;
}

int ringbuf_size(const ringbuf *ring) {
  // The difference is negative once write has wrapped: capacity 4, read 3 and write 1 give -2 + 4
  // = 2 entries.
  int n = ring->write - ring->read;
  return n < 0 ? n + ring->capacity : n;
}

int ringbuf_write_space(const ringbuf *ring) { return ring->capacity - 1 - ringbuf_size(ring); }

// ERROR_IN_USE reports that an old entry was lost; the new one is stored either way. With capacity
// 4 and entries in slots 0 to 2, a fourth write drops slot 0, moves read to 1, fills slot 3 and
// wraps write to 0.
error_code ringbuf_write(ringbuf *ring, void *entry) {
  error_code e = ERROR_SUCCESS;
  if (ringbuf_write_space(ring) <= 0) {
    void *old = ring->slots[ring->read];
    QZ_TRACE(DEBUG_BASE, "Destroying value %p.", old);
    // Called before read moves, so the callback still finds the entry in the slot it is given.
    if (ring->drop) ring->drop(ring->user, old, ring->read, ring->slots);
    ring->dropped++;
    ring->read = (ring->read + 1) % ring->capacity;
    e = ERROR_IN_USE;
  }
  ring->slots[ring->write] = entry;
  ring->write = (ring->write + 1) % ring->capacity;
  return e;
}

error_code ringbuf_read(ringbuf *ring, void **entry) {
  if (ring->read == ring->write) return ERROR_NO_DATA;
  *entry = ring->slots[ring->read];
  ring->read = (ring->read + 1) % ring->capacity;
  return ERROR_SUCCESS;
}

// Returns the newest entry, just behind write, whereas ringbuf_read takes the oldest. Adding
// capacity before the modulo keeps the index from going negative: write 0 with capacity 4 gives
// slot 3.
error_code ringbuf_peek(ringbuf *ring, void **entry) {
  if (ring->read == ring->write) return ERROR_NO_DATA;
  *entry = ring->slots[(ring->write + ring->capacity - 1) % ring->capacity];
  return ERROR_SUCCESS;
}

// Visits entries oldest first and leaves read alone until the end, so ringbuf_size still counts
// them all during the callbacks. Entries cleared here do not raise dropped.
void ringbuf_clear(ringbuf *ring) {
  for (ring->cursor = ring->read; ring->cursor != ring->write; ring->cursor = (ring->cursor + 1) % ring->capacity)
    if (ring->drop) ring->drop(ring->user, ring->slots[ring->cursor], ring->cursor, ring->slots);
  ring->read = ring->write;
}

error_code ts_ringbuf_init(ts_ringbuf *ring, void **slots, int capacity, ringbuf_drop_fn drop, void *user) {
  ringbuf_init(&ring->ring, slots, capacity, drop, user);
  return os_cond_init(&ring->cond);
}

void ts_ringbuf_destroy(ts_ringbuf *ring) { os_cond_destroy(&ring->cond); }

namespace {
// Runs one plain operation under the lock and signals the condition.
template <typename F>
auto ts_locked(ts_ringbuf *ring, F f) {
  // A drop callback triggered by f runs with this lock held.
  os_cond_obtain(&ring->cond);
  auto r = f(&ring->ring);
  os_cond_signal(&ring->cond);
  os_cond_release(&ring->cond);
  return r;
}

// Waits until ready() holds or the deadline (0: none) passes; lock held.
template <typename Ring, typename F>
error_code wait_until(Ring *ring, qz_time deadline, F ready) {
  // Testing before the first wait lets a condition that already holds succeed even when the
  // deadline has passed.
  while (!ready()) {
    error_code e = deadline ? os_cond_wait_timeout(&ring->cond, deadline) : os_cond_wait(&ring->cond);
    // The ring may have changed just as the wait timed out, so ready() gets one last test before
    // the timeout is reported.
    if (e == ERROR_TIMEOUT) return ready() ? ERROR_SUCCESS : ERROR_TIMEOUT;
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

// Negative durations count as zero. A sum of 0 becomes 1 because wait_until takes 0 to mean no
// deadline and would wait without limit.
qz_time deadline_after(qz_dur duration) {
  qz_time d = time_internal_clock() + (duration > 0 ? duration : 0);
  return d ? d : 1;
}
}  // namespace

error_code ts_ringbuf_write(ts_ringbuf *ring, void *entry) {
  return ts_locked(ring, [&](ringbuf *r) { return ringbuf_write(r, entry); });
}
error_code ts_ringbuf_read(ts_ringbuf *ring, void **entry) {
  return ts_locked(ring, [&](ringbuf *r) { return ringbuf_read(r, entry); });
}
error_code ts_ringbuf_peek(ts_ringbuf *ring, void **entry) {
  return ts_locked(ring, [&](ringbuf *r) { return ringbuf_peek(r, entry); });
}
int ts_ringbuf_size(ts_ringbuf *ring) {
  return ts_locked(ring, [](ringbuf *r) { return ringbuf_size(r); });
}
void ts_ringbuf_clear(ts_ringbuf *ring) {
  // ts_locked stores the result of its callable, which cannot be void, so the lambda returns a 0
  // that is discarded.
  ts_locked(ring, [](ringbuf *r) {
    ringbuf_clear(r);
    return 0;
  });
}

namespace {
// The test and the removal share one hold of the lock, so no other reader can take the entry in
// between.
error_code ts_ringbuf_take(ts_ringbuf *ring, qz_time deadline, void **entry, bool remove) {
  os_cond_obtain(&ring->cond);
  error_code e = wait_until(ring, deadline, [&] { return ringbuf_size(&ring->ring) > 0; });
  if (e == ERROR_SUCCESS) {
    e = remove ? ringbuf_read(&ring->ring, entry) : ringbuf_peek(&ring->ring, entry);
    // A removal frees a slot that ts_ringbuf_wait_for_write_space may be waiting for; a peek
    // changes nothing.
    if (remove) os_cond_signal(&ring->cond);
  }
  os_cond_release(&ring->cond);
  return e;
}
}  // namespace

error_code ts_ringbuf_read_blocking(ts_ringbuf *ring, void **entry) { return ts_ringbuf_take(ring, 0, entry, true); }
error_code ts_ringbuf_peek_blocking(ts_ringbuf *ring, void **entry) { return ts_ringbuf_take(ring, 0, entry, false); }
error_code ts_ringbuf_read_blocking_timeout(ts_ringbuf *ring, qz_dur duration, void **entry) {
  return ts_ringbuf_take(ring, deadline_after(duration), entry, true);
}

// Reports space but reserves none. Another writer may take the slot once the lock is released, and
// a following ts_ringbuf_write then drops the oldest entry.
error_code ts_ringbuf_wait_for_write_space(ts_ringbuf *ring, qz_dur duration) {
  qz_time deadline = deadline_after(duration);
  os_cond_obtain(&ring->cond);
  error_code e = wait_until(ring, deadline, [&] { return ringbuf_write_space(&ring->ring) > 0; });
  os_cond_release(&ring->cond);
  return e;
}

// ---- text ring

void line_ringbuf_init(line_ringbuf *ring, char *buffer, int size) {
  ring->read = ring->write = 0;
  ring->buffer = buffer;
  ring->size = size;
}

namespace {
int line_readable(const line_ringbuf *ring) {
  int n = ring->write - ring->read;
  return n < 0 ? n + ring->size : n;
}
}  // namespace

void line_ringbuf_write(line_ringbuf *ring, const void *bytes, int length) {
  if (length <= 0 || ring->size < 2) return;
  const char *src = static_cast<const char *>(bytes);
  // Measured before write moves, because the overflow test at the end needs the old state.
  int room = ring->size - 1 - line_readable(ring);
  // Only the newest size - 1 bytes can ever be read back.
  if (length > ring->size - 1) {
    src += length - (ring->size - 1);
    length = ring->size - 1;
  }
  // The copy splits at the buffer end; without a wrap the second memcpy gets length 0.
  int first = ring->size - ring->write < length ? ring->size - ring->write : length;
  memcpy(ring->buffer + ring->write, src, static_cast<size_t>(first));
  memcpy(ring->buffer, src + first, static_cast<size_t>(length - first));
  ring->write = (ring->write + length) % ring->size;
  // After an overflow the ring is full, so the oldest kept byte sits just past the unused one.
  // With size 8, "abcdef" then "ghij" finds room 1, moves write from 6 to 2 and read to 3, leaving
  // "defghij".
  if (length > room) ring->read = (ring->write + 1) % ring->size;
}

error_code line_ringbuf_read(line_ringbuf *ring, char *buffer, int size, int *length) {
  int n = line_readable(ring);
  if (n == 0) return ERROR_NO_DATA;
  if (size < 1) return ERROR_INVALID_ARGUMENT;
  // One byte is kept for the NUL. Text that does not fit stays in the ring for the next call, and
  // a size of 1 yields an empty string and consumes nothing.
  if (n > size - 1) n = size - 1;
  int first = ring->size - ring->read < n ? ring->size - ring->read : n;
  memcpy(buffer, ring->buffer + ring->read, static_cast<size_t>(first));
  memcpy(buffer + first, ring->buffer, static_cast<size_t>(n - first));
  buffer[n] = '\0';
  ring->read = (ring->read + n) % ring->size;
  if (length) *length = n;
  return ERROR_SUCCESS;
}

// Moving the read offset to the write offset, not to 0, keeps stale bytes
// behind the write offset from becoming readable again.
void line_ringbuf_clear(line_ringbuf *ring) { ring->read = ring->write; }

error_code ts_line_ringbuf_init(ts_line_ringbuf *ring, char *buffer, int size) {
  line_ringbuf_init(&ring->ring, buffer, size);
  return os_cond_init(&ring->cond);
}

void ts_line_ringbuf_destroy(ts_line_ringbuf *ring) { os_cond_destroy(&ring->cond); }

void ts_line_ringbuf_write(ts_line_ringbuf *ring, const void *bytes, int length) {
  os_cond_obtain(&ring->cond);
  line_ringbuf_write(&ring->ring, bytes, length);
  os_cond_signal(&ring->cond);
  os_cond_release(&ring->cond);
}

// The logging module's form: the same write, taken without lock logging.
void ts_line_ringbuf_debug_write(ts_line_ringbuf *ring, const void *bytes, int length) {
  ts_line_ringbuf_write(ring, bytes, length);
}

// Sends no signal, since text writes overwrite old bytes and never wait for room.
error_code ts_line_ringbuf_read(ts_line_ringbuf *ring, char *buffer, int size, int *length) {
  os_cond_obtain(&ring->cond);
  error_code e = line_ringbuf_read(&ring->ring, buffer, size, length);
  os_cond_release(&ring->cond);
  return e;
}

// Only ERROR_NO_DATA keeps it waiting. The emptiness test comes before the size check in
// line_ringbuf_read, so an invalid size is reported only once text is there.
error_code ts_line_ringbuf_read_blocking(ts_line_ringbuf *ring, char *buffer, int size, int *length) {
  os_cond_obtain(&ring->cond);
  error_code e;
  while ((e = line_ringbuf_read(&ring->ring, buffer, size, length)) == ERROR_NO_DATA) os_cond_wait(&ring->cond);
  os_cond_release(&ring->cond);
  return e;
}

void ts_line_ringbuf_clear(ts_line_ringbuf *ring) {
  os_cond_obtain(&ring->cond);
  line_ringbuf_clear(&ring->ring);
  os_cond_release(&ring->cond);
}
