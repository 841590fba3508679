#pragma once
// Rings of pointers, text and bytes, each with a thread-safe ts_ form that
// guards it with an os_cond and adds blocking operations. Timed waits end
// at one deadline fixed when the call starts.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

// ---- pointer ring over caller slots; a write into a full ring drops the
// oldest entry through the callback.

typedef void (*ringbuf_drop_fn)(void *user, void *entry, int slot, void **slots);

struct ringbuf {
  void **slots;
  int capacity;  // holds at most capacity - 1 entries
  int read;
  int write;
  ringbuf_drop_fn drop;
  void *user;
  int dropped;
  int cursor;  // used while clearing
};

struct ts_ringbuf {
  ringbuf ring;
  os_cond cond;
};

void ringbuf_init(ringbuf *ring, void **slots, int capacity, ringbuf_drop_fn drop, void *user);
error_code ringbuf_write(ringbuf *ring, void *entry);
error_code ringbuf_read(ringbuf *ring, void **entry);
error_code ringbuf_peek(ringbuf *ring, void **entry);
int ringbuf_size(const ringbuf *ring);
int ringbuf_write_space(const ringbuf *ring);
void ringbuf_clear(ringbuf *ring);

error_code ts_ringbuf_init(ts_ringbuf *ring, void **slots, int capacity, ringbuf_drop_fn drop, void *user);
void ts_ringbuf_destroy(ts_ringbuf *ring);
error_code ts_ringbuf_write(ts_ringbuf *ring, void *entry);
error_code ts_ringbuf_read(ts_ringbuf *ring, void **entry);
error_code ts_ringbuf_peek(ts_ringbuf *ring, void **entry);
int ts_ringbuf_size(ts_ringbuf *ring);
void ts_ringbuf_clear(ts_ringbuf *ring);
error_code ts_ringbuf_read_blocking(ts_ringbuf *ring, void **entry);
error_code ts_ringbuf_peek_blocking(ts_ringbuf *ring, void **entry);
error_code ts_ringbuf_read_blocking_timeout(ts_ringbuf *ring, qz_dur duration, void **entry);
error_code ts_ringbuf_wait_for_write_space(ts_ringbuf *ring, qz_dur duration);

// ---- text ring over a caller buffer; writes never block or fail, and a
// write larger than the free room keeps the newest bytes.

struct line_ringbuf {
  int read;
  int write;
  char *buffer;
  int size;
};

struct ts_line_ringbuf {
  line_ringbuf ring;
  os_cond cond;
};

void line_ringbuf_init(line_ringbuf *ring, char *buffer, int size);
void line_ringbuf_write(line_ringbuf *ring, const void *bytes, int length);
// Copies up to size - 1 readable bytes and a NUL; 14 when nothing is readable.
error_code line_ringbuf_read(line_ringbuf *ring, char *buffer, int size, int *length);
void line_ringbuf_clear(line_ringbuf *ring);

error_code ts_line_ringbuf_init(ts_line_ringbuf *ring, char *buffer, int size);
void ts_line_ringbuf_destroy(ts_line_ringbuf *ring);
void ts_line_ringbuf_write(ts_line_ringbuf *ring, const void *bytes, int length);
void ts_line_ringbuf_debug_write(ts_line_ringbuf *ring, const void *bytes, int length);
error_code ts_line_ringbuf_read(ts_line_ringbuf *ring, char *buffer, int size, int *length);
error_code ts_line_ringbuf_read_blocking(ts_line_ringbuf *ring, char *buffer, int size, int *length);
void ts_line_ringbuf_clear(ts_line_ringbuf *ring);

// ---- byte ring in a small_alloc buffer one byte larger than its capacity;
// reads and writes are all or nothing.

struct byte_ringbuf {
  uint8_t *buffer;
  size_t size;  // capacity + 1
  size_t read;
  size_t write;
};

struct ts_byte_ringbuf {
  byte_ringbuf ring;
  os_cond cond;
};

error_code byte_ringbuf_init(byte_ringbuf *ring, size_t capacity);
void byte_ringbuf_destroy(byte_ringbuf *ring);
void byte_ringbuf_clear(byte_ringbuf *ring);
void byte_ringbuf_fill(byte_ringbuf *ring, uint8_t value);
size_t byte_ringbuf_n_readable(const byte_ringbuf *ring);
size_t byte_ringbuf_n_writeable(const byte_ringbuf *ring);
error_code byte_ringbuf_write(byte_ringbuf *ring, const void *bytes, size_t length);
error_code byte_ringbuf_read(byte_ringbuf *ring, void *buffer, size_t length);
// Always writes; dropped (may be NULL) counts the bytes that will never be read.
void byte_ringbuf_write_destructive(byte_ringbuf *ring, const void *bytes, size_t length, size_t *dropped);

error_code ts_byte_ringbuf_init(ts_byte_ringbuf *ring, size_t capacity);
error_code ts_byte_ringbuf_destroy(ts_byte_ringbuf *ring);
error_code ts_byte_ringbuf_clear(ts_byte_ringbuf *ring);
error_code ts_byte_ringbuf_fill(ts_byte_ringbuf *ring, uint8_t value);
error_code ts_byte_ringbuf_write_destructive(ts_byte_ringbuf *ring, const void *bytes, size_t length,
                                             size_t *dropped);
error_code ts_byte_ringbuf_write_nonblocking(ts_byte_ringbuf *ring, const void *bytes, size_t length);
error_code ts_byte_ringbuf_read_nonblocking(ts_byte_ringbuf *ring, void *buffer, size_t length);
// A length above the capacity can never be satisfied and is refused at once
// (11 for writes, 14 for reads) instead of waiting for ever.
error_code ts_byte_ringbuf_write_blocking(ts_byte_ringbuf *ring, const void *bytes, size_t length);
error_code ts_byte_ringbuf_read_blocking(ts_byte_ringbuf *ring, void *buffer, size_t length);
error_code ts_byte_ringbuf_write_blocking_timeout(ts_byte_ringbuf *ring, const void *bytes, size_t length,
                                                  qz_dur duration);
error_code ts_byte_ringbuf_read_blocking_timeout(ts_byte_ringbuf *ring, void *buffer, size_t length,
                                                 qz_dur duration);
error_code ts_byte_ringbuf_n_readable(ts_byte_ringbuf *ring, size_t *count);
error_code ts_byte_ringbuf_n_writeable(ts_byte_ringbuf *ring, size_t *count);
