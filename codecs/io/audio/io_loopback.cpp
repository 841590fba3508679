// "loopback": what is played comes back as the microphone, one frame at a
// time, paced by the frame clock. The two sides may run on two threads.

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"

namespace {

// Passes audio from a writer to a reader through a buffer that holds a single frame. loopback_open
// sizes and zeroes the buffer, loopback_output overwrites it, and loopback_input sleeps until
// next_time, copies the frame out and moves next_time on by one frame length. has_frame marks a
// frame not yet read and decides when the overrun and underrun messages appear. The lock covers
// the buffer, the flag and the clock, and a null buffer means the io is not open.
struct loopback_ctx {
  std::mutex lock;
  qz_time next_time;
  uint32_t sample_rate = 48000;
  uint32_t number_of_samples = 480;
  int16_t *buffer = nullptr;
  bool has_frame = false;
};

loopback_ctx *ctx_of(io_t *io) { return static_cast<loopback_ctx *>(io->priv); }

error_code loopback_create(io_t *io) {
  auto *c = new (std::nothrow) loopback_ctx();
  if (c == nullptr) return ERROR_OUT_OF_MEMORY;
  io->priv = c;
  return ERROR_SUCCESS;
}

error_code loopback_set_parameter(io_t *io, const char *name, const char *value) {
  if (value == nullptr) return ERROR_SUCCESS;
  loopback_ctx *c = ctx_of(io);
  // Text without a leading number gives 0, which fails the v > 0 tests and ends in
  // ERROR_INVALID_ARGUMENT.
  const long v = strtol(value, nullptr, 10);
  if (strcmp(name, "sample-rate") == 0 && v > 0) {
    c->sample_rate = static_cast<uint32_t>(v);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "number-of-samples") == 0 && v > 0 && v <= 48000) {
    c->number_of_samples = static_cast<uint32_t>(v);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code loopback_get_parameter(io_t *, const char *, void *, size_t) { return ERROR_NOT_SUPPORTED; }

error_code loopback_open(io_t *io) {
  loopback_ctx *c = ctx_of(io);
  std::lock_guard<std::mutex> g(c->lock);
  small_free(c->buffer);
  c->buffer = static_cast<int16_t *>(small_alloc(c->number_of_samples * sizeof(int16_t)));
  if (c->buffer == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(c->buffer, 0, c->number_of_samples * sizeof(int16_t));
  c->next_time = time_internal_clock();
  c->has_frame = true;  // the first read gets silence without complaint
  return ERROR_SUCCESS;
}

error_code loopback_close(io_t *io) {
  loopback_ctx *c = ctx_of(io);
  std::lock_guard<std::mutex> g(c->lock);
  small_free(c->buffer);
  c->buffer = nullptr;
  return ERROR_SUCCESS;
}

error_code loopback_destroy(io_t *io) {
  // Close takes and releases the lock itself, so the mutex is free again before the context that
  // contains it is deleted.
  loopback_close(io);
  delete ctx_of(io);
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

// The smaller of the two sizes: with 480 configured, a frame of 320 copies 320 and a frame of 1000
// copies 480.
uint64_t copy_count(const loopback_ctx *c, const audio_frame_t *f) {
  return f->number_of_samples < c->number_of_samples ? f->number_of_samples : c->number_of_samples;
}

error_code loopback_output(io_t *io, io_audio_frame_t *frame) {
  loopback_ctx *c = ctx_of(io);
  std::lock_guard<std::mutex> g(c->lock);
  if (c->buffer == nullptr) return ERROR_NOT_OPEN;
  // An overrun is only logged; the unread frame is then replaced by the new one.
  if (c->has_frame) QZ_ERROR(DEBUG_IO, "Output overrun!");
  memcpy(c->buffer, frame->samples, copy_count(c, frame) * sizeof(int16_t));
  c->has_frame = true;
  return ERROR_SUCCESS;
}

error_code loopback_input(io_t *io, io_audio_frame_t *frame) {
  loopback_ctx *c = ctx_of(io);
  std::unique_lock<std::mutex> g(c->lock);
  const qz_time now = time_internal_clock();
  if (c->next_time > now) {
    const qz_dur wait = c->next_time - now;
    // Sleeping with the lock held would block loopback_output for the whole wait, and the frame
    // being waited for could not arrive.
    g.unlock();
    time_sleep(wait);
    g.lock();
  }
  // Tested after the sleep because a close may have freed the buffer while the lock was released.
  if (c->buffer == nullptr) return ERROR_NOT_OPEN;
  // An underrun does not fail the read: the samples still in the buffer are handed out again.
  if (!c->has_frame) QZ_ERROR(DEBUG_IO, "Input underrun!");
  const uint64_t n = copy_count(c, frame);
  memcpy(frame->samples, c->buffer, n * sizeof(int16_t));
  frame->number_of_samples = n;
  frame->sample_rate = c->sample_rate;
  c->has_frame = false;
  // Counts from the previous due time, so small delays do not add up; 480 samples at 48000 give
  // 10000 microseconds.
  c->next_time += qz_dur_from_us(static_cast<int64_t>(c->number_of_samples) * 1000000 / c->sample_rate);
  const qz_time after = time_internal_clock();
  // A reader more than a frame late restarts the schedule from now instead of catching up with a
  // burst of reads.
  if (c->next_time < after) {
    QZ_ERROR(DEBUG_IO, "Input overrun!");
    c->next_time = after;
  }
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(io_loopback_register) {
  io_ops_t ops{};
  ops.nice_name = "Audio loopback";
  ops.name = "loopback";
  ops.io_create = loopback_create;
  ops.io_open = loopback_open;
  ops.io_close = loopback_close;
  ops.io_destroy = loopback_destroy;
  ops.io_set_parameter = loopback_set_parameter;
  ops.io_get_parameter = loopback_get_parameter;
  ops.input_audio = loopback_input;
  ops.output_audio = loopback_output;
  io_register(&ops);
}
