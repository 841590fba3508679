// The pass-through echo control: hands the microphone on unchanged.

#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "codecs/audio/econ/econ.h"

namespace {

// The rate is all the state there is. The samples are copied untouched, so it matters only to the
// framework, which converts frames to the rate reported here.
struct trivial_state {
  int32_t sample_rate;
};

trivial_state *state_of(econ_t *econ) { return static_cast<trivial_state *>(econ->plugin_state); }

error_code trivial_create(econ_t *econ, const char *) {
  auto *s = static_cast<trivial_state *>(small_alloc(sizeof(trivial_state)));
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  // No constructor runs on this memory, so a new field needs its first value here. 8000 holds
  // until another rate is set.
  s->sample_rate = 8000;
  econ->plugin_state = s;
  return ERROR_SUCCESS;
}

error_code trivial_set_parameter(econ_t *, const char *, const char *) { return ERROR_UNKNOWN; }
error_code trivial_get_parameter(econ_t *, const char *, char *, size_t) { return ERROR_UNKNOWN; }

error_code trivial_set_int_param(econ_t *econ, int32_t id, int32_t value) {
  if (id != ECON_PARAM_SAMPLE_RATE) return ERROR_INVALID_ARGUMENT;
  // The rate is stored only after it matches the list, so a refused value such as 44100 leaves the
  // earlier one in force.
  switch (value) {
    case 8000: case 16000: case 24000: case 32000: case 48000:
      state_of(econ)->sample_rate = value;
      return ERROR_SUCCESS;
    default: return ERROR_INVALID_ARGUMENT;
  }
}

error_code trivial_get_int_param(econ_t *econ, int32_t id, int32_t *value) {
  if (id != ECON_PARAM_SAMPLE_RATE) return ERROR_INVALID_ARGUMENT;
  *value = state_of(econ)->sample_rate;
  return ERROR_SUCCESS;
}

error_code trivial_nothing(econ_t *) { return ERROR_SUCCESS; }

// The speaker frame is ignored. A speaker-only step has no microphone or output and still
// succeeds.
error_code trivial_process(econ_t *, const audio_frame_t *microphone, const audio_frame_t *,
                           audio_frame_t *output) {
  if (microphone != nullptr && output != nullptr) audio_copy(output, microphone);
  return ERROR_SUCCESS;
}

error_code trivial_destroy(econ_t *econ) {
  small_free(econ->plugin_state);
  // Cleared so that no pointer to the freed state remains in the instance.
  econ->plugin_state = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

// Makes the plug-in available to econ_create as "trivial". Open and close share one empty
// function, because create already leaves the state complete.
QZ_INITDATA(econ_trivial_register) {
  const econ_ops_t ops = {
      .nice_name = "Trivial ECON",
      .name = "trivial",
      .create = trivial_create,
      .set_parameter = trivial_set_parameter,
      .get_parameter = trivial_get_parameter,
      .set_int_param = trivial_set_int_param,
      .get_int_param = trivial_get_int_param,
      .open = trivial_nothing,
      .process = trivial_process,
      .close = trivial_nothing,
      .destroy = trivial_destroy,
      .process_m2s = nullptr,
      .process_m2m = nullptr,
  };
  econ_register(&ops);
}
