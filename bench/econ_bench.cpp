// Echo control: econ_process on 48 kHz frames (render then capture, with
// the call's settings) beside the raw webrtc-audio-processing module on the
// same audio already at 32 kHz, and speexdsp's canceller at 48 kHz. The
// far end is a tone mix, the near end its echo through a decaying room.
//
//   build/release/bench/econ_bench

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "codecs/audio/econ/econ.h"

namespace {

// Synthesises a far-end signal and its echo, then feeds them to three echo cancellers one 10 ms
// frame per iteration. Signals and canceller state are built before the timed loop, so only the
// per-frame work is measured. Each loop walks its buffers with pos and starts again at 0 when no
// whole frame is left; four seconds give 400 frames at either rate.
constexpr int kSeconds = 4;

// Far end and its echo (25 ms later, -6 dB, 400-tap decay) at `rate`.
void make_signals(int rate, std::vector<int16_t> *far, std::vector<int16_t> *mic) {
  const size_t n = static_cast<size_t>(rate) * kSeconds;
  far->resize(n);
  mic->assign(n, 0);
  for (size_t i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / rate;
    (*far)[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 310 * t) * std::sin(2 * M_PI * 1.7 * t) +
                                     3000 * std::sin(2 * M_PI * 1170 * t));
  }
  // A fortieth of a second is 25 ms: 1200 samples at 48 kHz, 800 at 32 kHz. The first d microphone
  // samples stay zero.
  const size_t d = static_cast<size_t>(rate) / 40;
  for (size_t i = d; i < n; i++) {
    double acc = 0, g = 0.25;
    // Every eighth tap is summed, 50 in all, and k + d <= i keeps the index from going below zero.
    // The gains add up to just under 2.5 and the far end stays within 9000, so the sum stays below
    // about 22400; louder tones would need the clamp, since casting an out-of-range double is
    // undefined.
    for (size_t k = 0; k < 400 && k + d <= i; k += 8, g *= 0.9) acc += g * (*far)[i - d - k];
    (*mic)[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, acc)));
  }
}

void BM_econ_process_48k(benchmark::State &state) {
  std::vector<int16_t> far, mic, out(480);
  make_signals(48000, &far, &mic);
  econ_t econ{};
  econ_create(&econ, "webrtc");
  const int32_t ids[][2] = {{22, 1}, {0, 32000}, {16, 1}, {28, 1}, {25, 1}, {26, 1}};
  // Each pair is a parameter id and its value, set between create and open.
  for (const auto &p : ids) econ_set_int_param(&econ, p[0], p[1]);
  econ_open(&econ);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 480 > far.size()) pos = 0;
    audio_frame_t s, m, o;
    audio_make(&s, 48000, 480, &far[pos]);
    audio_make(&m, 48000, 480, &mic[pos]);
    audio_make(&o, 48000, 480, out.data());
    // The far frame goes in alone, before the microphone frame that holds its echo.
    econ_process(&econ, nullptr, &s, nullptr);
    // Matches the 25 ms offset built into the signals; change both together.
    econ_set_int_param(&econ, ECON_PARAM_DELAY, 25);
    econ_process(&econ, &m, nullptr, &o);
    benchmark::DoNotOptimize(out.data());
    pos += 480;
  }
  econ_close(&econ);
  econ_destroy(&econ);
  state.SetLabel("render + capture per 10 ms");
}
BENCHMARK(BM_econ_process_48k)->Unit(benchmark::kMicrosecond);

void BM_raw_library_32k(benchmark::State &state) {
  std::vector<int16_t> far, mic;
  make_signals(32000, &far, &mic);
  webrtc::Config config;
  // The config takes ownership of these objects and must be filled before Create reads it.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> ap(webrtc::AudioProcessing::Create(config));
  const webrtc::StreamConfig stream(32000, 1, false);
  ap->Initialize({{stream, stream, stream, stream}});
  ap->high_pass_filter()->Enable(true);
  ap->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  ap->echo_cancellation()->enable_metrics(true);
  ap->echo_cancellation()->enable_delay_logging(true);
  ap->echo_cancellation()->Enable(true);
  ap->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
  ap->noise_suppression()->Enable(true);
  ap->gain_control()->Enable(true);
  ap->level_estimator()->Enable(true);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 320 > far.size()) pos = 0;
    webrtc::AudioFrame s, m;
    // UpdateFrame copies the samples, so ProcessStream, which works in place on m, leaves the
    // source signals intact for the next pass.
    s.UpdateFrame(0, 0, &far[pos], 320, 32000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
    m.UpdateFrame(0, 0, &mic[pos], 320, 32000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
    ap->ProcessReverseStream(&s);
    // The library expects the delay and the analog level anew before each ProcessStream call.
    ap->set_stream_delay_ms(25);
    ap->gain_control()->set_stream_analog_level(0);
    ap->ProcessStream(&m);
    benchmark::DoNotOptimize(m.data_);
    benchmark::DoNotOptimize(ap->level_estimator()->RMS());
    pos += 320;
  }
  state.SetLabel("render + capture per 10 ms");
}
BENCHMARK(BM_raw_library_32k)->Unit(benchmark::kMicrosecond);

void BM_speexdsp_48k(benchmark::State &state) {
  std::vector<int16_t> far, mic, out(480);
  make_signals(48000, &far, &mic);
  // The 4800-tap filter has to span the 1200-sample delay and the 400-sample decay, as no delay is
  // passed to this canceller.
  SpeexEchoState *st = speex_echo_state_init(480, 4800);
  int rate = 48000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 480 > far.size()) pos = 0;
    // The microphone frame comes first, then the far end.
    speex_echo_cancellation(st, &mic[pos], &far[pos], out.data());
    benchmark::DoNotOptimize(out.data());
    pos += 480;
  }
  speex_echo_state_destroy(st);
  state.SetLabel("peer, 100 ms filter");
}
BENCHMARK(BM_speexdsp_48k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
