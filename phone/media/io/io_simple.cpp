// The io "simple": a polled audio device without sound hardware. Its
// microphone sends the digits 1 to 9 as DTMF tones in real time, optionally
// mixed with a WAV file; its speaker listens for DTMF and logs each digit,
// so that two clients' logs show whether audio crosses a call.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/audio/audio_resample.h"
#include "base/audio/dtmf.h"
#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"
#include "phone/media/io/dtmf/demod_dtmf.h"
#include "phone/media/io/io_simple.h"

const char *opt_mic_wav = "";
bool opt_no_dtmf;

namespace {

// State of one io in three groups: the digit generator used by simple_input, the clock used by
// pace, and the DTMF detector with its repeat filter used by simple_output.
struct simple_ctx {
  bool muted;
  char device[128];
  int32_t volume;
  // Runs from 0 to 8; the event sent is this plus one, giving digits 1 to 9.
  uint32_t digit_index;
  bool silent;
  // Milliseconds left in the current tone or pause, whichever `silent` says is running.
  int32_t remaining_ms;
  uint64_t tone_phase;
  bool first_frame;
  qz_time next_frame_time;
  uint64_t output_rate;
  dtmf_state_t detector;
  // The digit last logged, or -1 once enough empty frames have passed for the same digit to count
  // as new.
  int32_t last_digit;
  int32_t gap_frames;
};

// The microphone's WAV file, shared by every "simple" io and read through
// the "wav" io, which checks its header.
struct mic_file {
  // Set before the first attempt and never cleared, so a refused file is not opened again every 10
  // ms.
  bool tried;
  // True only while `io` exists; the paths that clear it also destroy the io.
  bool usable;
  io_t io;
};
mic_file mic;
constexpr uint32_t WAV_FRAME_MAX = 3840;  // 10 ms at the wav io's highest rate

simple_ctx *ctx_of(io_t *io) { return io_priv<simple_ctx>(io); }

void open_mic_wav() {
  mic.tried = true;
  error_code err = io_create(&mic.io, IO_TYPE_AUDIO_IN, "wav");
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "Failed to open wav for playout (%s)", debug_error_string(err));
    return;
  }
  // Limiting a read to 10 ms keeps it within the buffer of WAV_FRAME_MAX samples and lets
  // mix_mic_wav expect one whole frame per call.
  if (io_set_parameter(&mic.io, "filename", opt_mic_wav) != ERROR_SUCCESS ||
      io_set_parameter(&mic.io, "max_input_ms", "10") != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "Failed to open wav for playout (file name refused)");
    io_destroy(&mic.io);
    return;
  }
  mic.usable = true;
}

// Mixes 10 ms of the file into the frame; the file loops. A file the wav io
// or the resampler refuses leaves the frame as it is, logged once.
void mix_mic_wav(audio_frame_t *frame) {
  if (!mic.tried) open_mic_wav();
  if (!mic.usable) return;
  int16_t buffer[WAV_FRAME_MAX];
  io_audio_frame_t in;
  // At the end of the file the first attempt gets ERROR_NO_DATA, rewinds and reads again. A second
  // ERROR_NO_DATA counts as a failure, so a file without samples cannot loop forever.
  for (int attempt = 0; attempt < 2; attempt++) {
    // Made afresh for each attempt with rate 0 and the full buffer size; after a successful read
    // the frame holds the file's own rate and sample count.
    io_audio_frame_make(&in, 0, WAV_FRAME_MAX, buffer);
    error_code err = input_audio(&mic.io, &in);
    if (err == ERROR_NO_DATA && attempt == 0) {
      io_set_parameter(&mic.io, "reset_input", "1");
      continue;
    }
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_AUDIO, "Failed to open wav for playout (%s)", debug_error_string(err));
      mic.usable = false;
      io_destroy(&mic.io);
      return;
    }
    break;
  }
  // Only a whole 10 ms is mixed.
  if (in.number_of_samples == 0 || in.number_of_samples != in.sample_rate / 100) return;
  // Equal formats mix directly. Otherwise the block is resampled first: a 48000 Hz file under a
  // 16000 Hz frame goes from 480 samples to 160.
  if (in.sample_rate == frame->sample_rate && in.number_of_samples == frame->number_of_samples) {
    audio_mix(frame, &in);
    return;
  }
  int16_t converted[WAV_FRAME_MAX];
  audio_frame_t out;
  audio_make(&out, frame->sample_rate, frame->number_of_samples, converted);
  // The size test stands first so that audio_resample never writes a frame larger than
  // `converted`.
  if (frame->number_of_samples > WAV_FRAME_MAX || audio_resample(&out, &in) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_AUDIO, "Failed to open wav for playout (rate %lu "
                          "refused)", static_cast<unsigned long>(in.sample_rate));
    mic.usable = false;
    io_destroy(&mic.io);
    return;
  }
  audio_mix(frame, &out);
}

error_code simple_create(io_t *io) {
  error_code err = io_priv_create<simple_ctx>(io);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IO, "Out of memory");
  return err;
}

error_code simple_open(io_t *io) {
  simple_ctx *c = ctx_of(io);
  // The first tone lasts 200 ms. digit_index is not reset, so an io opened again goes on from the
  // digit it had reached.
  c->remaining_ms = 200;
  c->first_frame = true;
  c->last_digit = -1;
  return ERROR_SUCCESS;
}

error_code simple_close(io_t *) { return ERROR_SUCCESS; }

error_code simple_set_parameter(io_t *io, const char *name, const char *value) {
  simple_ctx *c = ctx_of(io);
  if (strcmp(name, "muted") == 0) {
    // Only the exact text "1" mutes; any other text or a null value unmutes. A null volume becomes
    // 0.
    c->muted = value && strcmp(value, "1") == 0;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "volume") == 0) {
    c->volume = value ? atoi(value) : 0;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

// "device" comes as a record of the device's name and its volume.
error_code simple_set_parameter_pointer(io_t *io, const char *name, void *pointer) {
  simple_ctx *c = ctx_of(io);
  if (strcmp(name, "device") != 0 || pointer == nullptr) return ERROR_NOT_SUPPORTED;
  // The record starts with the name pointer, so it is read through that first field and the volume
  // is ignored. Names over 127 characters are cut, and a null name is stored as empty.
  const char *device = *static_cast<const char *const *>(pointer);
  snprintf(c->device, sizeof c->device, "%s", device ? device : "");
  return ERROR_SUCCESS;
}

// An unknown name leaves the buffer untouched and still returns success.
error_code simple_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  simple_ctx *c = ctx_of(io);
  char *out = static_cast<char *>(buffer);
  if (strcmp(name, "muted") == 0) snprintf(out, size, "%i", c->muted ? 1 : 0);
  if (strcmp(name, "volume") == 0) snprintf(out, size, "%i", c->volume);
  if (strcmp(name, "device") == 0) snprintf(out, size, "%s", c->device);
  return ERROR_SUCCESS;
}

// Sleeps until 10 ms after the previous slot. The slot advances by a fixed 10 ms and not from the
// present time, so late wake-ups do not add up. With the slot at 20 and the clock at 47, two calls
// return at once and the third sleeps 3 ms until 50.
void pace(simple_ctx *c) {
  qz_time now = time_internal_clock();
  if (c->first_frame) {
    c->first_frame = false;
    c->next_frame_time = now;
  }
  qz_time due = c->next_frame_time + qz_dur_from_ms(10);
  if (due > now) {
    int64_t us = qz_dur_to_us(due - now);
    // nanosleep needs the nanoseconds below one second, hence the split: 10000 us becomes 0 s and
    // 10000000 ns.
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
  }
  c->next_frame_time += qz_dur_from_ms(10);
}

error_code simple_input(io_t *io, io_audio_frame_t *frame) {
  simple_ctx *c = ctx_of(io);
  if (simple_pace_enabled) pace(c);
  // Has to come first: during pauses or with tones off nothing else fills the frame, and the WAV
  // file is mixed into what is there.
  audio_silence(frame);
  // Tones stop either through the command line or when code sets the variable directly, as the
  // tests do.
  if (!cmdline_option_specified("no_dtmf") && !opt_no_dtmf) {
    dtmf_event_t e{};
    e.event = c->digit_index + 1;
    e.duration = static_cast<uint32_t>(c->remaining_ms < 10 ? c->remaining_ms : 10);
    e.volume = 5;
    e.start = c->remaining_ms == 200;
    e.end = c->remaining_ms < 11;
    // tone_phase carries the waveform across frames, so a tone is continuous over its 20 frames;
    // it returns to zero when the tone ends.
    if (!c->silent) audio_generate_dtmf_tone_with_amplitude(frame, e, &c->tone_phase, 16000);
    frame->timestamp = time_internal_clock();
    c->remaining_ms -= static_cast<int32_t>(e.duration);
    // A tone of 200 ms takes 20 frames and a pause of 300 ms takes 30, so the nine digits repeat
    // every 4.5 s. The digit advances as its tone ends, before the pause.
    if (c->remaining_ms <= 0) {
      c->tone_phase = 0;
      if (c->silent) {
        c->silent = false;
        c->remaining_ms = 200;
      } else {
        c->silent = true;
        c->remaining_ms = 300;
        c->digit_index = (c->digit_index + 1) % 9;
      }
    }
  }
  if (opt_mic_wav && opt_mic_wav[0]) mix_mic_wav(frame);
  return ERROR_SUCCESS;
}

error_code simple_output(io_t *io, io_audio_frame_t *frame) {
  simple_ctx *c = ctx_of(io);
  // The detector depends on the sample rate, so a new rate sets it up again and drops any tone
  // half heard.
  if (frame->sample_rate != c->output_rate) {
    demod_dtmf_set_sample_rate(static_cast<uint32_t>(frame->sample_rate));
    dtmf_init(&c->detector);
    c->output_rate = frame->sample_rate;
  }
  float samples[4096];
  // Samples beyond 4096 are not examined; 10 ms at 48000 Hz needs 480.
  uint64_t n = frame->number_of_samples < 4096 ? frame->number_of_samples : 4096;
  for (uint64_t i = 0; i < n; i++) samples[i] = frame->samples[i];
  dtmf_demod(&c->detector, samples, static_cast<uint32_t>(n));
  int32_t r = c->detector.result;
  // The fourth empty result after a digit clears last_digit. Up to three dropouts within one tone
  // therefore do not log it twice, while the microphone's 30 silent frames let a repeated digit
  // count again. A different digit is logged at once.
  if (r == -1 && c->last_digit != -1) {
    if (c->gap_frames++ >= 3) c->last_digit = -1;
  }
  if (r != -1 && r != c->last_digit) {
    QZ_ERROR(DEBUG_IO, "Detected DTMF digit (%c)", dtmf_transl[r]);
    c->last_digit = r;
    c->gap_frames = 0;
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool simple_pace_enabled = true;

// The options write into the globals that simple_input reads. One set of operations serves both
// directions, so a duplex io shares a single simple_ctx.
QZ_INITDATA(io_simple_register) {
  cmdline_option_register("mic_wav", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_mic_wav,
                          "WAV file mixed into what the microphone sends (the test audio device)", "");
  cmdline_option_register("no_dtmf", cmdline_boolean_handler, CMDLINE_NO_ARGUMENT, &opt_no_dtmf,
                          "The test audio device sends no keypad tones", "false");
  io_ops_t ops{};
  ops.nice_name = "Simple DTMF Audio device";
  ops.name = "simple";
  ops.io_create = simple_create;
  ops.io_open = simple_open;
  ops.io_close = simple_close;
  ops.io_destroy = io_priv_free;
  ops.io_set_parameter = simple_set_parameter;
  ops.io_get_parameter = simple_get_parameter;
  ops.input_audio = simple_input;
  ops.output_audio = simple_output;
  ops.io_set_parameter_pointer = simple_set_parameter_pointer;
  io_register(&ops);
}
