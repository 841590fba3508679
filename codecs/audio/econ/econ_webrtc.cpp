// The echo control used in calls: the webrtc-audio-processing module's
// echo canceller (or mobile echo controller), high-pass filter, noise
// suppressor, gain control and level estimator on 10 ms mono frames.
//
// A failure of the library while processing is answered with 1 and a
// rate-limited line: the caller silences a failed frame, which is better
// than ending a call (and the process) over one frame.

#include <cstdio>
#include <cstring>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/audio/econ/econ.h"

namespace {

using webrtc::AudioProcessing;

// Lives from webrtc_create to webrtc_destroy, whereas the library object inside it is made at open
// and dropped at close. Settings are kept here so that they can be given before that object
// exists.
struct WebRtcEconContext {
  // True only once configure has succeeded in full. The library object may be used from outside
  // the open sequence only while this is set.
  bool open = false;
  std::unique_ptr<AudioProcessing> audio_processing_;
  bool analog_limits = false;
  // Milliseconds, passed to the library anew with each microphone frame, as are the drift and the
  // analog level below.
  int stream_delay = 0;
  int drift_samples = 0;
  int analog_level = 0;
  // Two separate limiters, so that a stream of delay warnings cannot hide the lines about failed
  // frames.
  debug_ratelimit delay_warning{};
  debug_ratelimit process_failure{};
  // One of 16000, 24000 or 32000, fixed while open because frame sizes and the library's stream
  // formats follow from it.
  int sample_rate = 32000;
  bool setting_agc_enabled_ = false;
  int setting_agc_target_level_ = 3;
  int setting_agc_compression_ = 9;
  bool setting_agc_limiter_ = false;
  int setting_agc_level_min_ = 0;
  int setting_agc_level_max_ = 65535;
  bool setting_econ_enabled_ = true;
  // From 0 to 2, cast directly to the library's enumeration, where 2 is the strongest suppression.
  int setting_econ_level_ = 2;
  bool setting_econ_drift_compensation_ = true;
  bool extended_filter = false;
  bool delay_agnostic = false;
  bool setting_noise_suppression_enabled_ = true;
  // From 0 to 3, also cast directly, where 3 is the strongest.
  int setting_noise_suppression_level_ = 3;
  bool mobile = false;
};

WebRtcEconContext *ctx_of(econ_t *econ) {
  return static_cast<WebRtcEconContext *>(econ->plugin_state);
}

// Library errors are negative and count down from -1, so code -8 reads entry 7,
// "kBadDataLengthError". The order of the table must match the library's enumeration.
const char *webrtc_error_name(int code) {
  static const char *const names[] = {
      "kUnspecifiedError",      "kCreationFailedError", "kUnsupportedComponentError",
      "kUnsupportedFunctionError", "kNullPointerError", "kBadParameterError",
      "kBadSampleRateError",    "kBadDataLengthError",  "kBadNumberChannelsError",
      "kFileError",             "kStreamParameterNotSetError", "kNotEnabledError",
      "kBadStreamParameterWarning"};
  // The range check keeps positive and unknown codes from indexing outside the 13 entries.
  if (code <= -1 && code >= -13) return names[-code - 1];
  return "UnknownError";
}

// Makes the library call `call` (text `text`); on failure logs it and
// answers 1 from the enclosing function.
#define WEBRTC_CALL(text, call)                                                         \
  do {                                                                                  \
    const int webrtc_err_ = (call);                                                     \
    if (webrtc_err_ != AudioProcessing::kNoError) {                                     \
      QZ_ERROR(DEBUG_IO, "Failed (%s) (%d): " text, webrtc_error_name(webrtc_err_),     \
               webrtc_err_);                                                            \
      return ERROR_UNKNOWN;                                                             \
    }                                                                                   \
  } while (0)

// The config takes ownership of both option objects, so they are not deleted here. Used at open
// and again when an option changes on a running instance.
void get_config(const WebRtcEconContext *ctx, webrtc::Config *config) {
  config->Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(ctx->extended_filter));
  config->Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(ctx->delay_agnostic));
}

error_code webrtc_create(econ_t *econ, const char *) {
  // Only the settings come into being here with their defaults. The library object has to wait for
  // webrtc_open, when the rate is final.
  auto *ctx = new (std::nothrow) WebRtcEconContext();
  if (ctx == nullptr) return ERROR_OUT_OF_MEMORY;
  // At most one delay warning in 3 s and one failure line in 2 s, since a persistent fault would
  // otherwise log a hundred times a second.
  debug_ratelimit_init(&ctx->delay_warning, qz_dur_from_secs(3));
  debug_ratelimit_init(&ctx->process_failure, qz_dur_from_secs(2));
  econ->plugin_state = ctx;
  return ERROR_SUCCESS;
}

error_code webrtc_set_parameter(econ_t *, const char *, const char *) {
  return ERROR_INVALID_ARGUMENT;
}

// Answers one name, the canceller's delay statistics, written as "median,deviation".
error_code webrtc_get_parameter(econ_t *econ, const char *name, char *buffer, size_t size) {
  WebRtcEconContext *ctx = ctx_of(econ);
  if (strcmp(name, "econ_delay_metrics") != 0) return ERROR_INVALID_ARGUMENT;
  if (!ctx->open) return ERROR_NOT_SUPPORTED;
  int median = 0, deviation = 0;
  // The figures depend on the delay logging that configure switches on for the full canceller.
  if (ctx->audio_processing_->echo_cancellation()->GetDelayMetrics(&median, &deviation) != 0)
    return ERROR_UNKNOWN;
  const int n = snprintf(buffer, size, "%d,%d", median, deviation);
  // snprintf returns the length without the terminator, so n equal to size already means a cut
  // text: "12,3" needs 5 bytes.
  if (n < 0 || static_cast<size_t>(n) >= size) return ERROR_OUT_OF_MEMORY;
  return ERROR_SUCCESS;
}

// Sends both bounds together, because the library takes them as a pair: changing only the minimum
// to 10 sends 10 with the stored maximum. While closed, or without the limits switched on, it does
// nothing and reports success.
error_code apply_analog_limits(WebRtcEconContext *ctx) {
  if (!ctx->open || !ctx->analog_limits) return ERROR_SUCCESS;
  WEBRTC_CALL(
      "ctx->audio_processing_->gain_control()->set_analog_level_limits( ctx->setting_agc_level_min_, "
      "ctx->setting_agc_level_max_)",
      ctx->audio_processing_->gain_control()->set_analog_level_limits(ctx->setting_agc_level_min_,
                                                                     ctx->setting_agc_level_max_));
  return ERROR_SUCCESS;
}

// Most settings are stored first and, if the instance is open, passed on to the running library at
// once. When the library refuses, the stored value stays and the caller gets ERROR_UNKNOWN.
error_code webrtc_set_int_param(econ_t *econ, int32_t id, int32_t value) {
  WebRtcEconContext *ctx = ctx_of(econ);
  // Null while closed, so each use below stands behind a check of ctx->open.
  AudioProcessing *ap = ctx->audio_processing_.get();
  const bool on = value != 0;
  switch (id) {
    case ECON_PARAM_SAMPLE_RATE:
      // The value is checked before the state, so a bad rate on an open instance is reported as a
      // bad argument. 48000 is refused here, and callers with 48 kHz audio rely on the framework's
      // conversion.
      if (value != 16000 && value != 24000 && value != 32000) return ERROR_INVALID_ARGUMENT;
      if (ctx->open) return ERROR_NOT_SUPPORTED;
      ctx->sample_rate = value;
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_ANALOG_LIMITS:
      if (ctx->open) return ERROR_NOT_SUPPORTED;
      ctx->analog_limits = true;
      return ERROR_SUCCESS;
    case ECON_PARAM_ANALOG_LEVEL:
    case ECON_PARAM_DRIFT_SAMPLES:
    case ECON_PARAM_DELAY:
      // These describe the running stream and mean nothing without one. They are only stored here,
      // and webrtc_process hands them over with the next microphone frame.
      if (!ctx->open) return ERROR_NOT_SUPPORTED;
      (id == ECON_PARAM_ANALOG_LEVEL ? ctx->analog_level
       : id == ECON_PARAM_DRIFT_SAMPLES ? ctx->drift_samples
                                        : ctx->stream_delay) = value;
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_ENABLED:
      ctx->setting_agc_enabled_ = on;
      if (ctx->open)
        WEBRTC_CALL("ctx->audio_processing_->gain_control()->Enable( ctx->setting_agc_enabled_)",
                    ap->gain_control()->Enable(on));
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_TARGET_LEVEL:
      ctx->setting_agc_target_level_ = value;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->gain_control()->set_target_level_dbfs( "
            "ctx->setting_agc_target_level_)",
            ap->gain_control()->set_target_level_dbfs(value));
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_COMPRESSION:
      ctx->setting_agc_compression_ = value;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->gain_control()->set_compression_gain_db( "
            "ctx->setting_agc_compression_)",
            ap->gain_control()->set_compression_gain_db(value));
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_LIMITER:
      ctx->setting_agc_limiter_ = on;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->gain_control()->enable_limiter( ctx->setting_agc_limiter_)",
            ap->gain_control()->enable_limiter(on));
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_LEVEL_MIN:
      ctx->setting_agc_level_min_ = value;
      return apply_analog_limits(ctx);
    case ECON_PARAM_AGC_LEVEL_MAX:
      ctx->setting_agc_level_max_ = value;
      return apply_analog_limits(ctx);
    case ECON_PARAM_ECON_ENABLED:
      ctx->setting_econ_enabled_ = on;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->echo_cancellation()->Enable( ctx->setting_econ_enabled_)",
            ap->echo_cancellation()->Enable(on));
      return ERROR_SUCCESS;
    case ECON_PARAM_ECON_LEVEL:
      // The number is cast straight to an enumeration below, so it must be limited to the values
      // that exist there.
      if (value < 0 || value > 2) return ERROR_INVALID_ARGUMENT;
      ctx->setting_econ_level_ = value;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->echo_cancellation()-> "
            "set_suppression_level(ctx->setting_econ_level_)",
            ap->echo_cancellation()->set_suppression_level(
                static_cast<webrtc::EchoCancellation::SuppressionLevel>(value)));
      return ERROR_SUCCESS;
    case ECON_PARAM_DRIFT_COMPENSATION:
      ctx->setting_econ_drift_compensation_ = on;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->echo_cancellation()-> "
            "enable_drift_compensation(ctx->setting_econ_drift_compensation_)",
            ap->echo_cancellation()->enable_drift_compensation(on));
      return ERROR_SUCCESS;
    case ECON_PARAM_EXTENDED_FILTER:
    case ECON_PARAM_DELAY_AGNOSTIC:
      (id == ECON_PARAM_EXTENDED_FILTER ? ctx->extended_filter : ctx->delay_agnostic) = on;
      // The library takes both options in one config, so the unchanged one is sent along with its
      // current value.
      if (ctx->open) {
        webrtc::Config config;
        get_config(ctx, &config);
        ap->SetExtraOptions(config);
      }
      return ERROR_SUCCESS;
    // configure picks between the two echo cancellers at open, so a running instance cannot
    // switch.
    case ECON_PARAM_MOBILE:
      ctx->mobile = on;
      return ctx->open ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
    case ECON_PARAM_NOISE_SUPPRESSION_ENABLED:
      ctx->setting_noise_suppression_enabled_ = on;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->noise_suppression()->Enable( "
            "ctx->setting_noise_suppression_enabled_)",
            ap->noise_suppression()->Enable(on));
      return ERROR_SUCCESS;
    case ECON_PARAM_NOISE_SUPPRESSION_LEVEL:
      // Four levels here against three for echo suppression. The same direct cast makes the check
      // necessary.
      if (value < 0 || value > 3) return ERROR_INVALID_ARGUMENT;
      ctx->setting_noise_suppression_level_ = value;
      if (ctx->open)
        WEBRTC_CALL(
            "ctx->audio_processing_->noise_suppression()->set_level( "
            "ctx->setting_noise_suppression_level_)",
            ap->noise_suppression()->set_level(
                static_cast<webrtc::NoiseSuppression::Level>(value)));
      return ERROR_SUCCESS;
    default: return ERROR_INVALID_ARGUMENT;
  }
}

// Values kept in the context can be read at any time, while those the library computes need an
// open instance.
error_code webrtc_get_int_param(econ_t *econ, int32_t id, int32_t *value) {
  WebRtcEconContext *ctx = ctx_of(econ);
  switch (id) {
    case ECON_PARAM_SAMPLE_RATE: *value = ctx->sample_rate; return ERROR_SUCCESS;
    // The flag belongs to the framework's instance and not to this plug-in. The atomic load allows
    // for another thread switching recording on or off.
    case ECON_PARAM_RECORDING:
      *value = __atomic_load_n(&econ->recording, __ATOMIC_ACQUIRE) ? 1 : 0;
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_ANALOG_LIMITS: *value = ctx->analog_limits; return ERROR_SUCCESS;
    // Returns the level the library recommends after its last frame, not the one last stored by
    // the setter.
    case ECON_PARAM_ANALOG_LEVEL:
      if (!ctx->open) return ERROR_NOT_SUPPORTED;
      *value = ctx->audio_processing_->gain_control()->stream_analog_level();
      return ERROR_SUCCESS;
    // The library gives decibels below full scale as a positive number, so a larger value is
    // quieter. Reading it starts a new measuring period.
    case ECON_PARAM_LEVEL:
      if (!ctx->open) return ERROR_NOT_SUPPORTED;
      *value = ctx->audio_processing_->level_estimator()->RMS();
      return ERROR_SUCCESS;
    case ECON_PARAM_AGC_ENABLED: *value = ctx->setting_agc_enabled_; return ERROR_SUCCESS;
    case ECON_PARAM_EXTENDED_FILTER: *value = ctx->extended_filter; return ERROR_SUCCESS;
    case ECON_PARAM_DELAY_AGNOSTIC: *value = ctx->delay_agnostic; return ERROR_SUCCESS;
    default: return ERROR_INVALID_ARGUMENT;
  }
}

// Brings a new library object to the stored settings. The first failing call returns at once, and
// webrtc_open then leaves the instance closed.
error_code configure(WebRtcEconContext *ctx) {
  AudioProcessing *ap = ctx->audio_processing_.get();
  const webrtc::StreamConfig stream(ctx->sample_rate, 1, false);
  // The four entries are input, output, reverse input and reverse output. All are mono at one
  // rate, so fill_frame can serve both directions.
  const webrtc::ProcessingConfig apm_config = {{stream, stream, stream, stream}};
  WEBRTC_CALL("audio_processing_->Initialize(apm_config)", ap->Initialize(apm_config));
  WEBRTC_CALL("audio_processing_->high_pass_filter()->Enable(true)",
              ap->high_pass_filter()->Enable(true));
  // Only one of the two cancellers is switched on, as the library does not let them run together.
  if (ctx->mobile) {
    WEBRTC_CALL(
        "audio_processing_->echo_control_mobile()->set_routing_mode( "
        "webrtc::EchoControlMobile::kSpeakerphone)",
        ap->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone));
    WEBRTC_CALL("audio_processing_->echo_control_mobile()->Enable( setting_econ_enabled_)",
                ap->echo_control_mobile()->Enable(ctx->setting_econ_enabled_));
  } else {
    webrtc::EchoCancellation *ec = ap->echo_cancellation();
    WEBRTC_CALL("audio_processing_->echo_cancellation()-> set_suppression_level(setting_econ_level_)",
                ec->set_suppression_level(
                    static_cast<webrtc::EchoCancellation::SuppressionLevel>(ctx->setting_econ_level_)));
    WEBRTC_CALL("audio_processing_->echo_cancellation()-> enable_metrics(true)",
                ec->enable_metrics(true));
    // Without this the "econ_delay_metrics" parameter would have no figures to report.
    WEBRTC_CALL("audio_processing_->echo_cancellation()-> enable_delay_logging(true)",
                ec->enable_delay_logging(true));
    WEBRTC_CALL("audio_processing_->echo_cancellation()->Enable( setting_econ_enabled_)",
                ec->Enable(ctx->setting_econ_enabled_));
  }
  WEBRTC_CALL("audio_processing_->noise_suppression()->set_level( setting_noise_suppression_level_)",
              ap->noise_suppression()->set_level(
                  static_cast<webrtc::NoiseSuppression::Level>(ctx->setting_noise_suppression_level_)));
  WEBRTC_CALL("audio_processing_->noise_suppression()->Enable( setting_noise_suppression_enabled_)",
              ap->noise_suppression()->Enable(ctx->setting_noise_suppression_enabled_));
  WEBRTC_CALL("audio_processing_->gain_control()->Enable(setting_agc_enabled_)",
              ap->gain_control()->Enable(ctx->setting_agc_enabled_));
  // Feeds the reading behind ECON_PARAM_LEVEL.
  WEBRTC_CALL("audio_processing_->level_estimator()->Enable(true)",
              ap->level_estimator()->Enable(true));
  return ERROR_SUCCESS;
}

error_code webrtc_open(econ_t *econ) {
  WebRtcEconContext *ctx = ctx_of(econ);
  // Cleared first, so that a failed attempt to open again leaves the instance closed and not half
  // configured.
  ctx->open = false;
  webrtc::Config config;
  get_config(ctx, &config);
  // Replaces any earlier object, so the echo filter starts learning again from nothing.
  ctx->audio_processing_.reset(AudioProcessing::Create(config));
  if (!ctx->audio_processing_) {
    QZ_ERROR(DEBUG_AUDIO, "Failed to create AudioProcessing");
    return ERROR_UNKNOWN;
  }
  error_code err = configure(ctx);
  // The object stays in place until the next open, close or destroy, but open is still false and
  // keeps the frame path away from it.
  if (err != ERROR_SUCCESS) return err;
  ctx->open = true;
  return ERROR_SUCCESS;
}

// Builds the 10 ms mono frame the library expects, whatever length the caller supplied.
void fill_frame(webrtc::AudioFrame *out, const audio_frame_t *in, int rate) {
  // A hundredth of a second: 320 samples at 32000, 240 at 24000.
  const size_t n = static_cast<size_t>(rate / 100);
  out->timestamp_ = 0;
  out->elapsed_time_ms_ = -1;
  out->ntp_time_ms_ = -1;
  out->samples_per_channel_ = n;
  out->sample_rate_hz_ = rate;
  out->num_channels_ = 1;
  out->speech_type_ = webrtc::AudioFrame::kNormalSpeech;
  out->vad_activity_ = webrtc::AudioFrame::kVadUnknown;
  // This version has no muted flag: an absent buffer is silence.
  if (in->samples == nullptr || in->number_of_samples < n)
    memset(out->data_, 0, n * sizeof(int16_t));
  if (in->samples != nullptr) {
    // A longer input is cut to n. A shorter one, say 200 of 320 samples, has had the frame zeroed
    // above and so ends in 120 samples of silence.
    const size_t k = in->number_of_samples < n ? in->number_of_samples : n;
    memcpy(out->data_, in->samples, k * sizeof(int16_t));
  }
}

// Takes a speaker frame, a microphone frame or both in one call, so playback and capture can run
// on separate threads.
error_code webrtc_process(econ_t *econ, const audio_frame_t *microphone,
                          const audio_frame_t *speaker, audio_frame_t *output) {
  WebRtcEconContext *ctx = ctx_of(econ);
  if (!ctx->open) return ERROR_NOT_OPEN;
  AudioProcessing *ap = ctx->audio_processing_.get();
  // The speaker goes first when both are given, because the canceller must know the far end before
  // it can find its echo in the microphone.
  if (speaker != nullptr) {
    webrtc::AudioFrame speaker_frame;
    fill_frame(&speaker_frame, speaker, ctx->sample_rate);
    const int webrtc_err = ap->ProcessReverseStream(&speaker_frame);
    if (webrtc_err != 0) {
      QZ_LOG_RATELIMIT(&ctx->process_failure, DEBUG_IO, DEBUG_LEVEL_ERROR,
                       "Failed (%d): ctx->audio_processing_->ProcessReverseStream(&speaker_frame)",
                       webrtc_err);
      // The microphone of the same call is then not processed and the output is left unwritten.
      return ERROR_UNKNOWN;
    }
  }
  // A speaker-only step ends here successfully.
  if (microphone == nullptr || output == nullptr) return ERROR_SUCCESS;

  // The echo canceller expects a delay before each ProcessStream call, so it is repeated for every
  // frame even when unchanged.
  const int ret = ap->set_stream_delay_ms(ctx->stream_delay);
  // Only a warning: the library limits the delay to its range and carries on, so the frame is
  // still processed.
  if (ret == AudioProcessing::kBadStreamParameterWarning) {
    QZ_LOG_RATELIMIT(&ctx->delay_warning, DEBUG_IO, DEBUG_LEVEL_WARNING,
                     "set_stream_delay_ms(%d) out of range", ctx->stream_delay);
  } else if (ret != 0) {
    QZ_LOG_RATELIMIT(&ctx->process_failure, DEBUG_IO, DEBUG_LEVEL_ERROR,
                     "audio_processing_->set_stream_delay_ms(%d) failed with error %d",
                     ctx->stream_delay, ret);
    return ERROR_UNKNOWN;
  }
  // Like the delay, drift and analog level belong to one frame and must come before ProcessStream.
  // They are given only when the component that needs them is on.
  if (ap->echo_cancellation()->is_drift_compensation_enabled())
    ap->echo_cancellation()->set_stream_drift_samples(ctx->drift_samples);
  if (ap->gain_control()->is_enabled()) ap->gain_control()->set_stream_analog_level(ctx->analog_level);

  webrtc::AudioFrame audio_frame;
  fill_frame(&audio_frame, microphone, ctx->sample_rate);
  // Works in place: the same frame holds the microphone before the call and the processed signal
  // after it.
  const int webrtc_err = ap->ProcessStream(&audio_frame);
  if (webrtc_err != 0) {
    QZ_LOG_RATELIMIT(&ctx->process_failure, DEBUG_IO, DEBUG_LEVEL_ERROR,
                     "Failed (%d): ctx->audio_processing_->ProcessStream(&audio_frame)", webrtc_err);
    return ERROR_UNKNOWN;
  }
  if (output->samples != nullptr) {
    // Copies no more than both sides hold. A longer output buffer keeps what it had beyond the
    // frame.
    const size_t k = output->number_of_samples < audio_frame.samples_per_channel_
                         ? output->number_of_samples
                         : audio_frame.samples_per_channel_;
    memcpy(output->samples, audio_frame.data_, k * sizeof(int16_t));
  }
  return ERROR_SUCCESS;
}

error_code webrtc_close(econ_t *econ) {
  WebRtcEconContext *ctx = ctx_of(econ);
  // Drops only the library object and what it learned. The settings stay in the context, so the
  // instance can be opened again.
  ctx->audio_processing_.reset();
  ctx->open = false;
  return ERROR_SUCCESS;
}

error_code webrtc_destroy(econ_t *econ) {
  // Also releases the library object if the instance was never closed, since the context owns it.
  delete ctx_of(econ);
  econ->plugin_state = nullptr;
  return ERROR_SUCCESS;
}

}  // namespace

// Makes the plug-in available to econ_create as "webrtc". The designated initialisers have to keep
// the order in which econ_ops_t declares its members.
QZ_INITDATA(econ_webrtc_register) {
  const econ_ops_t ops = {
      .nice_name = "Webrtc ECON",
      .name = "webrtc",
      .create = webrtc_create,
      .set_parameter = webrtc_set_parameter,
      .get_parameter = webrtc_get_parameter,
      .set_int_param = webrtc_set_int_param,
      .get_int_param = webrtc_get_int_param,
      .open = webrtc_open,
      .process = webrtc_process,
      .close = webrtc_close,
      .destroy = webrtc_destroy,
      .process_m2s = nullptr,
      .process_m2m = nullptr,
  };
  econ_register(&ops);
}
