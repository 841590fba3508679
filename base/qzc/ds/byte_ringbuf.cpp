/*
 * Keeps a queue of bytes in a circular buffer, in a plain form and in a form shared between
 * threads. The indices run modulo a size one larger than the capacity; equal indices mean empty,
 * and the spare byte tells full from empty. Plain reads and writes check the length first and then
 * copy all of it or nothing, while the destructive write makes room by dropping the oldest bytes.
 * The thread-safe calls run the plain ones under a condition's lock, and the blocking ones sleep
 * on it until their whole length can be moved.
 */
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ringbuf.h"
#include "base/qzc/os/alloc.h"

namespace {
// Copies in at most two pieces: up to the end of the buffer, then from its start.
void copy_in(byte_ringbuf *ring, const uint8_t *src, size_t length) {
  // With size 8, write 6 and length 5, first is 2: two bytes go to 6 and 7, three to 0 through 2,
  // and write becomes 11 % 8 = 3. The length must not exceed size, as only one wrap is handled.
  size_t first = ring->size - ring->write < length ? ring->size - ring->write : length;
  memcpy(ring->buffer + ring->write, src, first);
  memcpy(ring->buffer, src + first, length - first);
  ring->write = (ring->write + length) % ring->size;
}

// Counterpart of copy_in that moves only read; the caller has already checked that length bytes
// are readable.
void copy_out(byte_ringbuf *ring, uint8_t *dst, size_t length) {
  size_t first = ring->size - ring->read < length ? ring->size - ring->read : length;
  memcpy(dst, ring->buffer + ring->read, first);
  memcpy(dst + first, ring->buffer, length - first);
  ring->read = (ring->read + length) % ring->size;
}
}  // namespace

error_code byte_ringbuf_init(byte_ringbuf *ring, size_t capacity) {
  ring->read = ring->write = 0;
  ring->size = capacity + 1;
  // For SIZE_MAX, capacity + 1 wraps to 0, so that case reports out of memory without calling the
  // allocator.
  ring->buffer = capacity == SIZE_MAX ? nullptr : static_cast<uint8_t *>(small_alloc(capacity + 1));
  return ring->buffer ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
}

void byte_ringbuf_destroy(byte_ringbuf *ring) {
  small_free(ring->buffer);
  ring->buffer = nullptr;
}

// Only the indices move; the old bytes stay in the buffer until they are overwritten.
void byte_ringbuf_clear(byte_ringbuf *ring) { ring->read = ring->write = 0; }

void byte_ringbuf_fill(byte_ringbuf *ring, uint8_t value) {
  memset(ring->buffer, value, ring->size);
  ring->read = 0;
  // This makes the ring full: size - 1 bytes are readable, and the last byte of the buffer is the
  // spare one.
  ring->write = ring->size - 1;
}

size_t byte_ringbuf_n_readable(const byte_ringbuf *ring) {
  // Adding size first keeps the unsigned difference from wrapping below zero: with size 8, read 6
  // and write 3 this is (3 + 8 - 6) % 8 = 5.
  return (ring->write + ring->size - ring->read) % ring->size;
}

size_t byte_ringbuf_n_writeable(const byte_ringbuf *ring) { return ring->size - 1 - byte_ringbuf_n_readable(ring); }

error_code byte_ringbuf_write(byte_ringbuf *ring, const void *bytes, size_t length) {
  if (byte_ringbuf_n_writeable(ring) < length) return ERROR_IN_USE;
  copy_in(ring, static_cast<const uint8_t *>(bytes), length);
  return ERROR_SUCCESS;
}

error_code byte_ringbuf_read(byte_ringbuf *ring, void *buffer, size_t length) {
  if (byte_ringbuf_n_readable(ring) < length) return ERROR_NO_DATA;
  copy_out(ring, static_cast<uint8_t *>(buffer), length);
  return ERROR_SUCCESS;
}

void byte_ringbuf_write_destructive(byte_ringbuf *ring, const void *bytes, size_t length, size_t *dropped) {
  // Must be taken before the copy, because copy_in moves write and so changes the answer.
  size_t room = byte_ringbuf_n_writeable(ring);
  const uint8_t *src = static_cast<const uint8_t *>(bytes);
  if (length > ring->size) {
    // Of a longer input only the last size bytes are copied. That is one full turn, so write ends
    // where it began, and moving read just past it keeps the last size - 1 bytes.
    src += length - ring->size;
    copy_in(ring, src, ring->size);
  } else {
    copy_in(ring, src, length);
  }
  // Input beyond the room leaves the ring exactly full, with read one past write.
  if (length > room) ring->read = (ring->write + 1) % ring->size;
  // Counts lost bytes of the old content and of the input together: a capacity of 4 holding 3
  // bytes has room 1, so writing 10 drops 9, the 3 old ones and the first 6 new ones.
  if (dropped) *dropped = length > room ? length - room : 0;
}

// ---- thread-safe form: every operation holds the condition's lock and
// broadcasts, so waiters for different lengths all re-check.

error_code ts_byte_ringbuf_init(ts_byte_ringbuf *ringbuf, size_t capacity) {
  error_code e = os_cond_init(&ringbuf->cond);
  if (e != ERROR_SUCCESS) return e;
  e = byte_ringbuf_init(&ringbuf->ring, capacity);
  // Undoes the first step, so a failed init leaves no condition behind.
  if (e != ERROR_SUCCESS) os_cond_destroy(&ringbuf->cond);
  return e;
}

error_code ts_byte_ringbuf_destroy(ts_byte_ringbuf *ringbuf) {
  // Taking the lock lets a running operation finish first. Nothing is broadcast here, so threads
  // must have left the blocking calls before this is called.
  error_code e = os_cond_obtain(&ringbuf->cond);
  if (e != ERROR_SUCCESS) return e;
  byte_ringbuf_destroy(&ringbuf->ring);
  QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&ringbuf->cond));
  return os_cond_destroy(&ringbuf->cond);
}

namespace {
// Returns the result of f, and wakes the waiters even when f refused. If the lock can't be taken,
// f does not run.
template <typename F>
error_code locked_broadcast(ts_byte_ringbuf *ringbuf, F f) {
  error_code e = os_cond_obtain(&ringbuf->cond);
  if (e != ERROR_SUCCESS) return e;
  e = f(&ringbuf->ring);
  QZ_ASSERT(ERROR_SUCCESS == os_cond_broadcast(&ringbuf->cond));
  QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&ringbuf->cond));
  return e;
}

// Waits until ready() or the deadline (0: none); one deadline for the whole call.
template <typename F>
error_code locked_wait(ts_byte_ringbuf *ringbuf, qz_time deadline, F ready, error_code (*op)(byte_ringbuf *, void *, size_t),
                       void *data, size_t length) {
  error_code e = os_cond_obtain(&ringbuf->cond);
  if (e != ERROR_SUCCESS) return e;
  // Checked again after each wake, since another woken thread may have used up the room or the
  // data first.
  while (!ready()) {
    if (!deadline) {
      QZ_ASSERT(ERROR_SUCCESS == os_cond_wait(&ringbuf->cond));
      continue;
    }
    error_code err = os_cond_wait_timeout(&ringbuf->cond, deadline);
    if (err == ERROR_TIMEOUT) {
      // The ring may have become ready just as the time ran out; the lock is held again here, so
      // the operation can still go ahead.
      if (ready()) break;
      QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&ringbuf->cond));
      return ERROR_TIMEOUT;
    }
    QZ_ASSERT(ERROR_SUCCESS == err);
  }
  e = op(&ringbuf->ring, data, length);
  QZ_ASSERT(ERROR_SUCCESS == os_cond_broadcast(&ringbuf->cond));
  QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&ringbuf->cond));
  return e;
}

error_code write_op(byte_ringbuf *r, void *data, size_t length) { return byte_ringbuf_write(r, data, length); }
error_code read_op(byte_ringbuf *r, void *data, size_t length) { return byte_ringbuf_read(r, data, length); }

qz_time deadline_after(qz_dur duration) {
  // A negative duration counts as zero.
  qz_time d = time_internal_clock() + (duration > 0 ? duration : 0);
  // A deadline of 0 means none to locked_wait, so a computed 0 becomes 1 to avoid an endless wait.
  return d ? d : 1;
}

error_code blocking_write(ts_byte_ringbuf *ringbuf, const void *bytes, size_t length, qz_time deadline) {
  // More than the capacity can never fit, so waiting for it would not end. The size is set only at
  // init, which is why it is read before the lock is taken.
  if (length > ringbuf->ring.size - 1) return ERROR_IN_USE;
  return locked_wait(
      ringbuf, deadline, [&] { return byte_ringbuf_n_writeable(&ringbuf->ring) >= length; }, write_op,
      const_cast<void *>(bytes), length);
}

error_code blocking_read(ts_byte_ringbuf *ringbuf, void *buffer, size_t length, qz_time deadline) {
  if (length > ringbuf->ring.size - 1) return ERROR_NO_DATA;
  return locked_wait(
      ringbuf, deadline, [&] { return byte_ringbuf_n_readable(&ringbuf->ring) >= length; }, read_op, buffer, length);
}
}  // namespace

error_code ts_byte_ringbuf_clear(ts_byte_ringbuf *ringbuf) {
  return locked_broadcast(ringbuf, [](byte_ringbuf *r) {
    byte_ringbuf_clear(r);
    return ERROR_SUCCESS;
  });
}

error_code ts_byte_ringbuf_fill(ts_byte_ringbuf *ringbuf, uint8_t value) {
  return locked_broadcast(ringbuf, [&](byte_ringbuf *r) {
    byte_ringbuf_fill(r, value);
    return ERROR_SUCCESS;
  });
}

error_code ts_byte_ringbuf_write_destructive(ts_byte_ringbuf *b, const void *bytes, size_t length, size_t *dropped) {
  error_code e = os_cond_obtain(&b->cond);
  if (e != ERROR_SUCCESS) return e;
  byte_ringbuf_write_destructive(&b->ring, bytes, length, dropped);
  QZ_ASSERT(ERROR_SUCCESS == os_cond_broadcast(&b->cond));
  QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&b->cond));
  return ERROR_SUCCESS;
}

error_code ts_byte_ringbuf_write_nonblocking(ts_byte_ringbuf *ringbuf, const void *bytes, size_t length) {
  return locked_broadcast(ringbuf, [&](byte_ringbuf *r) { return byte_ringbuf_write(r, bytes, length); });
}

error_code ts_byte_ringbuf_read_nonblocking(ts_byte_ringbuf *ringbuf, void *buffer, size_t length) {
  // A read that succeeds frees room, so the broadcast also serves blocked writers.
  return locked_broadcast(ringbuf, [&](byte_ringbuf *r) { return byte_ringbuf_read(r, buffer, length); });
}

error_code ts_byte_ringbuf_write_blocking(ts_byte_ringbuf *ringbuf, const void *bytes, size_t length) {
  return blocking_write(ringbuf, bytes, length, 0);
}

error_code ts_byte_ringbuf_read_blocking(ts_byte_ringbuf *ringbuf, void *buffer, size_t length) {
  return blocking_read(ringbuf, buffer, length, 0);
}

error_code ts_byte_ringbuf_write_blocking_timeout(ts_byte_ringbuf *ringbuf, const void *bytes, size_t length,
                                                  qz_dur duration) {
  return blocking_write(ringbuf, bytes, length, deadline_after(duration));
}

error_code ts_byte_ringbuf_read_blocking_timeout(ts_byte_ringbuf *ringbuf, void *buffer, size_t length,
                                                 qz_dur duration) {
  return blocking_read(ringbuf, buffer, length, deadline_after(duration));
}

// The count is a snapshot: other threads may change the ring once the lock is released, so a
// nonblocking call sized by it can still be refused. Nothing changes here, so nobody is woken.
error_code ts_byte_ringbuf_n_readable(ts_byte_ringbuf *ringbuf, size_t *count) {
  error_code e = os_cond_obtain(&ringbuf->cond);
  if (e != ERROR_SUCCESS) return e;
  *count = byte_ringbuf_n_readable(&ringbuf->ring);
  QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&ringbuf->cond));
  return ERROR_SUCCESS;
}

error_code ts_byte_ringbuf_n_writeable(ts_byte_ringbuf *ringbuf, size_t *count) {
  error_code e = os_cond_obtain(&ringbuf->cond);
  if (e != ERROR_SUCCESS) return e;
  *count = byte_ringbuf_n_writeable(&ringbuf->ring);
  QZ_ASSERT(ERROR_SUCCESS == os_cond_release(&ringbuf->cond));
  return ERROR_SUCCESS;
}
