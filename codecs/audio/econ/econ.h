#pragma once
// Echo control: plug-ins registered by name, one generic instance that
// converts every frame to the plug-in's own rate and back, an optional
// fixed delay of the speaker signal, and an in-memory recording of the
// last stretch of speaker, microphone and output audio that can be dumped
// as WAV files.

#include <cstdint>

#include "base/audio/audio.h"
#include "base/audio/audio_resampler.h"
#include "base/audio/audio_ringbuf.h"
#include "base/qzc/debug/error.h"

enum : int32_t {
  ECON_PARAM_SAMPLE_RATE = 0,
  ECON_PARAM_RECORDING_LENGTH = 1,
  ECON_PARAM_RECORDING = 10,
  ECON_PARAM_AGC_ANALOG_LIMITS = 11,
  ECON_PARAM_ANALOG_LEVEL = 12,
  ECON_PARAM_DRIFT_SAMPLES = 13,
  ECON_PARAM_DELAY = 14,
  ECON_PARAM_LEVEL = 15,
  ECON_PARAM_AGC_ENABLED = 16,
  ECON_PARAM_AGC_TARGET_LEVEL = 17,
  ECON_PARAM_AGC_COMPRESSION = 18,
  ECON_PARAM_AGC_LIMITER = 19,
  ECON_PARAM_AGC_LEVEL_MIN = 20,
  ECON_PARAM_AGC_LEVEL_MAX = 21,
  ECON_PARAM_ECON_ENABLED = 22,
  ECON_PARAM_ECON_LEVEL = 23,
  ECON_PARAM_DRIFT_COMPENSATION = 24,
  ECON_PARAM_EXTENDED_FILTER = 25,
  ECON_PARAM_DELAY_AGNOSTIC = 26,
  ECON_PARAM_MOBILE = 27,
  ECON_PARAM_NOISE_SUPPRESSION_ENABLED = 28,
  ECON_PARAM_NOISE_SUPPRESSION_LEVEL = 29,
};

enum : int32_t {
  ECON_MAX_PLUGINS = 16,
  // The longest frame the framework converts: 10 ms at 48 kHz.
  ECON_MAX_FRAME_SAMPLES = 480,
  ECON_DEFAULT_RECORDING_MS = 100000,
};

struct econ_t;

struct econ_ops_t {
  const char *nice_name;
  const char *name;
  error_code (*create)(econ_t *econ, const char *name);
  error_code (*set_parameter)(econ_t *econ, const char *name, const char *value);
  error_code (*get_parameter)(econ_t *econ, const char *name, char *buffer, size_t size);
  error_code (*set_int_param)(econ_t *econ, int32_t id, int32_t value);
  error_code (*get_int_param)(econ_t *econ, int32_t id, int32_t *value);
  error_code (*open)(econ_t *econ);
  error_code (*process)(econ_t *econ, const audio_frame_t *microphone, const audio_frame_t *speaker,
                        audio_frame_t *output);
  error_code (*close)(econ_t *econ);
  error_code (*destroy)(econ_t *econ);
  error_code (*process_m2s)(econ_t *econ, const audio_frame_t *const *microphones, int32_t count,
                            const audio_frame_t *speaker, audio_frame_t *output);
  error_code (*process_m2m)(econ_t *econ, const audio_frame_t *const *microphones, int32_t count,
                            const audio_frame_t *speaker, audio_frame_t *const *outputs,
                            int32_t extra);
};

struct econ_priv_t {
  int32_t native_sample_rate;
};

struct econ_t {
  int32_t plugin;  // index into econ_list, -1 after econ_destroy
  econ_priv_t priv;
  audio_resampler_dynamic_t mic_resampler;
  audio_resampler_dynamic_t spk_resampler;
  audio_resampler_dynamic_t out_resampler;
  int32_t speaker_delay_ms;
  audio_sample_ringbuf_t delay_line;
  bool has_delay_line;
  int32_t recording_length_ms;
  audio_sample_ringbuf_t rec_speaker;
  audio_sample_ringbuf_t rec_microphone;
  audio_sample_ringbuf_t rec_output;
  // Set by the owner's thread, read by the two audio threads through
  // __atomic loads.
  bool recording;
  bool dumping;
  void *plugin_state;
};

extern econ_ops_t econ_list[ECON_MAX_PLUGINS];
extern int32_t num_econs;

void econ_register(const econ_ops_t *ops);
int32_t econ_print_registered(int32_t level);

error_code econ_create(econ_t *econ, const char *name);
error_code econ_set_parameter(econ_t *econ, const char *name, const char *value);
error_code econ_get_parameter(econ_t *econ, const char *name, char *buffer, size_t size);
error_code econ_set_int_param(econ_t *econ, int32_t id, int32_t value);
error_code econ_get_int_param(econ_t *econ, int32_t id, int32_t *value);
error_code econ_open(econ_t *econ);
// Any of the three may be null: the capture step passes microphone and
// output, the playback step the speaker alone.
error_code econ_process(econ_t *econ, const audio_frame_t *microphone, const audio_frame_t *speaker,
                        audio_frame_t *output);
error_code econ_process_m2s(econ_t *econ, const audio_frame_t *const *microphones, int32_t count,
                            const audio_frame_t *speaker, audio_frame_t *output);
error_code econ_process_m2m(econ_t *econ, const audio_frame_t *const *microphones, int32_t count,
                            const audio_frame_t *speaker, audio_frame_t *const *outputs,
                            int32_t extra);
error_code econ_set_speaker_delay(econ_t *econ, int32_t ms);
error_code econ_get_speaker_delay(econ_t *econ, int32_t *ms);
error_code econ_close(econ_t *econ);
error_code econ_destroy(econ_t *econ);

// Recording and dumps (econ_record.cpp). They hold people's voices, so they
// exist only once the process names the folder dumps go to (developer mode,
// a folder inside the data folder; an absolute path, or nullptr to withdraw
// it). Until then a recording is refused with 3. A dump's directory is a
// relative path below that folder, reached without following links: an
// absolute one or one with a ".." component is refused with 2. Each file is
// created afresh (never through a link) with mode 0600.
error_code econ_set_dump_folder(const char *folder);
error_code econ_set_recording(econ_t *econ, bool on);
error_code econ_dump_recording(econ_t *econ, const char *directory);
error_code econ_dump_recording_ext(econ_t *econ, const char *directory, bool microphone,
                                   bool speaker, bool output);
error_code econ_dump_ringbuf(audio_sample_ringbuf_t *ring, uint32_t sample_rate,
                             const char *directory, const char *file_name);
// Feeds one native-rate frame into a recording ring when recording and no
// dump runs (used by the processing steps).
void econ_record_frame(econ_t *econ, audio_sample_ringbuf_t *ring, const audio_frame_t *frame);
void econ_free_recording(econ_t *econ);
