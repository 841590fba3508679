// Callback-driven audio devices for machines without sound: a clock thread
// calls the play callback and then the record callback every 10 ms.
// "clock_wav" plays into a WAV file ("output_file") and captures from one
// ("input_file", 48 kHz mono; silence after its end); "null_audio" captures
// silence and discards what is played. Each lists one speaker and one
// microphone.

#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/audio/io_clock_device.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"

// Read only when a device is created, so a later change does not reach devices that already exist.
const char *io_clock_wav_input;
const char *io_clock_wav_output;

namespace {

// One frame is 480 / 48000 s = 10 ms. The step in run() and the latency given in tick() are
// written out for that length, so a change here has to be made there too.
enum : int { RATE = 48000, FRAME = 480 };

// State shared by the IO calls and the clock thread. A non-null thread means the device is open;
// has_in and has_out tell whether in and out hold a created WAV IO. The mute and gain values are
// stored and reported back, but tick() does not apply them to the samples.
struct clock_ctx {
  bool wav;
  io_audio_callback_t record_cb, play_cb;
  void *arg;
  char input_file[256], output_file[256];
  bool playout_only;
  uint8_t mic_mute, spk_mute;
  int32_t gain;
  io_t in, out;
  bool has_in, has_out;
  std::thread *thread;
  std::atomic<bool> running;
  int16_t play[FRAME], capture[FRAME];
};

clock_ctx *ctx_of(io_t *io) { return static_cast<clock_ctx *>(io->priv); }

error_code make(io_t *io, bool wav) {
  // The parentheses zero the struct, so the callbacks and thread start as null and the file names
  // as empty, states that clock_open and clock_close test for.
  auto *c = new (std::nothrow) clock_ctx();
  if (c == nullptr) return ERROR_OUT_OF_MEMORY;
  c->wav = wav;
  c->gain = 100;
  if (wav && io_clock_wav_input != nullptr) snprintf(c->input_file, sizeof(c->input_file), "%s", io_clock_wav_input);
  if (wav && io_clock_wav_output != nullptr)
    snprintf(c->output_file, sizeof(c->output_file), "%s", io_clock_wav_output);
  io->priv = c;
  return ERROR_SUCCESS;
}
error_code wav_create(io_t *io) { return make(io, true); }
error_code null_create(io_t *io) { return make(io, false); }

error_code clock_attach(io_t *io, io_audio_callback_t record, io_audio_callback_t play, void *arg,
                        io_audio_format_t *format) {
  // Both are required because tick() calls them without a check, and clock_open looks only at
  // play_cb.
  if (record == nullptr || play == nullptr) return ERROR_INVALID_ARGUMENT;
  clock_ctx *c = ctx_of(io);
  c->record_cb = record;
  c->play_cb = play;
  c->arg = arg;
  if (format != nullptr) *format = {RATE, FRAME, 0, RATE, FRAME};
  return ERROR_SUCCESS;
}

error_code clock_list(io_t *io, int type, device_list_t *list) {
  if (type != IO_DEVICE_SPEAKER && type != IO_DEVICE_MICROPHONE) return ERROR_INVALID_ARGUMENT;
  const char *kind = ctx_of(io)->wav ? "WAV" : "Null";
  list->count = 1;
  list->current_device = -1;
  list->preferred_device = 0;
  memset(list->devices, 0, sizeof(list->devices));
  device_entry_t &e = list->devices[0];
  snprintf(e.name, sizeof(e.name), "%s %s", kind, type == IO_DEVICE_SPEAKER ? "speaker" : "microphone");
  memcpy(e.model, e.name, sizeof(e.model));
  snprintf(e.id, sizeof(e.id), "%s-%s", kind, type == IO_DEVICE_SPEAKER ? "speaker" : "microphone");
  return ERROR_SUCCESS;
}

// There is a single device of each kind, so a valid type is accepted and the selection itself is
// not kept.
error_code clock_set_device(io_t *, int type, const device_id_t *) {
  return type == IO_DEVICE_SPEAKER || type == IO_DEVICE_MICROPHONE ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
}

error_code clock_set_parameter(io_t *io, const char *name, const char *value) {
  clock_ctx *c = ctx_of(io);
  if (value == nullptr) return ERROR_INVALID_ARGUMENT;
  char *file = strcmp(name, "input_file") == 0 ? c->input_file
               : strcmp(name, "output_file") == 0 ? c->output_file
                                                  : nullptr;
  if (file != nullptr) {
    // Both name buffers have the same size, so one check serves either. The longest name is 255
    // characters, which leaves room for the terminator; a longer one is refused, not cut.
    if (strlen(value) >= sizeof(c->input_file)) return ERROR_INVALID_ARGUMENT;
    strcpy(file, value);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "playout_only") == 0) {
    c->playout_only = atoi(value) != 0;
    return ERROR_SUCCESS;
  }
  // Accepted without effect, so that callers that set them on other devices need no special case.
  if (strcmp(name, "ringing") == 0 || strcmp(name, "ploop_message_id") == 0) return ERROR_SUCCESS;
  QZ_WARN(DEBUG_IO, "unsupported argument: '%s'", name);
  return ERROR_NOT_SUPPORTED;
}

error_code clock_set_parameter_pointer(io_t *io, const char *name, void *pointer) {
  clock_ctx *c = ctx_of(io);
  // Tested before the null check, so these names succeed even with a null pointer.
  if (strcmp(name, "qzloop") == 0 || strcmp(name, "ploop_message_queue") == 0) return ERROR_SUCCESS;
  if (pointer == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "microphone_system_mute") == 0) c->mic_mute = *static_cast<uint8_t *>(pointer);
  else if (strcmp(name, "speaker_system_mute") == 0) c->spk_mute = *static_cast<uint8_t *>(pointer);
  else if (strcmp(name, "microphone_gain") == 0) c->gain = *static_cast<int32_t *>(pointer);
  else return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

error_code clock_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  clock_ctx *c = ctx_of(io);
  // Values can be read only while the device is open, though they may be set earlier and outlast a
  // close.
  if (c->thread == nullptr) return ERROR_NOT_OPEN;
  if ((strcmp(name, "microphone_system_mute") == 0 || strcmp(name, "speaker_system_mute") == 0) && size >= 1) {
    *static_cast<uint8_t *>(buffer) = name[0] == 'm' ? c->mic_mute : c->spk_mute;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "microphone_gain") == 0 && size >= sizeof(int32_t)) {
    memcpy(buffer, &c->gain, sizeof(int32_t));
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

// One 10 ms step on the clock thread: the play callback fills c->play, which goes to the output
// file if there is one, then the record callback gets a frame from the input file. With
// playout_only set, the record callback is not called.
void tick(clock_ctx *c) {
  io_audio_frame_t f;
  io_audio_frame_make(&f, RATE, FRAME, c->play);
  f.latency_ms = 10;
  c->play_cb(c->arg, &f);
  if (c->has_out) output_audio(&c->out, &f);
  if (c->playout_only) return;
  io_audio_frame_make(&f, RATE, FRAME, c->capture);
  // A missing file, a failed read or a wrong rate counts as zero samples, so the loop below
  // silences the whole frame. A last read of 200 samples keeps those and zeroes samples 200 to
  // 479.
  if (!c->has_in || input_audio(&c->in, &f) != ERROR_SUCCESS || f.sample_rate != RATE) f.number_of_samples = 0;
  // Short or absent input is made up with silence.
  for (uint64_t i = f.number_of_samples; i < FRAME; i++) c->capture[i] = 0;
  // Made anew because the read may have shortened the frame; the record callback gets a full 480
  // samples at 48000 Hz.
  io_audio_frame_make(&f, RATE, FRAME, c->capture);
  f.latency_ms = 10;
  c->record_cb(c->arg, &f);
}

void run(clock_ctx *c) {
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (c->running.load()) {
    tick(c);
    // The next deadline is counted from the last one, not from now, so the time spent in tick()
    // does not add up to drift. After a late tick the following ones run without sleeping until
    // the clock is caught up.
    next.tv_nsec += 10000000;
    // Keeps the nanoseconds below one second: 995000000 + 10000000 becomes 5000000 and one more
    // second.
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    // A signal can end the sleep early; as the deadline is absolute, the same call simply waits
    // for the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}

error_code open_file(io_t *io, bool *has, uint32_t type, const char *file) {
  // No name means no file: the call succeeds and *has stays false, so tick() discards the output
  // or captures silence.
  if (file[0] == '\0') return ERROR_SUCCESS;
  error_code err = io_create(io, type, "wav");
  if (err == ERROR_SUCCESS) err = io_set_parameter(io, "filename", file);
  if (err != ERROR_SUCCESS) return err;
  *has = true;
  return ERROR_SUCCESS;
}

// Call this only while the clock thread is not running, since tick() uses both files. Clearing the
// flags makes a second call harmless.
void close_files(clock_ctx *c) {
  if (c->has_in) io_destroy(&c->in);
  if (c->has_out) io_destroy(&c->out);
  c->has_in = c->has_out = false;
}

error_code clock_open(io_t *io) {
  clock_ctx *c = ctx_of(io);
  if (c->play_cb == nullptr) {
    QZ_ERROR(DEBUG_IO, "Attach callbacks before opening IO");
    return ERROR_UNKNOWN;
  }
  // Opening an open device succeeds and leaves the running thread alone.
  if (c->thread != nullptr) return ERROR_SUCCESS;
  if (c->wav) {
    if (open_file(&c->out, &c->has_out, IO_TYPE_AUDIO_OUT, c->output_file) != ERROR_SUCCESS) {
      close_files(c);
      return ERROR_PLAYBACK;
    }
    if (!c->playout_only && open_file(&c->in, &c->has_in, IO_TYPE_AUDIO_IN, c->input_file) != ERROR_SUCCESS) {
      close_files(c);
      return ERROR_RECORDING;
    }
  }
  // Set before the thread starts; otherwise run() could find it false and end at once.
  c->running = true;
  c->thread = new (std::nothrow) std::thread(run, c);
  if (c->thread == nullptr) {
    close_files(c);
    return ERROR_OUT_OF_MEMORY;
  }
  return ERROR_SUCCESS;
}

error_code clock_close(io_t *io) {
  clock_ctx *c = ctx_of(io);
  if (c->thread == nullptr) return ERROR_SUCCESS;
  // The order matters: clear the flag, wait for the thread to finish its tick and sleep, and only
  // then close the files it uses. After the join no callback runs any more, so the owner may free
  // what arg points to. It must not be called from a callback, as the thread would be joining
  // itself.
  c->running = false;
  c->thread->join();
  delete c->thread;
  c->thread = nullptr;
  close_files(c);
  return ERROR_SUCCESS;
}

error_code clock_destroy(io_t *io) {
  // Stops the thread first, because it works on the context deleted next.
  clock_close(io);
  delete ctx_of(io);
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(io_clock_device_register) {
  io_ops_t ops{};
  ops.nice_name = "Clock-paced WAV audio";
  ops.name = "clock_wav";
  ops.io_create = wav_create;
  ops.io_open = clock_open;
  ops.io_close = clock_close;
  ops.io_destroy = clock_destroy;
  ops.io_set_parameter = clock_set_parameter;
  ops.io_get_parameter = clock_get_parameter;
  ops.io_attach_audio_callback = clock_attach;
  ops.io_list_devices = clock_list;
  ops.io_set_device = clock_set_device;
  ops.io_set_parameter_pointer = clock_set_parameter_pointer;
  io_register(&ops);
  // Only the names and the create function differ. null_create leaves wav false, so clock_open
  // opens no files and the shared tick() captures silence and drops what is played.
  ops.nice_name = "Null audio device";
  ops.name = "null_audio";
  ops.io_create = null_create;
  io_register(&ops);
}
