#include "base/audio/webrtc/resampler.h"

#include <speex/speex_resampler.h>

#include <climits>
#include <new>

#include "base/audio/audio_resampler.h"
#include "base/audio/webrtc/resampler/resampler.h"
#include "base/qzc/debug/debug.h"

// One of the two members is set.
struct WebRtcResampler {
  quorvane__webrtc::Resampler *fixed = nullptr;
  SpeexResamplerState *speex = nullptr;
  uint32_t input_rate = 0;
  uint32_t output_rate = 0;

  error_code Initialise(uint32_t in_rate, uint32_t out_rate, int32_t quality);
};

error_code WebRtcResampler::Initialise(uint32_t in_rate, uint32_t out_rate, int32_t quality) {
  input_rate = in_rate;
  output_rate = out_rate;
  if (in_rate <= INT_MAX && out_rate <= INT_MAX) {
    fixed = new (std::nothrow) quorvane__webrtc::Resampler();
    if (!fixed) return ERROR_OUT_OF_MEMORY;
    if (fixed->Reset(static_cast<int>(in_rate), static_cast<int>(out_rate), quorvane__webrtc::kResamplerSynchronous) ==
        0)
      return ERROR_SUCCESS;
    delete fixed;
    fixed = nullptr;
  }
  // The fixed chains do not have this ratio.
  if (quality < SPEEX_RESAMPLER_QUALITY_MIN || quality > SPEEX_RESAMPLER_QUALITY_MAX)
    quality = SPEEX_RESAMPLER_QUALITY_MAX;
  int err = 0;
  speex = speex_resampler_init(1, in_rate, out_rate, quality, &err);
  if (!speex) {
    QZ_WARN(DEBUG_AUDIO, "Failed to create speex resampler (error %d)", err);
    return err == RESAMPLER_ERR_ALLOC_FAILED ? ERROR_OUT_OF_MEMORY : ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

error_code webrtc_audio_resampler_create(WebRtcResampler **resampler, const audio_resampler_config_t *config) {
  auto *r = new (std::nothrow) WebRtcResampler();
  if (!r) return ERROR_OUT_OF_MEMORY;
  error_code err = r->Initialise(config->input_rate, config->output_rate, config->quality);
  if (err != ERROR_SUCCESS) {
    webrtc_audio_resampler_destroy(r);
    return err;
  }
  *resampler = r;
  return ERROR_SUCCESS;
}

error_code webrtc_audio_resampler_next(WebRtcResampler *resampler, const audio_frame_t *in, audio_frame_t *out) {
  if (in->number_of_samples > INT_MAX || out->number_of_samples > INT_MAX) return ERROR_INVALID_ARGUMENT;
  if (resampler->fixed) {
    // The chains' outputs are exact multiples; too little room is refused
    // before anything is written.
    uint64_t needed = in->number_of_samples * resampler->output_rate / resampler->input_rate;
    if (needed > out->number_of_samples) return ERROR_OUT_OF_MEMORY;
    int produced = 0;
    int r = resampler->fixed->Push(in->samples, static_cast<int>(in->number_of_samples), out->samples,
                                   static_cast<int>(out->number_of_samples), produced);
    if (r < 0 || produced < 0) return ERROR_UNKNOWN;
    out->number_of_samples = static_cast<uint64_t>(produced);
    return ERROR_SUCCESS;
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(in->number_of_samples);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out->number_of_samples);
  int err = speex_resampler_process_int(resampler->speex, 0, in->samples, &in_len, out->samples, &out_len);
  if (err != RESAMPLER_ERR_SUCCESS || in_len != in->number_of_samples) return ERROR_UNKNOWN;
  out->number_of_samples = out_len;
  return ERROR_SUCCESS;
}

error_code webrtc_audio_resampler_destroy(WebRtcResampler *resampler) {
  if (!resampler) return ERROR_INVALID_ARGUMENT;
  delete resampler->fixed;
  if (resampler->speex) speex_resampler_destroy(resampler->speex);
  delete resampler;
  return ERROR_SUCCESS;
}

bool webrtc_audio_resampler_is_fixed_ratio(const WebRtcResampler *resampler) { return resampler->fixed != nullptr; }
