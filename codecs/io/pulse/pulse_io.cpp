// The PulseAudio device io "pulse": one playback stream on the chosen sink
// and one record stream on the chosen source, both at 48 kHz mono, turned
// into 10 ms frames for the user's two callbacks, which run on the
// PulseAudio main-loop thread. A stream that fails, is moved or suspended
// is reopened from the attached loop with a new session id; the devices
// are listed from the shared cache, and message "ploop_message_id" is
// posted to "ploop_message_queue" when they change.
//
// A source may hand over seconds of audio at once (a generator, a network
// source); the record callback's user keeps only a few frames. Captured
// frames are therefore handed on no faster than the clock allows and the
// rest waits in the stream's own buffer; a backlog that never drains (a
// source whose clock runs ahead, a delivery held up) is caught up at twice
// the pace, as a late delivery it would otherwise add to every word.

#include <pulse/rtclock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/audio/audio_ringbuf.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzloop/qzloop_message.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"
#include "codecs/io/pulse/pulse_shared.h"

namespace {

enum : int {
  RATE = 48000,
  FRAME = 480,
  RINGBUF_SIZE = 8192,
  STEP_SAMPLES = 4096,
  CA_MSG_REOPEN = 0,
  // Frames handed on at once after a late delivery or a burst: the record
  // callback's user keeps ten.
  PACE_BURST = 8,
  // A backlog of more samples that stayed through a whole window is caught up.
  PACE_STANDING = 4 * FRAME,
};

// What the clock grants one captured frame, and while catching up.
constexpr pa_usec_t PACE_FRAME_US = 10000, PACE_CATCH_UP_US = 5000;
// How long the smallest backlog is watched for.
constexpr pa_usec_t PACE_WINDOW_US = 1500000;

struct pulse_io;

struct pulse_dev {
  int type;  // IO_DEVICE_SPEAKER or IO_DEVICE_MICROPHONE
  bool started;
  bool initialised;
  bool first_frame;
  bool capture_failed;
  bool stopping;  // we end the stream ourselves: its end is no failure
  pa_stream *stream;
  char device[PULSE_NAME_SIZE];
  audio_sample_ringbuf_t ring;
  int64_t session_id;
  pulse_io *owner;
  int16_t frame[STEP_SAMPLES];
  int16_t chunk[STEP_SAMPLES];
  // Capture pacing: the time granted and not yet used, when it was last
  // granted, the timer that hands on what waits, the smallest backlog (in
  // samples) of this window and of the one before, and the fragment peeked
  // from the stream and read up to `taken` bytes.
  pa_usec_t credit;
  pa_usec_t granted_at;
  pa_time_event *pace;
  pa_usec_t window_start;
  size_t backlog_low, backlog_low_before;
  const uint8_t *fragment;  // null for a hole
  size_t fragment_size, taken;
  bool peeked;
};

struct pulse_io {
  pulse_dev spk, mic;
  io_audio_callback_t play_cb, record_cb;
  void *arg;
  bool spk_chosen, mic_chosen;
  device_id_t spk_sel, mic_sel;
  bool open, playout_only;
  qzloop *loop;
  qzloop_message_queue mq;
  bool has_mq;
  qzloop_message_queue *ploop_mq;
  uint32_t ploop_id;
  bool has_ploop_id, listening;
  int64_t session_counter;
};

pulse_io *ctx_of(io_t *io) { return io_priv<pulse_io>(io); }
const char *dir_name(int type) { return type == IO_DEVICE_SPEAKER ? "output" : "input"; }

int32_t latency_ms(pa_stream *s) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) < 0 || negative) return 0;
  return static_cast<int32_t>(usec / 1000);
}

void schedule_reopen(pulse_dev *dev, const char *why) {
  pulse_io *ctx = dev->owner;
  QZ_WARN(DEBUG_IO, "%s for %s device, will attempt to reopen (session_id = %lld)", why,
          dir_name(dev->type), static_cast<long long>(dev->session_id));
  if (!ctx->has_mq) {
    QZ_WARN(DEBUG_IO, "Cannot reopen device: no qzloop attached");
    return;
  }
  qzloop_message m{};
  m.id = CA_MSG_REOPEN;
  m.word1 = static_cast<uintptr_t>(dev->session_id);
  error_code err = qzloop_message_post(&ctx->mq, &m);
  if (err != ERROR_SUCCESS) QZ_ERROR(DEBUG_IO, "qzloop_message_post failed %p{error}", &err);
}

// ---- stream callbacks (main-loop thread)

// Whole frames, as many as come nearest to the request: one that ends
// inside a frame would leave the frame's rest in the ring, and the
// server's first request, sized as it likes, would leave it there through
// every later write as a standing delay.
void on_write(pa_stream *s, size_t nbytes, void *u) {
  auto *dev = static_cast<pulse_dev *>(u);
  pulse_io *ctx = dev->owner;
  const int32_t base_latency = latency_ms(s);
  size_t todo = (nbytes / 2 + FRAME / 2) / FRAME * FRAME * 2;
  while (todo >= 2) {
    size_t n = todo < 2 * STEP_SAMPLES ? todo : 2 * STEP_SAMPLES;
    void *data = nullptr;
    if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr || n < 2) return;
    n &= ~size_t{1};
    const size_t want = n / 2;
    size_t have = 0;
    audio_sample_ringbuf_n_readable(&dev->ring, &have);
    while (have < want) {
      io_audio_frame_t f;
      io_audio_frame_make(&f, RATE, FRAME, dev->frame);
      f.latency_ms = static_cast<int32_t>(have * 1000 / RATE) + base_latency;
      ctx->play_cb(ctx->arg, &f);
      audio_sample_ringbuf_write_destructive(&dev->ring, dev->frame, FRAME, nullptr);
      have += FRAME;
    }
    audio_sample_ringbuf_read_nonblocking(&dev->ring, static_cast<int16_t *>(data), want);
    pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
    todo -= n;
  }
}

// Moves the next frame's samples from the stream into the ring; false
// when the stream has no more yet (or failed, which schedules a reopen).
bool fill_frame(pulse_dev *dev) {
  size_t have = 0;
  audio_sample_ringbuf_n_readable(&dev->ring, &have);
  while (have < FRAME) {
    if (!dev->peeked) {
      const void *data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(dev->stream, &data, &n) < 0) {
        QZ_ERROR(DEBUG_IO, "Failed to get audio capture data: attempting to reopen");
        dev->capture_failed = true;
        schedule_reopen(dev, "Capture failed");
        return false;
      }
      if (n == 0) return false;
      dev->fragment = static_cast<const uint8_t *>(data);
      dev->fragment_size = n & ~size_t{1};
      dev->taken = 0;
      dev->peeked = true;
    }
    size_t k = (dev->fragment_size - dev->taken) / 2;
    if (k > FRAME - have) k = FRAME - have;
    if (dev->fragment != nullptr)
      memcpy(dev->chunk, dev->fragment + dev->taken, 2 * k);
    else
      memset(dev->chunk, 0, 2 * k);  // a hole in the stream is silence
    audio_sample_ringbuf_write_destructive(&dev->ring, dev->chunk, k, nullptr);
    have += k;
    dev->taken += 2 * k;
    if (dev->taken >= dev->fragment_size) {
      pa_stream_drop(dev->stream);
      dev->peeked = false;
    }
  }
  return true;
}

// The next frame's latency: the audio captured after it. The stream's
// latency counts the peeked fragment whole and what waits behind it; what
// the ring holds after that frame comes on top.
int32_t frame_age_ms(pulse_dev *dev) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(dev->stream, &usec, &negative) < 0 || negative) usec = 0;
  int64_t samples = static_cast<int64_t>(usec * RATE / PA_USEC_PER_SEC);
  if (dev->peeked) samples -= static_cast<int64_t>(dev->taken / 2);
  size_t have = 0;
  audio_sample_ringbuf_n_readable(&dev->ring, &have);
  samples += static_cast<int64_t>(have) - FRAME;
  return samples > 0 ? static_cast<int32_t>(samples * 1000 / RATE) : 0;
}

// Samples captured and not yet handed on: in the ring and in the stream
// (which still counts the peeked fragment whole).
size_t backlog(pulse_dev *dev) {
  size_t have = 0;
  audio_sample_ringbuf_n_readable(&dev->ring, &have);
  size_t readable = pa_stream_readable_size(dev->stream);
  if (readable == static_cast<size_t>(-1)) readable = 0;  // the stream failed
  const size_t taken = dev->peeked ? dev->taken : 0;
  return have + (readable > taken ? readable - taken : 0) / 2;
}

// A frame's price in clock time: less while the smallest backlog of a
// whole window stayed above the usual.
pa_usec_t frame_price(pulse_dev *dev, pa_usec_t now) {
  const size_t held = backlog(dev);
  if (held < dev->backlog_low) dev->backlog_low = held;
  if (now - dev->window_start >= PACE_WINDOW_US) {
    dev->backlog_low_before = dev->backlog_low;
    dev->backlog_low = held;
    dev->window_start = now;
  }
  const size_t standing = dev->backlog_low < dev->backlog_low_before ? dev->backlog_low : dev->backlog_low_before;
  return standing > PACE_STANDING ? PACE_CATCH_UP_US : PACE_FRAME_US;
}

// Hands on the frames the clock allows; what is left waits for the timer.
void pace_capture(pulse_dev *dev) {
  pulse_io *ctx = dev->owner;
  const pa_usec_t now = pa_rtclock_now();
  dev->credit += now - dev->granted_at;
  if (dev->credit > PACE_BURST * PACE_FRAME_US) dev->credit = PACE_BURST * PACE_FRAME_US;
  dev->granted_at = now;
  pa_usec_t price = frame_price(dev, now);
  while (dev->credit >= price && !dev->capture_failed && fill_frame(dev)) {
    io_audio_frame_t f;
    io_audio_frame_make(&f, RATE, FRAME, dev->frame);
    f.latency_ms = frame_age_ms(dev);
    audio_sample_ringbuf_read_nonblocking(&dev->ring, dev->frame, FRAME);
    f.first_frame = dev->first_frame;
    dev->first_frame = false;
    dev->credit -= price;
    ctx->record_cb(ctx->arg, &f);
    price = frame_price(dev, now);
  }
  // Held back by the clock: the timer; waiting for the source: its next read.
  const bool held_back = !dev->capture_failed && dev->credit < price && backlog(dev) >= FRAME;
  pa_context_rttime_restart(pa_stream_get_context(dev->stream), dev->pace,
                            held_back ? now + price - dev->credit : PA_USEC_INVALID);
}

void on_pace(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *u) {
  pace_capture(static_cast<pulse_dev *>(u));
}

void on_read(pa_stream *, size_t, void *u) {
  auto *dev = static_cast<pulse_dev *>(u);
  if (dev->capture_failed) return;
  pace_capture(dev);
}

void on_stream_state(pa_stream *s, void *u) {
  auto *dev = static_cast<pulse_dev *>(u);
  pulse_signal();
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (dev->started && !dev->stopping && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED))
    schedule_reopen(dev, "Stream failed");
}

void on_moved(pa_stream *, void *u) {
  auto *dev = static_cast<pulse_dev *>(u);
  if (dev->started && !dev->stopping) schedule_reopen(dev, "Device changed");
}

void on_suspended(pa_stream *s, void *u) {
  auto *dev = static_cast<pulse_dev *>(u);
  if (dev->started && !dev->stopping && pa_stream_is_suspended(s) == 1)
    schedule_reopen(dev, "Device suspended");
}

// ---- configuring (lock held, owner's or loop thread)

void release_stream(pulse_dev *dev) {
  if (dev->stream == nullptr) return;
  dev->stopping = true;
  pa_stream_set_state_callback(dev->stream, nullptr, nullptr);
  pa_stream_set_write_callback(dev->stream, nullptr, nullptr);
  pa_stream_set_read_callback(dev->stream, nullptr, nullptr);
  pa_stream_set_moved_callback(dev->stream, nullptr, nullptr);
  pa_stream_set_suspended_callback(dev->stream, nullptr, nullptr);
  if (dev->pace != nullptr) pulse_api()->time_free(dev->pace);
  dev->pace = nullptr;
  dev->peeked = false;
  pa_stream_disconnect(dev->stream);
  pa_stream_unref(dev->stream);
  dev->stream = nullptr;
}

void deinitialise_device(pulse_dev *dev) {
  release_stream(dev);
  if (dev->initialised) audio_sample_ringbuf_destroy(&dev->ring);
  dev->initialised = false;
  dev->started = false;
}

// Makes and connects the stream; waits until it runs or failed.
error_code initialise_device(pulse_io *ctx, pulse_dev *dev, const char *device) {
  pa_context *pc = pulse_context();
  if (pc == nullptr) return ERROR_UNKNOWN;
  const bool speaker = dev->type == IO_DEVICE_SPEAKER;
  QZ_INFO(DEBUG_IO, "Opening %s audio device: %s", dir_name(dev->type), device);
  if (pulse_find(speaker, device) == nullptr) {
    QZ_ERROR(DEBUG_IO, "Device not found for UID: %s", device);
    return ERROR_NOT_FOUND;
  }
  error_code err = audio_sample_ringbuf_init(&dev->ring, RINGBUF_SIZE);
  if (err != ERROR_SUCCESS) return err;
  dev->initialised = true;
  dev->stopping = false;
  dev->capture_failed = false;
  dev->first_frame = true;
  pulse_copy_utf8(dev->device, sizeof(dev->device), device);
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, RATE, 1};
  dev->stream = pa_stream_new(pc, speaker ? "Call playback" : "Call capture", &spec, nullptr);
  if (dev->stream == nullptr) {
    deinitialise_device(dev);
    return ERROR_OUT_OF_MEMORY;
  }
  pa_stream_set_state_callback(dev->stream, on_stream_state, dev);
  pa_stream_set_moved_callback(dev->stream, on_moved, dev);
  pa_stream_set_suspended_callback(dev->stream, on_suspended, dev);
  pa_buffer_attr attr;
  memset(&attr, 0xff, sizeof(attr));  // -1: the server's choice
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  int rc;
  if (speaker) {
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    pa_stream_set_write_callback(dev->stream, on_write, dev);
    rc = pa_stream_connect_playback(dev->stream, device, &attr, flags, nullptr, nullptr);
  } else {
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    dev->pace = pa_context_rttime_new(pc, PA_USEC_INVALID, on_pace, dev);
    dev->credit = PACE_BURST * PACE_FRAME_US;
    dev->granted_at = dev->window_start = pa_rtclock_now();
    // No backlog counts as standing before a whole window showed one.
    dev->backlog_low = SIZE_MAX;
    dev->backlog_low_before = 0;
    pa_stream_set_read_callback(dev->stream, on_read, dev);
    rc = pa_stream_connect_record(dev->stream, device, &attr, flags);
  }
  if (rc < 0) {
    QZ_ERROR(DEBUG_IO, "Failed to connect %s stream: %s", dir_name(dev->type), pa_strerror(pa_context_errno(pc)));
    deinitialise_device(dev);
    return ERROR_UNKNOWN;
  }
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(dev->stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) {
      QZ_ERROR(DEBUG_IO, "Failed to configure %s device", dir_name(dev->type));
      deinitialise_device(dev);
      return ERROR_UNKNOWN;
    }
    pulse_wait();
  }
  dev->owner = ctx;
  dev->session_id = ++ctx->session_counter;
  dev->started = true;
  QZ_INFO(DEBUG_IO, "Audio device latency = %lldms (session %lld)",
          static_cast<long long>(latency_ms(dev->stream)), static_cast<long long>(dev->session_id));
  return ERROR_SUCCESS;
}

// ---- reopen (attached loop's thread)

void handle_reopen_msg(qzloop_message *m, void *arg) {
  auto *ctx = static_cast<pulse_io *>(arg);
  const auto session = static_cast<int64_t>(m->word1);
  if (pulse_connect() != ERROR_SUCCESS) {
    const error_code err = ERROR_UNKNOWN;
    QZ_WARN(DEBUG_IO, "Failed to reopen device %p{error}", &err);
    return;
  }
  pulse_lock();
  pulse_dev *dev = nullptr;
  if (ctx->spk.started && ctx->spk.session_id == session)
    dev = &ctx->spk;
  else if (ctx->mic.started && ctx->mic.session_id == session)
    dev = &ctx->mic;
  if (dev == nullptr) {
    pulse_unlock();
    const error_code err = ERROR_IN_PROGRESS;
    QZ_WARN(DEBUG_IO, "Failed to reopen device %p{error}", &err);
    return;
  }
  QZ_INFO(DEBUG_IO, "Attempting to reopen %s device", dir_name(dev->type));
  char device[PULSE_NAME_SIZE];
  memcpy(device, dev->device, sizeof(device));
  deinitialise_device(dev);
  error_code err = pulse_refresh();
  if (err == ERROR_SUCCESS) err = initialise_device(ctx, dev, device);
  pulse_unlock();
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IO, "Failed to reopen device %p{error}", &err);
}

void on_devices_changed(void *arg) {
  auto *ctx = static_cast<pulse_io *>(arg);
  if (ctx->ploop_mq == nullptr || !ctx->has_ploop_id) return;
  qzloop_message m{};
  m.id = ctx->ploop_id;
  error_code err = qzloop_message_post(ctx->ploop_mq, &m);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IO, "qzloop_message_post failed %p{error}", &err);
}

// ---- operations

error_code pulse_create(io_t *io) {
  error_code err = io_priv_create<pulse_io>(io);
  QZ_ASSERT(err == ERROR_SUCCESS && io->priv != nullptr, "ctx: ");
  pulse_io *ctx = ctx_of(io);
  ctx->spk.type = IO_DEVICE_SPEAKER;
  ctx->mic.type = IO_DEVICE_MICROPHONE;
  ctx->spk.owner = ctx->mic.owner = ctx;
  return ERROR_SUCCESS;
}

error_code pulse_attach(io_t *io, io_audio_callback_t record, io_audio_callback_t play, void *arg,
                        io_audio_format_t *format) {
  if (record == nullptr || play == nullptr) return ERROR_INVALID_ARGUMENT;
  pulse_io *ctx = ctx_of(io);
  ctx->record_cb = record;
  ctx->play_cb = play;
  ctx->arg = arg;
  if (format != nullptr) *format = {RATE, FRAME, 0, RATE, FRAME};
  return ERROR_SUCCESS;
}

error_code pulse_list_devices(io_t *, int type, device_list_t *list) {
  if (type != IO_DEVICE_SPEAKER && type != IO_DEVICE_MICROPHONE) {
    QZ_ERROR(DEBUG_IO, "Invalid device type");
    return ERROR_INVALID_ARGUMENT;
  }
  error_code err = pulse_connect();
  if (err != ERROR_SUCCESS) return err;
  pulse_lock();
  err = pulse_refresh();
  if (err == ERROR_SUCCESS) pulse_fill_list(type == IO_DEVICE_SPEAKER, list);
  pulse_unlock();
  return err;
}

error_code pulse_set_device(io_t *io, int type, const device_id_t *sel) {
  pulse_io *ctx = ctx_of(io);
  if (type == IO_DEVICE_SPEAKER) {
    ctx->spk_sel = *sel;
    ctx->spk_chosen = true;
  } else if (type == IO_DEVICE_MICROPHONE) {
    ctx->mic_sel = *sel;
    ctx->mic_chosen = true;
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

// Takes the default device when none was chosen; false when there is none.
bool choose_default(bool speaker, device_id_t *sel) {
  device_list_t list{};
  pulse_fill_list(speaker, &list);
  if (list.count == 0) return false;
  const device_entry_t &e = list.devices[list.preferred_device];
  memcpy(sel->model, e.model, sizeof(sel->model));
  memcpy(sel->id, e.id, sizeof(sel->id));
  return true;
}

error_code pulse_open(io_t *io) {
  pulse_io *ctx = ctx_of(io);
  if (ctx->play_cb == nullptr) {
    QZ_ERROR(DEBUG_IO, "Attach callbacks before opening IO");
    return ERROR_UNKNOWN;
  }
  if (ctx->open) return ERROR_SUCCESS;
  if (pulse_connect() != ERROR_SUCCESS) return ERROR_PLAYBACK;
  pulse_lock();
  if (pulse_refresh() != ERROR_SUCCESS) {
    pulse_unlock();
    return ERROR_PLAYBACK;
  }
  device_id_t spk = ctx->spk_sel, mic = ctx->mic_sel;
  if (!ctx->spk_chosen) {
    QZ_WARN(DEBUG_IO, "Output device not set, using default output device");
    if (!choose_default(true, &spk)) {
      pulse_unlock();
      QZ_ERROR(DEBUG_IO, "No output devices available");
      return ERROR_PLAYBACK;
    }
  }
  if (!ctx->playout_only && !ctx->mic_chosen) {
    QZ_WARN(DEBUG_IO, "Input device not set, using default input device");
    if (!choose_default(false, &mic)) {
      pulse_unlock();
      QZ_ERROR(DEBUG_IO, "No input devices available");
      return ERROR_RECORDING;
    }
  }
  spk.id[sizeof(spk.id) - 1] = '\0';
  mic.id[sizeof(mic.id) - 1] = '\0';
  if (initialise_device(ctx, &ctx->spk, spk.id) != ERROR_SUCCESS) {
    pulse_unlock();
    QZ_ERROR(DEBUG_IO, "Failed to initialise output device");
    return ERROR_PLAYBACK;
  }
  if (!ctx->playout_only && initialise_device(ctx, &ctx->mic, mic.id) != ERROR_SUCCESS) {
    deinitialise_device(&ctx->spk);
    pulse_unlock();
    QZ_ERROR(DEBUG_IO, "Failed to initialise input device");
    return ERROR_RECORDING;
  }
  ctx->open = true;
  pulse_unlock();
  return ERROR_SUCCESS;
}

error_code pulse_close(io_t *io) {
  pulse_io *ctx = ctx_of(io);
  if (!ctx->open) {
    QZ_INFO(DEBUG_IO, "IO close called while IO is not open");
    return ERROR_SUCCESS;
  }
  pulse_lock();
  deinitialise_device(&ctx->spk);
  deinitialise_device(&ctx->mic);
  ctx->open = false;
  pulse_unlock();
  return ERROR_SUCCESS;
}

void stop_listening(pulse_io *ctx) {
  if (!ctx->listening) return;
  pulse_lock();
  pulse_unlisten(on_devices_changed, ctx);
  pulse_unlock();
  ctx->listening = false;
}

error_code pulse_destroy(io_t *io) {
  pulse_io *ctx = ctx_of(io);
  QZ_ASSERT(!ctx->open);
  stop_listening(ctx);
  if (ctx->has_mq) qzloop_message_queue_destroy(&ctx->mq);
  return io_priv_free(io);
}

error_code attach_loop(pulse_io *ctx, qzloop *loop) {
  if (loop == nullptr) {
    QZ_ERROR(DEBUG_IO, "Qzloop is NULL");
    return ERROR_INVALID_ARGUMENT;
  }
  if (ctx->open) {
    QZ_ERROR(DEBUG_IO, "Cannot attach qzloop while IO is open");
    return ERROR_UNKNOWN;
  }
  if (ctx->has_mq) qzloop_message_queue_destroy(&ctx->mq);
  ctx->has_mq = false;
  QZ_ASSERT(qzloop_message_queue_create(loop, 20, 0, &ctx->mq) == ERROR_SUCCESS);
  int cookie = 0;
  QZ_ASSERT(qzloop_message_listen(&ctx->mq, CA_MSG_REOPEN, handle_reopen_msg, ctx, &cookie) ==
                ERROR_SUCCESS);
  ctx->has_mq = true;
  ctx->loop = loop;
  return ERROR_SUCCESS;
}

// Mute and volume go to the server by name; the cache follows its events.
error_code set_mute(pulse_io *ctx, pulse_dev *dev, bool muted) {
  (void)ctx;
  if (!dev->started) return ERROR_NOT_INITIALISED;
  pulse_lock();
  pa_context *pc = pulse_context();
  error_code err = ERROR_NOT_SUPPORTED;
  if (pc != nullptr)
    err = pulse_finish(dev->type == IO_DEVICE_SPEAKER
                           ? pa_context_set_sink_mute_by_name(pc, dev->device, muted, nullptr, nullptr)
                           : pa_context_set_source_mute_by_name(pc, dev->device, muted, nullptr, nullptr));
  pulse_unlock();
  return err == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

error_code set_gain(pulse_dev *dev, int32_t percent) {
  if (!dev->started) return ERROR_NOT_INITIALISED;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  pulse_lock();
  pa_context *pc = pulse_context();
  const pulse_device_info *info = pulse_find(false, dev->device);
  error_code err = ERROR_NOT_SUPPORTED;
  if (pc != nullptr && info != nullptr) {
    pa_cvolume v;
    pa_cvolume_set(&v, info->channels > 0 ? info->channels : 1,
                   static_cast<pa_volume_t>(static_cast<uint64_t>(percent) * PA_VOLUME_NORM / 100));
    err = pulse_finish(pa_context_set_source_volume_by_name(pc, dev->device, &v, nullptr, nullptr));
  }
  pulse_unlock();
  return err == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

error_code pulse_set_parameter_pointer(io_t *io, const char *name, void *pointer) {
  pulse_io *ctx = ctx_of(io);
  if (strcmp(name, "qzloop") == 0) return attach_loop(ctx, static_cast<qzloop *>(pointer));
  if (strcmp(name, "ploop_message_queue") == 0) {
    ctx->ploop_mq = static_cast<qzloop_message_queue *>(pointer);
    if (!ctx->listening && pulse_connect() == ERROR_SUCCESS) {
      pulse_lock();
      pulse_listen(on_devices_changed, ctx);
      pulse_unlock();
      ctx->listening = true;
    }
    return ERROR_SUCCESS;
  }
  if (pointer == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "microphone_system_mute") == 0)
    return set_mute(ctx, &ctx->mic, *static_cast<const uint8_t *>(pointer) != 0);
  if (strcmp(name, "speaker_system_mute") == 0)
    return set_mute(ctx, &ctx->spk, *static_cast<const uint8_t *>(pointer) != 0);
  if (strcmp(name, "microphone_gain") == 0) return set_gain(&ctx->mic, *static_cast<const int32_t *>(pointer));
  QZ_WARN(DEBUG_IO, "unsupported argument: '%s'", name);
  return ERROR_NOT_SUPPORTED;
}

error_code pulse_set_parameter(io_t *io, const char *name, const char *value) {
  pulse_io *ctx = ctx_of(io);
  if (strcmp(name, "microphone") == 0 || strcmp(name, "speaker") == 0)
    QZ_ASSERT(0, "must use io_set_device()");
  if (strcmp(name, "playout_only") == 0) {
    ctx->playout_only = value != nullptr && atoi(value) != 0;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "ploop_message_id") == 0 && value != nullptr) {
    ctx->ploop_id = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    ctx->has_ploop_id = true;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "adjunct_ready") == 0) return ERROR_NOT_SUPPORTED;
  QZ_WARN(DEBUG_IO, "unsupported argument: '%s'", name);
  return ERROR_NOT_SUPPORTED;
}

error_code pulse_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  pulse_io *ctx = ctx_of(io);
  if (strcmp(name, "speakers") == 0 || strcmp(name, "microphones") == 0)
    QZ_ASSERT(0, "must call io_list_devices()");
  if (strcmp(name, "clipping_stats") == 0) QZ_ASSERT(0, "should no longer be called");
  const bool spk_mute = strcmp(name, "speaker_system_mute") == 0;
  const bool mic_mute = strcmp(name, "microphone_system_mute") == 0;
  const bool gain = strcmp(name, "microphone_gain") == 0;
  if (!spk_mute && !mic_mute && !gain) {
    QZ_WARN(DEBUG_IO, "unsupported argument: '%s'", name);
    return ERROR_NOT_SUPPORTED;
  }
  if (!ctx->open) return ERROR_NOT_OPEN;
  if (size < (gain ? sizeof(int32_t) : 1)) return ERROR_INVALID_ARGUMENT;
  pulse_dev *dev = spk_mute ? &ctx->spk : &ctx->mic;
  pulse_lock();
  const pulse_device_info *info = dev->started ? pulse_find(spk_mute, dev->device) : nullptr;
  error_code err = ERROR_NOT_SUPPORTED;
  if (info != nullptr) {
    if (gain) {
      const int32_t v = info->volume_percent;
      memcpy(buffer, &v, sizeof(v));
    } else {
      *static_cast<uint8_t *>(buffer) = info->muted ? 1 : 0;
    }
    err = ERROR_SUCCESS;
  }
  pulse_unlock();
  return err;
}

}  // namespace

QZ_INITDATA(io_pulse_register) {
  io_ops_t ops{};
  ops.nice_name = "PulseAudio";
  ops.name = "pulse";
  ops.io_create = pulse_create;
  ops.io_open = pulse_open;
  ops.io_close = pulse_close;
  ops.io_destroy = pulse_destroy;
  ops.io_set_parameter = pulse_set_parameter;
  ops.io_get_parameter = pulse_get_parameter;
  ops.io_attach_audio_callback = pulse_attach;
  ops.io_list_devices = pulse_list_devices;
  ops.io_set_device = pulse_set_device;
  ops.io_set_parameter_pointer = pulse_set_parameter_pointer;
  io_register(&ops);
}
