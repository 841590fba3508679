// "silence": a microphone that hears nothing, paced in real time, and a
// speaker that accepts and ignores.

#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/io/io_audio.h"
#include "codecs/io/io_backend.h"

namespace {

// Works in whole microseconds and multiplies before dividing, so 480 samples at 48000 Hz give
// 480000000 / 48000 = 10000 us. A zero rate gives a zero duration instead of a division by zero.
qz_dur frame_duration(const audio_frame_t *f) {
  return f->sample_rate == 0 ? 0
                             : qz_dur_from_us(static_cast<int64_t>(f->number_of_samples * 1000000 / f->sample_rate));
}

error_code silence_create(io_t *io) {
  io->priv = nullptr;
  return ERROR_SUCCESS;
}
error_code silence_set(io_t *, const char *, const char *) { return ERROR_SUCCESS; }

error_code silence_input(io_t *, io_audio_frame_t *frame) {
  // The clock is read before the frame is filled, so the time spent filling comes off the sleep. A
  // fill that outlasts the frame leaves nothing to wait for, and the next call does not make up
  // the lost time.
  const qz_time start = time_internal_clock();
  audio_silence(frame);
  const qz_dur left = frame_duration(frame) - (time_internal_clock() - start);
  if (left > 0) time_sleep(left);
  return ERROR_SUCCESS;
}
error_code silence_output(io_t *, io_audio_frame_t *) { return ERROR_SUCCESS; }

// "audio_sink": takes as long as the frame lasts.
error_code sink_output(io_t *, io_audio_frame_t *frame) {
  time_sleep(frame_duration(frame));
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(io_silence_register) {
  io_ops_t ops{};
  ops.nice_name = "Silent audio input";
  ops.name = "silence";
  ops.io_create = silence_create;
  ops.io_open = io_nothing;
  ops.io_close = io_nothing;
  ops.io_destroy = io_nothing;
  ops.io_set_parameter = silence_set;
  ops.io_get_parameter = io_get_nothing;
  ops.input_audio = silence_input;
  ops.output_audio = silence_output;
  io_register(&ops);
  // The same struct serves both registrations, so the sink keeps the create, open, close, destroy
  // and parameter entries set above.
  ops.nice_name = "Null audio sink";
  ops.name = "audio_sink";
  ops.input_audio = nullptr;
  ops.output_audio = sink_output;
  io_register(&ops);
}
