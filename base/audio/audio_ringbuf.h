#pragma once
// A thread-safe ring of 16-bit samples over the runtime's byte ring: counts
// are in samples, and the frame forms take a frame's pointer and count.

#include <cstddef>

#include "base/audio/audio.h"
#include "base/qzc/ds/ringbuf.h"
#include "base/qzc/time/qz_time.h"

struct audio_sample_ringbuf_t {
  ts_byte_ringbuf bytes;
};

error_code audio_sample_ringbuf_init(audio_sample_ringbuf_t *rb, size_t n);
error_code audio_sample_ringbuf_destroy(audio_sample_ringbuf_t *rb);
error_code audio_sample_ringbuf_clear(audio_sample_ringbuf_t *rb);
error_code audio_sample_ringbuf_fill_with_zeros(audio_sample_ringbuf_t *rb);
error_code audio_sample_ringbuf_write_nonblocking(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n);
error_code audio_sample_ringbuf_write_blocking(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n);
error_code audio_sample_ringbuf_write_blocking_timeout(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n,
                                                       qz_dur timeout);
// overwritten may be null.
error_code audio_sample_ringbuf_write_destructive(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n,
                                                  size_t *overwritten);
error_code audio_sample_ringbuf_read_nonblocking(audio_sample_ringbuf_t *rb, int16_t *samples, size_t n);
error_code audio_sample_ringbuf_read_blocking(audio_sample_ringbuf_t *rb, int16_t *samples, size_t n);
error_code audio_sample_ringbuf_read_blocking_timeout(audio_sample_ringbuf_t *rb, int16_t *samples, size_t n,
                                                      qz_dur timeout);
error_code audio_sample_ringbuf_n_readable(audio_sample_ringbuf_t *rb, size_t *n);
error_code audio_sample_ringbuf_n_writeable(audio_sample_ringbuf_t *rb, size_t *n);

error_code audio_sample_ringbuf_write_frame_nonblocking(audio_sample_ringbuf_t *rb, const audio_frame_t *frame);
error_code audio_sample_ringbuf_write_frame_blocking(audio_sample_ringbuf_t *rb, const audio_frame_t *frame);
error_code audio_sample_ringbuf_write_frame_blocking_timeout(audio_sample_ringbuf_t *rb, const audio_frame_t *frame,
                                                             qz_dur timeout);
error_code audio_sample_ringbuf_write_frame_destructive(audio_sample_ringbuf_t *rb, const audio_frame_t *frame,
                                                        size_t *overwritten);
error_code audio_sample_ringbuf_read_frame_nonblocking(audio_sample_ringbuf_t *rb, audio_frame_t *frame);
error_code audio_sample_ringbuf_read_frame_blocking(audio_sample_ringbuf_t *rb, audio_frame_t *frame);
error_code audio_sample_ringbuf_read_frame_blocking_timeout(audio_sample_ringbuf_t *rb, audio_frame_t *frame,
                                                            qz_dur timeout);
