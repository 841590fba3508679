/*
 * Puts four sample-rate converters behind one object and dispatches each frame to the one chosen
 * by the configured type. Creation validates the configuration and sets up the chosen converter;
 * every later frame goes through audio_resampler_next, which also carries the timestamp across.
 * The dynamic form wraps this object, building it on the first frame and rebuilding it whenever
 * the input or output rate differs from the one it was built for. Filter state lives in the
 * object, so frames of one stream must pass through the same object in order.
 */
#include "base/audio/audio_resampler.h"

#include <speex/speex_resampler.h>

#include "base/audio/audio_resample.h"
#include "base/audio/audio_resampler_fir.h"
#include "base/audio/webrtc/resampler.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

// Only the member matching config.type is set up; the simple type uses none of them. The FIR state
// is embedded and goes away with the object, while the two pointers need their own destroy calls.
struct audio_resampler_t {
  audio_resampler_config_t config;
  SpeexResamplerState *speex;
  audio_resampler_fir_t fir;
  WebRtcResampler *webrtc;
};

namespace {

error_code speex_error(int err) {
  switch (err) {
    case RESAMPLER_ERR_SUCCESS: return ERROR_SUCCESS;
    case RESAMPLER_ERR_ALLOC_FAILED: return ERROR_OUT_OF_MEMORY;
    case RESAMPLER_ERR_BAD_STATE:
    case RESAMPLER_ERR_INVALID_ARG: return ERROR_INVALID_ARGUMENT;
    default: return ERROR_UNKNOWN;
  }
}

error_code speex_next(SpeexResamplerState *speex, const audio_frame_t *in, audio_frame_t *out) {
  // Speex counts samples in 32 bits, so larger counts are refused before the casts can truncate
  // them.
  if (in->number_of_samples > UINT32_MAX || out->number_of_samples > UINT32_MAX) return ERROR_INVALID_ARGUMENT;
  spx_uint32_t in_len = static_cast<spx_uint32_t>(in->number_of_samples);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out->number_of_samples);
  // Both lengths are in-out: they enter as available input and output capacity and return as
  // samples consumed and produced.
  int err = speex_resampler_process_int(speex, 0, in->samples, &in_len, out->samples, &out_len);
  if (err != RESAMPLER_ERR_SUCCESS) return speex_error(err) == ERROR_SUCCESS ? ERROR_UNKNOWN : speex_error(err);
  // The caller has no way to learn how much was consumed, so leftover input is reported as an
  // error rather than dropped silently. The output count then keeps its capacity value.
  if (in_len < in->number_of_samples) {
    QZ_WARN(DEBUG_AUDIO, "Speex resample did not process all input samples (%u vs %lu)", in_len,
            static_cast<unsigned long>(in->number_of_samples));
    return ERROR_UNKNOWN;
  }
  out->number_of_samples = out_len;
  return ERROR_SUCCESS;
}

}  // namespace

// On failure *resampler is not written, so callers must go by the returned code.
error_code audio_resampler_create(audio_resampler_t **resampler, const audio_resampler_config_t *config) {
  if (config->input_rate == 0 || config->output_rate == 0) return ERROR_INVALID_ARGUMENT;
  if (config->type < AUDIO_RESAMPLER_SIMPLE || config->type > AUDIO_RESAMPLER_WEBRTC) return ERROR_INVALID_ARGUMENT;
  auto *r = static_cast<audio_resampler_t *>(small_alloc(sizeof(audio_resampler_t)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  r->config = *config;
  // audio_resampler_destroy decides what to release by testing these pointers, so they must be
  // null for the types that don't use them.
  r->speex = nullptr;
  r->webrtc = nullptr;
  error_code err = ERROR_SUCCESS;
  switch (config->type) {
    case AUDIO_RESAMPLER_SIMPLE:
      break;
    case AUDIO_RESAMPLER_SPEEX: {
      int speex_err = 0;
      r->speex = speex_resampler_init(1, config->input_rate, config->output_rate, config->quality, &speex_err);
      if (!r->speex) {
        QZ_WARN(DEBUG_AUDIO, "Failed to create speex resampler (error %d)", speex_err);
        err = speex_error(speex_err);
        if (err == ERROR_SUCCESS) err = ERROR_UNKNOWN;
      }
      break;
    }
    case AUDIO_RESAMPLER_FIR8K:
      err = audio_resampler_fir_init(&r->fir, config->input_rate, config->output_rate, config->quality);
      break;
    case AUDIO_RESAMPLER_WEBRTC:
      err = webrtc_audio_resampler_create(&r->webrtc, config);
      break;
  }
  if (err != ERROR_SUCCESS) {
    small_free(r);
    return err;
  }
  *resampler = r;
  return ERROR_SUCCESS;
}

// A failure from the WebRTC part is only logged: the object is freed regardless and the call still
// reports success.
error_code audio_resampler_destroy(audio_resampler_t *resampler) {
  if (!resampler) return ERROR_INVALID_ARGUMENT;
  if (resampler->speex) speex_resampler_destroy(resampler->speex);
  if (resampler->webrtc) {
    error_code err = webrtc_audio_resampler_destroy(resampler->webrtc);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_AUDIO, "destroy_i:%d(%s)", err, debug_error_string(err));
  }
  small_free(resampler);
  return ERROR_SUCCESS;
}

error_code audio_resampler_next(audio_resampler_t *resampler, const audio_frame_t *in, audio_frame_t *out) {
  error_code err = ERROR_INVALID_ARGUMENT;
  switch (resampler->config.type) {
    case AUDIO_RESAMPLER_SIMPLE:
      // Returns directly because audio_resample sets the timestamp itself. It takes its ratio from
      // the two frames, not from the stored config.
      return audio_resample(out, in);
    case AUDIO_RESAMPLER_SPEEX:
      err = speex_next(resampler->speex, in, out);
      break;
    case AUDIO_RESAMPLER_FIR8K:
      err = audio_resampler_fir_next(&resampler->fir, in, out);
      break;
    case AUDIO_RESAMPLER_WEBRTC:
      err = webrtc_audio_resampler_next(resampler->webrtc, in, out);
      break;
  }
  // On failure the output timestamp stays as the caller left it.
  if (err == ERROR_SUCCESS) out->timestamp = in->timestamp;
  return err;
}

const audio_resampler_config_t *audio_resampler_get_config(const audio_resampler_t *resampler) {
  // The pointer refers into the object and is valid only until it is destroyed.
  return &resampler->config;
}

error_code audio_resampler_dynamic_init(audio_resampler_dynamic_t *dynamic, int32_t type, int32_t quality) {
  dynamic->resampler = nullptr;
  // The zero rates are placeholders that the first audio_resampler_dynamic_next replaces with
  // those of the frames.
  dynamic->config = {type, 0, 0, quality};
  return ERROR_SUCCESS;
}

error_code audio_resampler_dynamic_next(audio_resampler_dynamic_t *dynamic, const audio_frame_t *in,
                                        audio_frame_t *out) {
  // The caller must set out's rate before each call, since it is compared here too. A rebuild
  // starts with fresh filter state, so nothing carries over from the earlier rate.
  if (!dynamic->resampler || dynamic->config.input_rate != in->sample_rate ||
      dynamic->config.output_rate != out->sample_rate) {
    if (dynamic->resampler) audio_resampler_destroy(dynamic->resampler);
    // Cleared before anything can fail, so after an error the next call tries to create again
    // instead of using a freed object.
    dynamic->resampler = nullptr;
    // Tested before narrowing: a rate of 4294975296 would otherwise turn into 8000.
    if (in->sample_rate > UINT32_MAX || out->sample_rate > UINT32_MAX) return ERROR_INVALID_ARGUMENT;
    dynamic->config.input_rate = static_cast<uint32_t>(in->sample_rate);
    dynamic->config.output_rate = static_cast<uint32_t>(out->sample_rate);
    error_code err = audio_resampler_create(&dynamic->resampler, &dynamic->config);
    if (err != ERROR_SUCCESS) {
      dynamic->resampler = nullptr;
      return err;
    }
  }
  return audio_resampler_next(dynamic->resampler, in, out);
}

// Destroying an unused or already destroyed dynamic succeeds. Type and quality stay in config, so
// a later frame can build a new converter.
error_code audio_resampler_dynamic_destroy(audio_resampler_dynamic_t *dynamic) {
  error_code err = ERROR_SUCCESS;
  if (dynamic->resampler) err = audio_resampler_destroy(dynamic->resampler);
  dynamic->resampler = nullptr;
  return err;
}
