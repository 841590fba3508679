// The "webrtc" canceller against a synthetic room: espeak-ng speech as the
// far end, an 800-tap decaying response at -6 dB plus noise as the echo
// path, render and capture on two threads as the audio device runs them.
// speexdsp's canceller on the same input is reported beside it.

#include <speex/speex_echo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/audio/econ/econ.h"
#include "tests/support/ilbc_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// Frames are 10 ms long: 480 samples at 48000 a second. The two numbers must change together.
constexpr int kRate = 48000;
constexpr int kFrame = 480;

// Synthesises the sentence, resamples it to raw 48 kHz mono and repeats it to the wanted length.
// An empty result means a tool failed or gave no samples, and the test then skips.
std::vector<int16_t> speech_48k(const std::string &dir, double seconds) {
  const std::string wav = dir + "/far.wav", raw = dir + "/far.raw";
  if (!test_run({"espeak-ng", "-w", wav, "-s", "160",
                 "Please hold the line while we connect your call. The weather today is cloudy "
                 "with a chance of rain later in the afternoon, and the meeting starts at nine."}))
    return {};
  if (!test_run({"sox", "-q", wav, "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer",
                 "-t", "raw", raw}))
    return {};
  std::vector<int16_t> s = ilbc_peer_samples(ilbc_peer_read_file(raw));
  // An empty clip would make the loop below insert nothing and never end.
  if (s.empty()) return s;
  std::vector<int16_t> out;
  const size_t n = static_cast<size_t>(seconds * kRate);
  while (out.size() < n) out.insert(out.end(), s.begin(), s.end());
  // The last repeat usually overshoots. 15 s is cut to 720000 samples, exactly 1500 frames.
  out.resize(n);
  return out;
}

// Index n is the same instant in all three: far is what is played, echo the clean room response,
// mic that response with noise added.
struct room {
  std::vector<int16_t> far, echo, mic;
};

// mic = far delayed by delay_ms through the room's response, plus noise.
room make_room(const std::vector<int16_t> &far, int delay_ms) {
  // The fixed seed gives each delay the same room, so the reported figures can be compared.
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<double> h(800);
  double energy = 0;
  for (size_t k = 0; k < h.size(); k++) {
    // The envelope falls by a factor e every 150 taps and is near 0.005 at tap 799, so ending at
    // 800 taps loses very little.
    h[k] = gauss(rng) * std::exp(-static_cast<double>(k) / 150.0);
    energy += h[k] * h[k];
  }
  // The squared taps now sum to 0.25, and 10 * log10(0.25) is about -6.
  for (double &v : h) v *= 0.5 / std::sqrt(energy);  // -6 dB
  room r;
  r.far = far;
  r.echo.resize(far.size());
  r.mic.resize(far.size());
  const size_t d = static_cast<size_t>(delay_ms) * kRate / 1000;
  for (size_t n = 0; n < far.size(); n++) {
    double acc = 0;
    // The bound k + d <= n keeps the unsigned index from wrapping below zero. At 20 ms d is 960,
    // so the first 960 echo samples are 0.
    for (size_t k = 0; k < h.size() && k + d <= n; k++) acc += h[k] * far[n - d - k];
    r.echo[n] = static_cast<int16_t>(std::lround(std::clamp(acc, -32768.0, 32767.0)));
    const double noisy = acc + 3.0 * gauss(rng);
    r.mic[n] = static_cast<int16_t>(std::lround(std::clamp(noisy, -32768.0, 32767.0)));
  }
  return r;
}

double energy(const std::vector<int16_t> &s, size_t from) {
  double e = 0;
  for (size_t i = from; i < s.size(); i++) e += static_cast<double>(s[i]) * s[i];
  return e;
}

// Echo reduction in dB over the last two thirds.
double reduction(const room &r, const std::vector<int16_t> &out) {
  // The first third is adaptation time: with 15 s the sums start at sample 240000, 5 s in.
  const size_t from = r.mic.size() / 3;
  // The floor of 1.0 avoids a division by zero when the output is pure silence.
  return 10 * std::log10(energy(r.mic, from) / std::max(energy(out, from), 1.0));
}

// Returns an empty vector on any failure, which the caller detects by comparing sizes.
std::vector<int16_t> run_econ(const room &r, int delay_ms) {
  econ_t econ{};
  std::vector<int16_t> out(r.mic.size());
  if (econ_create(&econ, "webrtc") != ERROR_SUCCESS) return {};
  const int32_t ids[][2] = {{22, 1}, {0, 32000}, {16, 1}, {28, 1}, {25, 1}, {26, 1}};
  for (const auto &p : ids) econ_set_int_param(&econ, p[0], p[1]);
  if (econ_open(&econ) != ERROR_SUCCESS) return {};
  const size_t frames = r.mic.size() / kFrame;
  // The device alternates the two threads frame by frame; the library's
  // far-end buffer holds only a few frames of lead.
  std::binary_semaphore rendered(0), captured(1);
  std::atomic<bool> ok{true};
  std::thread render([&] {
    for (size_t f = 0; f < frames; f++) {
      // captured starts at 1, so far frame f is handed over before mic frame f. The time limit
      // turns a stall into a failed run instead of a hang.
      if (!captured.try_acquire_for(std::chrono::seconds(30))) {
        ok = false;
        break;
      }
      audio_frame_t s;
      audio_make(&s, kRate, kFrame, const_cast<int16_t *>(&r.far[f * kFrame]));
      if (econ_process(&econ, nullptr, &s, nullptr) != ERROR_SUCCESS) ok = false;
      rendered.release();
    }
  });
  for (size_t f = 0; f < frames; f++) {
    if (!rendered.try_acquire_for(std::chrono::seconds(30))) {
      ok = false;
      break;
    }
    audio_frame_t m, o;
    audio_make(&m, kRate, kFrame, const_cast<int16_t *>(&r.mic[f * kFrame]));
    audio_make(&o, kRate, kFrame, &out[f * kFrame]);
    // The plug-in only stores the delay here and passes it to the library in the next microphone
    // step, so it is set before econ_process.
    econ_set_int_param(&econ, ECON_PARAM_DELAY, delay_ms);
    if (econ_process(&econ, &m, nullptr, &o) != ERROR_SUCCESS) ok = false;
    int32_t level = 0;
    econ_get_int_param(&econ, ECON_PARAM_LEVEL, &level);
    captured.release();
  }
  // The thread uses econ and the semaphores by reference, so it must end before they are torn
  // down.
  render.join();
  econ_close(&econ);
  econ_destroy(&econ);
  if (!ok) return {};
  return out;
}

std::vector<int16_t> run_speex(const room &r) {
  // The filter of 8192 taps spans about 171 ms, enough for the longest case: 5760 samples of delay
  // plus 800 of response.
  SpeexEchoState *st = speex_echo_state_init(kFrame, 8192);
  int rate = kRate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> out(r.mic.size());
  for (size_t f = 0; f + kFrame <= r.mic.size(); f += kFrame)
    speex_echo_cancellation(st, &r.mic[f], &r.far[f], &out[f]);
  speex_echo_state_destroy(st);
  return out;
}

// The parameter is the echo delay in milliseconds, used both to build the room and as the delay
// reported to the canceller.
class econ_room : public ::testing::TestWithParam<int> {};

TEST_P(econ_room, webrtc_removes_at_least_40_db_of_echo) {
  temp_dir dir;
  std::vector<int16_t> far = speech_48k(dir.path, 15);
  if (far.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  const int delay = GetParam();
  room r = make_room(far, delay);
  std::vector<int16_t> out = run_econ(r, delay);
  ASSERT_EQ(out.size(), r.mic.size()) << "processing failed";
  const double ours = reduction(r, out);
  const double speex = reduction(r, run_speex(r));
  printf("echo delay %d ms: webrtc %.1f dB, speexdsp %.1f dB\n", delay, ours, speex);
  RecordProperty("webrtc_db", std::to_string(ours));
  RecordProperty("speexdsp_db", std::to_string(speex));
  // Only the "webrtc" figure is judged. 40 dB means at most 1/10000 of the microphone's energy is
  // left.
  EXPECT_GE(ours, 40.0);
}

INSTANTIATE_TEST_SUITE_P(delays, econ_room, ::testing::Values(20, 60, 120));

}  // namespace
