#include "base/audio/audio_ringbuf.h"

#include "base/qzc/debug/debug.h"

namespace {

constexpr size_t SAMPLE = sizeof(int16_t);

}  // namespace

error_code audio_sample_ringbuf_init(audio_sample_ringbuf_t *rb, size_t n) {
  return ts_byte_ringbuf_init(&rb->bytes, n * SAMPLE);
}

error_code audio_sample_ringbuf_destroy(audio_sample_ringbuf_t *rb) { return ts_byte_ringbuf_destroy(&rb->bytes); }

error_code audio_sample_ringbuf_clear(audio_sample_ringbuf_t *rb) { return ts_byte_ringbuf_clear(&rb->bytes); }

error_code audio_sample_ringbuf_fill_with_zeros(audio_sample_ringbuf_t *rb) {
  return ts_byte_ringbuf_fill(&rb->bytes, 0);
}

error_code audio_sample_ringbuf_write_nonblocking(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n) {
  return ts_byte_ringbuf_write_nonblocking(&rb->bytes, samples, n * SAMPLE);
}

error_code audio_sample_ringbuf_write_blocking(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n) {
  return ts_byte_ringbuf_write_blocking(&rb->bytes, samples, n * SAMPLE);
}

error_code audio_sample_ringbuf_write_blocking_timeout(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n,
                                                       qz_dur timeout) {
  return ts_byte_ringbuf_write_blocking_timeout(&rb->bytes, samples, n * SAMPLE, timeout);
}

error_code audio_sample_ringbuf_write_destructive(audio_sample_ringbuf_t *rb, const int16_t *samples, size_t n,
                                                  size_t *overwritten) {
  size_t dropped = 0;
  error_code err = ts_byte_ringbuf_write_destructive(&rb->bytes, samples, n * SAMPLE, &dropped);
  size_t rem = dropped % SAMPLE;
  QZ_ASSERT(rem == 0);
  if (overwritten) *overwritten = dropped / SAMPLE;
  return err;
}

error_code audio_sample_ringbuf_read_nonblocking(audio_sample_ringbuf_t *rb, int16_t *samples, size_t n) {
  return ts_byte_ringbuf_read_nonblocking(&rb->bytes, samples, n * SAMPLE);
}

error_code audio_sample_ringbuf_read_blocking(audio_sample_ringbuf_t *rb, int16_t *samples, size_t n) {
  return ts_byte_ringbuf_read_blocking(&rb->bytes, samples, n * SAMPLE);
}

error_code audio_sample_ringbuf_read_blocking_timeout(audio_sample_ringbuf_t *rb, int16_t *samples, size_t n,
                                                      qz_dur timeout) {
  return ts_byte_ringbuf_read_blocking_timeout(&rb->bytes, samples, n * SAMPLE, timeout);
}

namespace {

// The byte ring never holds half a sample.
error_code count_samples(audio_sample_ringbuf_t *rb, error_code (*count)(ts_byte_ringbuf *, size_t *), size_t *n) {
  size_t bytes = 0;
  error_code err = count(&rb->bytes, &bytes);
  size_t rem = bytes % SAMPLE;
  QZ_ASSERT(0 == rem);
  *n = bytes / SAMPLE;
  return err;
}

}  // namespace

error_code audio_sample_ringbuf_n_readable(audio_sample_ringbuf_t *rb, size_t *n) {
  return count_samples(rb, ts_byte_ringbuf_n_readable, n);
}

error_code audio_sample_ringbuf_n_writeable(audio_sample_ringbuf_t *rb, size_t *n) {
  return count_samples(rb, ts_byte_ringbuf_n_writeable, n);
}

error_code audio_sample_ringbuf_write_frame_nonblocking(audio_sample_ringbuf_t *rb, const audio_frame_t *frame) {
  return audio_sample_ringbuf_write_nonblocking(rb, frame->samples, frame->number_of_samples);
}

error_code audio_sample_ringbuf_write_frame_blocking(audio_sample_ringbuf_t *rb, const audio_frame_t *frame) {
  return audio_sample_ringbuf_write_blocking(rb, frame->samples, frame->number_of_samples);
}

error_code audio_sample_ringbuf_write_frame_blocking_timeout(audio_sample_ringbuf_t *rb, const audio_frame_t *frame,
                                                             qz_dur timeout) {
  return audio_sample_ringbuf_write_blocking_timeout(rb, frame->samples, frame->number_of_samples, timeout);
}

error_code audio_sample_ringbuf_write_frame_destructive(audio_sample_ringbuf_t *rb, const audio_frame_t *frame,
                                                        size_t *overwritten) {
  return audio_sample_ringbuf_write_destructive(rb, frame->samples, frame->number_of_samples, overwritten);
}

error_code audio_sample_ringbuf_read_frame_nonblocking(audio_sample_ringbuf_t *rb, audio_frame_t *frame) {
  return audio_sample_ringbuf_read_nonblocking(rb, frame->samples, frame->number_of_samples);
}

error_code audio_sample_ringbuf_read_frame_blocking(audio_sample_ringbuf_t *rb, audio_frame_t *frame) {
  return audio_sample_ringbuf_read_blocking(rb, frame->samples, frame->number_of_samples);
}

error_code audio_sample_ringbuf_read_frame_blocking_timeout(audio_sample_ringbuf_t *rb, audio_frame_t *frame,
                                                            qz_dur timeout) {
  return audio_sample_ringbuf_read_blocking_timeout(rb, frame->samples, frame->number_of_samples, timeout);
}
