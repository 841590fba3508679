// The plug-in registry and the generic instance: rate conversion around
// the plug-in's process step, the speaker delay line and the recording
// taps.

#include "codecs/audio/econ/econ.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

// Routes calls on an econ_t to one registered plug-in, chosen by name in econ_create and kept as
// an index into econ_list. econ_open must come before audio flows, because it stores the native
// rate that conversion, the delay line and the recording sizes depend on. econ_process brings
// microphone and speaker to that rate, swaps the speaker for older audio if a delay line exists,
// runs the plug-in and converts the result back. Closing releases the delay line and the
// recording; destroying also releases the resamplers.
econ_ops_t econ_list[ECON_MAX_PLUGINS];
int32_t num_econs;

namespace {

// A negative or out-of-range index yields nullptr, which callers turn into ERROR_NOT_SUPPORTED.
// That covers an instance whose plug-in failed to create and one already destroyed, both of which
// hold -1.
const econ_ops_t *ops_of(const econ_t *econ) {
  if (econ->plugin < 0 || econ->plugin >= num_econs) return nullptr;
  return &econ_list[econ->plugin];
}

void destroy_resamplers(econ_t *econ) {
  audio_resampler_dynamic_destroy(&econ->mic_resampler);
  audio_resampler_dynamic_destroy(&econ->spk_resampler);
  audio_resampler_dynamic_destroy(&econ->out_resampler);
}

// Points `use` at `frame` when it is at the native rate, else converts it
// into `tmp` (backed by `buffer`) and points `use` there.
error_code to_native(econ_t *econ, audio_resampler_dynamic_t *rs, const audio_frame_t *frame,
                     audio_frame_t *tmp, int16_t *buffer, const audio_frame_t **use) {
  if (frame->sample_rate == 0) return ERROR_INVALID_ARGUMENT;
  const uint64_t native = static_cast<uint64_t>(econ->priv.native_sample_rate);
  if (frame->sample_rate == native) {
    *use = frame;
    return ERROR_SUCCESS;
  }
  // Multiplying before dividing, in 64 bits, keeps the precision: 480 samples at 48000 Hz with a
  // native rate of 16000 give 16000 * 480 / 48000 = 160. A remainder is dropped.
  const uint64_t n = native * frame->number_of_samples / frame->sample_rate;
  if (n > ECON_MAX_FRAME_SAMPLES) return ERROR_OUT_OF_MEMORY;
  audio_make(tmp, native, n, buffer);
  error_code err = audio_resampler_dynamic_next(rs, frame, tmp);
  if (err != ERROR_SUCCESS) return err;
  *use = tmp;
  return ERROR_SUCCESS;
}

}  // namespace

void econ_register(const econ_ops_t *ops) {
  QZ_ASSERT(num_econs < ECON_MAX_PLUGINS,
            "Error registering ECON: too many ECON implementations linked in, increase the size "
            "of econ_list and recompile.");
  // The struct is copied, so `ops` itself may go away after the call, but name and nice_name are
  // copied as pointers and their strings must stay alive.
  econ_list[num_econs++] = *ops;
}

int32_t econ_print_registered(int32_t level) {
  QZ_LOG(DEBUG_AUDIO, level, "List of %d registered econs:", num_econs);
  for (int32_t i = 0; i < num_econs; i++)
    QZ_LOG(DEBUG_AUDIO, level, "%14s (%25s)", econ_list[i].name, econ_list[i].nice_name);
  return num_econs;
}

error_code econ_create(econ_t *econ, const char *name) {
  int32_t index = -1;
  // A null name skips the loop and ends as ERROR_NOT_FOUND. With duplicate names the first one
  // registered wins.
  for (int32_t i = 0; i < num_econs && name != nullptr; i++)
    if (strcmp(econ_list[i].name, name) == 0) {
      index = i;
      break;
    }
  if (index < 0) return ERROR_NOT_FOUND;
  memset(static_cast<void *>(econ), 0, sizeof(*econ));
  econ->plugin = -1;
  audio_resampler_dynamic_t *rs[] = {&econ->mic_resampler, &econ->spk_resampler,
                                     &econ->out_resampler};
  for (int i = 0; i < 3; i++) {
    error_code err = audio_resampler_dynamic_init(rs[i], AUDIO_RESAMPLER_WEBRTC, 10);
    if (err != ERROR_SUCCESS) {
      for (int j = 0; j < i; j++) audio_resampler_dynamic_destroy(rs[j]);
      return err;
    }
  }
  econ->plugin = index;
  econ->recording_length_ms = ECON_DEFAULT_RECORDING_MS;
  // Called last, so the plug-in finds its index, the resamplers and the default recording length
  // in place.
  error_code err = econ_list[index].create(econ, name);
  if (err != ERROR_SUCCESS) {
    destroy_resamplers(econ);
    econ->plugin = -1;
  }
  return err;
}

error_code econ_set_parameter(econ_t *econ, const char *name, const char *value) {
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr || ops->set_parameter == nullptr) return ERROR_NOT_SUPPORTED;
  return ops->set_parameter(econ, name, value);
}

error_code econ_get_parameter(econ_t *econ, const char *name, char *buffer, size_t size) {
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr || ops->get_parameter == nullptr) return ERROR_NOT_SUPPORTED;
  return ops->get_parameter(econ, name, buffer, size);
}

error_code econ_set_int_param(econ_t *econ, int32_t id, int32_t value) {
  // Handled here and not passed to the plug-in. The new length applies from the next time
  // recording is switched on, since econ_set_recording sizes the rings then.
  if (id == ECON_PARAM_RECORDING_LENGTH) {
    econ->recording_length_ms = value;
    return ERROR_SUCCESS;
  }
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr) return ERROR_NOT_SUPPORTED;
  return ops->set_int_param(econ, id, value);
}

error_code econ_get_int_param(econ_t *econ, int32_t id, int32_t *value) {
  if (id == ECON_PARAM_RECORDING_LENGTH) {
    *value = econ->recording_length_ms;
    return ERROR_SUCCESS;
  }
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr) return ERROR_NOT_SUPPORTED;
  return ops->get_int_param(econ, id, value);
}

error_code econ_open(econ_t *econ) {
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr) return ERROR_NOT_SUPPORTED;
  int32_t rate = 48000;
  ops->get_int_param(econ, ECON_PARAM_SAMPLE_RATE, &rate);
  econ->priv.native_sample_rate = rate;
  return ops->open(econ);
}

error_code econ_process(econ_t *econ, const audio_frame_t *microphone, const audio_frame_t *speaker,
                        audio_frame_t *output) {
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr) return ERROR_NOT_SUPPORTED;
  // Converted and delayed frames point into these stack arrays, so the plug-in must not keep a
  // frame's samples past its process call.
  int16_t mic_buf[ECON_MAX_FRAME_SAMPLES], spk_buf[ECON_MAX_FRAME_SAMPLES],
      delay_buf[ECON_MAX_FRAME_SAMPLES], out_buf[ECON_MAX_FRAME_SAMPLES];
  audio_frame_t mic_tmp, spk_tmp, delay_tmp, out_tmp;
  const audio_frame_t *mic = nullptr, *spk = nullptr;
  error_code err;
  if (microphone != nullptr &&
      (err = to_native(econ, &econ->mic_resampler, microphone, &mic_tmp, mic_buf, &mic)) !=
          ERROR_SUCCESS)
    return err;
  if (speaker != nullptr &&
      (err = to_native(econ, &econ->spk_resampler, speaker, &spk_tmp, spk_buf, &spk)) !=
          ERROR_SUCCESS)
    return err;

  // The line is kept full, and its length is the delay. At 16000 Hz and 100 ms it holds 1600
  // samples: a 160-sample frame is read out, leaving 1440, then the new frame refills it to 1600,
  // so audio comes out ten frames later.
  if (econ->has_delay_line && spk != nullptr) {
    audio_make(&delay_tmp, spk->sample_rate, spk->number_of_samples, delay_buf);
    size_t readable = 0;
    audio_sample_ringbuf_n_readable(&econ->delay_line, &readable);
    // A line shorter than the frame cannot supply it and stays untouched.
    if (readable < spk->number_of_samples) return ERROR_NO_DATA;
    // Reading first frees just the room the write needs. The other way round, the write would push
    // out the oldest samples before they were used, and the assertion below would fire.
    err = audio_sample_ringbuf_read_nonblocking(&econ->delay_line, delay_buf,
                                                spk->number_of_samples);
    if (err != ERROR_SUCCESS) return err;
    size_t overwritten = 0;
    audio_sample_ringbuf_write_destructive(&econ->delay_line, spk->samples, spk->number_of_samples,
                                           &overwritten);
    QZ_ASSERT(0 == overwritten);
    spk = &delay_tmp;
  }

  // The taps sit after conversion and delay, so the rings hold native-rate audio as the plug-in
  // gets it.
  if (mic != nullptr) econ_record_frame(econ, &econ->rec_microphone, mic);
  if (spk != nullptr) econ_record_frame(econ, &econ->rec_speaker, spk);

  const uint64_t native = static_cast<uint64_t>(econ->priv.native_sample_rate);
  if (output != nullptr && output->sample_rate != native) {
    if (output->sample_rate == 0) return ERROR_INVALID_ARGUMENT;
    const uint64_t n = native * output->number_of_samples / output->sample_rate;
    if (n > ECON_MAX_FRAME_SAMPLES) return ERROR_OUT_OF_MEMORY;
    audio_make(&out_tmp, native, n, out_buf);
    err = ops->process(econ, mic, spk, &out_tmp);
    if (err != ERROR_SUCCESS) return err;
    // Recorded before the conversion back, so that this ring has the same rate as the other two.
    econ_record_frame(econ, &econ->rec_output, &out_tmp);
    return audio_resampler_dynamic_next(&econ->out_resampler, &out_tmp, output);
  }
  err = ops->process(econ, mic, spk, output);
  if (err != ERROR_SUCCESS) return err;
  if (output != nullptr) econ_record_frame(econ, &econ->rec_output, output);
  return ERROR_SUCCESS;
}

error_code econ_process_m2s(econ_t *econ, const audio_frame_t *const *microphones, int32_t count,
                            const audio_frame_t *speaker, audio_frame_t *output) {
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr || ops->process_m2s == nullptr) return ERROR_NOT_SUPPORTED;
  const uint64_t native = static_cast<uint64_t>(econ->priv.native_sample_rate);
  // No conversion takes place on this path, so callers must supply native-rate frames. At least
  // one microphone is required, and only the first is checked and recorded.
  QZ_ASSERT(native == microphones[0]->sample_rate);
  QZ_ASSERT(native == speaker->sample_rate);
  QZ_ASSERT(native == output->sample_rate);
  econ_record_frame(econ, &econ->rec_microphone, microphones[0]);
  econ_record_frame(econ, &econ->rec_speaker, speaker);
  error_code err = ops->process_m2s(econ, microphones, count, speaker, output);
  if (err == ERROR_SUCCESS) econ_record_frame(econ, &econ->rec_output, output);
  return err;
}

error_code econ_process_m2m(econ_t *econ, const audio_frame_t *const *microphones, int32_t count,
                            const audio_frame_t *speaker, audio_frame_t *const *outputs,
                            int32_t extra) {
  const econ_ops_t *ops = ops_of(econ);
  if (ops == nullptr || ops->process_m2m == nullptr) return ERROR_NOT_SUPPORTED;
  const uint64_t native = static_cast<uint64_t>(econ->priv.native_sample_rate);
  QZ_ASSERT(native == microphones[0]->sample_rate);
  QZ_ASSERT(native == speaker->sample_rate);
  QZ_ASSERT(native == outputs[0]->sample_rate);
  return ops->process_m2m(econ, microphones, count, speaker, outputs, extra);
}

error_code econ_set_speaker_delay(econ_t *econ, int32_t ms) {
  // has_delay_line is part of the test so that the same value can still build a missing line, as
  // after econ_close or when the first call came before econ_open had set the rate.
  if (ms == econ->speaker_delay_ms && econ->has_delay_line) return ERROR_SUCCESS;
  if (econ->has_delay_line) {
    audio_sample_ringbuf_destroy(&econ->delay_line);
    econ->has_delay_line = false;
  }
  econ->speaker_delay_ms = ms;
  if (ms > 0) {
    const size_t n = static_cast<size_t>(econ->priv.native_sample_rate) *
                     static_cast<size_t>(ms) / 1000;
    if (n > 0 && audio_sample_ringbuf_init(&econ->delay_line, n) == ERROR_SUCCESS) {
      // Zeros make the line full from the start, so the first frames read silence and econ_process
      // finds enough samples.
      audio_sample_ringbuf_fill_with_zeros(&econ->delay_line);
      econ->has_delay_line = true;
    }
  }
  return ERROR_SUCCESS;
}

error_code econ_get_speaker_delay(econ_t *econ, int32_t *ms) {
  *ms = econ->speaker_delay_ms;
  return ERROR_SUCCESS;
}

namespace {

// Calls the plug-in's close or destroy, then frees what processing used.
error_code end_with(econ_t *econ, error_code (*econ_ops_t::*slot)(econ_t *)) {
  const econ_ops_t *ops = ops_of(econ);
  // `slot` selects close or destroy from the table. It runs before the releases below, so the
  // delay line and the recording still exist during the call, and its error is returned only after
  // the cleanup.
  error_code err = ops != nullptr ? (ops->*slot)(econ) : ERROR_NOT_SUPPORTED;
  econ_free_recording(econ);
  if (econ->has_delay_line) {
    audio_sample_ringbuf_destroy(&econ->delay_line);
    econ->has_delay_line = false;
  }
  return err;
}

}  // namespace

error_code econ_close(econ_t *econ) { return end_with(econ, &econ_ops_t::close); }

error_code econ_destroy(econ_t *econ) {
  error_code err = end_with(econ, &econ_ops_t::destroy);
  // Only destroy releases these; econ_close leaves the resamplers and the index alone, so
  // econ_open still finds its plug-in afterwards.
  destroy_resamplers(econ);
  econ->plugin = -1;
  return err;
}
