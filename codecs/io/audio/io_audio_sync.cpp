// "audio_sync": lets a caller poll a callback-driven device. The device's
// callbacks meet the caller in two rings of ten frames.

#include <cstring>

#include "base/audio/audio_ringbuf.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"

namespace {

// A stopped device would otherwise hold a polling caller for ever.
constexpr int64_t kCaptureWaitMs = 1000;

// The device's side and the caller's side meet only in the rings: on_capture fills capture and
// sync_input drains it, while sync_output fills playback and on_playback drains it. Until created
// is true, neither inner nor the rings may be used.
struct sync_ctx {
  io_t inner;
  bool created;
  io_audio_format_t format;
  audio_sample_ringbuf_t capture, playback;
};

sync_ctx *ctx_of(io_t *io) { return io_priv<sync_ctx>(io); }

void on_capture(void *arg, io_audio_frame_t *f) {
  auto *c = static_cast<sync_ctx *>(arg);
  QZ_ASSERT(f->error == ERROR_SUCCESS);
  QZ_ASSERT(f->sample_rate == c->format.input_rate);
  QZ_ASSERT(audio_sample_ringbuf_write_destructive(&c->capture, f->samples, f->number_of_samples, nullptr) ==
            ERROR_SUCCESS);
}

void on_playback(void *arg, io_audio_frame_t *f) {
  auto *c = static_cast<sync_ctx *>(arg);
  QZ_ASSERT(f->error == ERROR_SUCCESS);
  QZ_ASSERT(f->sample_rate == c->format.output_rate);
  // A frame is played whole or not at all. With 300 samples queued and 480 wanted, the device gets
  // silence and the 300 stay in the ring until enough have joined them.
  size_t have = 0;
  QZ_ASSERT(audio_sample_ringbuf_n_readable(&c->playback, &have) == ERROR_SUCCESS);
  if (have < f->number_of_samples)
    audio_silence(f);
  else
    QZ_ASSERT(audio_sample_ringbuf_read_nonblocking(&c->playback, f->samples, f->number_of_samples) ==
              ERROR_SUCCESS);
}

error_code sync_create(io_t *io) {
  error_code err = io_priv_create<sync_ctx>(io);
  QZ_ASSERT(err == ERROR_SUCCESS, "ctx: ");
  return ERROR_SUCCESS;
}

error_code sync_set_parameter(io_t *io, const char *name, const char *value) {
  sync_ctx *c = ctx_of(io);
  // The value of async_io names the back end to wrap, so it has to come first; any other name is
  // passed on to that back end.
  if (strcmp(name, "async_io") != 0) {
    QZ_ASSERT(c->created, "IO must be set with async_io before setting any further parameters");
    return io_set_parameter(&c->inner, name, value);
  }
  QZ_ASSERT(!c->created);
  error_code err = io_create(&c->inner, IO_TYPE_AUDIO_DUPLEX, value);
  // created is still false here, so after a failure the caller may try async_io again with another
  // name.
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IO, "Failed to create '%s' audio IO: %p{error}", value, &err);
    return err;
  }
  // Attaching fills in c->format, which sizes the rings, so it must come before them. A device
  // with 480-sample frames gets rings of 10 * 480 = 4800 samples.
  err = io_attach_audio_callback(&c->inner, on_capture, on_playback, c, &c->format);
  if (err == ERROR_SUCCESS) err = audio_sample_ringbuf_init(&c->capture, 10 * c->format.input_samples);
  if (err == ERROR_SUCCESS) err = audio_sample_ringbuf_init(&c->playback, 10 * c->format.output_samples);
  QZ_ASSERT(err == ERROR_SUCCESS);
  c->created = true;
  return ERROR_SUCCESS;
}

error_code sync_set_parameter_pointer(io_t *io, const char *name, void *pointer) {
  sync_ctx *c = ctx_of(io);
  QZ_ASSERT(c->created, "IO must be set with async_io before setting any further parameters");
  return io_set_parameter_pointer(&c->inner, name, pointer);
}

// The gate for calls that need the inner device: using the adapter before a successful async_io
// stops the process.
sync_ctx *created(io_t *io) {
  sync_ctx *c = ctx_of(io);
  QZ_ASSERT(c->created);
  return c;
}

error_code sync_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  return io_get_parameter(&created(io)->inner, name, buffer, size);
}
error_code sync_list(io_t *io, int type, device_list_t *list) {
  return io_list_devices(&created(io)->inner, type, list);
}
error_code sync_set_device(io_t *io, int type, const device_id_t *sel) {
  return io_set_device(&created(io)->inner, type, sel);
}
error_code sync_open(io_t *io) { return io_new_open(&created(io)->inner); }
error_code sync_close(io_t *io) { return io_new_close(&created(io)->inner); }

error_code sync_destroy(io_t *io) {
  sync_ctx *c = ctx_of(io);
  error_code err = ERROR_SUCCESS;
  if (c->created) {
    // The inner device goes first, because its callbacks use the rings freed next. Its error is
    // kept and returned, but the cleanup runs to the end either way.
    err = io_destroy(&c->inner);
    audio_sample_ringbuf_destroy(&c->capture);
    audio_sample_ringbuf_destroy(&c->playback);
  }
  io_priv_free(io);
  return err;
}

error_code sync_input(io_t *io, io_audio_frame_t *frame) {
  sync_ctx *c = created(io);
  QZ_ASSERT(frame->sample_rate == c->format.input_rate);
  // Waits for a whole frame from on_capture; if the device delivers too little within the limit,
  // the ring's error goes back to the caller.
  return audio_sample_ringbuf_read_blocking_timeout(&c->capture, frame->samples, frame->number_of_samples,
                                                    qz_dur_from_ms(kCaptureWaitMs));
}

error_code sync_output(io_t *io, io_audio_frame_t *frame) {
  sync_ctx *c = created(io);
  QZ_ASSERT(frame->sample_rate == c->format.output_rate);
  // Never waits for the device: when the ring is full, the oldest samples give way to the new
  // ones. A caller that queues more than ten frames ahead therefore loses the earliest.
  QZ_ASSERT(audio_sample_ringbuf_write_destructive(&c->playback, frame->samples, frame->number_of_samples,
                                                   nullptr) == ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

}  // namespace

// No callback attachment is offered here: callers of the adapter poll it, and only the inner
// device has callbacks.
QZ_INITDATA(io_audio_sync_register) {
  io_ops_t ops{};
  ops.nice_name = "Synchronous audio adapter";
  ops.name = "audio_sync";
  ops.io_create = sync_create;
  ops.io_open = sync_open;
  ops.io_close = sync_close;
  ops.io_destroy = sync_destroy;
  ops.io_set_parameter = sync_set_parameter;
  ops.io_get_parameter = sync_get_parameter;
  ops.input_audio = sync_input;
  ops.output_audio = sync_output;
  ops.io_list_devices = sync_list;
  ops.io_set_device = sync_set_device;
  ops.io_set_parameter_pointer = sync_set_parameter_pointer;
  io_register(&ops);
}
