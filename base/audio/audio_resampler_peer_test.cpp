// Every resampler type against speexdsp at quality 10 as the reference:
// a tone, a sine sweep and espeak-ng speech go through each in 10 ms frames,
// and the output, aligned by cross-correlation, must stay above the
// signal-to-noise ratio each pair reached when these bars were set (the
// figure of that first run less 1 dB).

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/audio/audio_resampler.h"
#include "tests/support/signal_align.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// Runs the signal through a dynamic resampler of the type in 10 ms frames;
// every frame's timestamp must come out with it.
std::vector<int16_t> through(int32_t type, uint32_t in_rate, uint32_t out_rate, const std::vector<int16_t> &signal) {
  audio_resampler_dynamic_t dyn;
  audio_resampler_dynamic_init(&dyn, type, type == AUDIO_RESAMPLER_FIR8K ? 0 : 10);
  const size_t frame = in_rate / 100;
  std::vector<int16_t> in(frame), out(out_rate / 100 + 64), result;
  for (size_t i = 0; i + frame <= signal.size(); i += frame) {
    std::copy_n(signal.begin() + static_cast<long>(i), frame, in.begin());
    audio_frame_t fin, fout;
    audio_make(&fin, in_rate, frame, in.data());
    fin.timestamp = static_cast<int64_t>(i) * 3 + 1;
    audio_make(&fout, out_rate, out.size(), out.data());
    error_code err = audio_resampler_dynamic_next(&dyn, &fin, &fout);
    EXPECT_EQ(err, ERROR_SUCCESS) << type << " " << in_rate << "->" << out_rate << " at " << i;
    if (err != ERROR_SUCCESS) break;
    EXPECT_EQ(fout.timestamp, fin.timestamp);
    result.insert(result.end(), out.begin(), out.begin() + static_cast<long>(fout.number_of_samples));
  }
  audio_resampler_dynamic_destroy(&dyn);
  return result;
}

std::vector<int16_t> speex(uint32_t in_rate, uint32_t out_rate, const std::vector<int16_t> &signal) {
  int err = 0;
  SpeexResamplerState *st = speex_resampler_init(1, in_rate, out_rate, 10, &err);
  std::vector<int16_t> out(signal.size() * out_rate / in_rate + 1024);
  spx_uint32_t in_len = static_cast<spx_uint32_t>(signal.size());
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_int(st, 0, signal.data(), &in_len, out.data(), &out_len);
  speex_resampler_destroy(st);
  out.resize(out_len);
  return out;
}

double snr_against_speex(int32_t type, uint32_t in_rate, uint32_t out_rate, const std::vector<int16_t> &signal) {
  std::vector<int16_t> ours = through(type, in_rate, out_rate, signal);
  std::vector<int16_t> ref = speex(in_rate, out_rate, signal);
  EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(signal.size()) * out_rate / in_rate,
              out_rate / 100.0);
  // Half a second of start-up and of tail is left out.
  signal_alignment a = signal_align(ref, ours, 1200, out_rate / 2, 4096);
  EXPECT_GT(a.overlap, 0u);
  return std::min(a.snr_db, 99.0);
}

struct bar {
  int32_t type;
  uint32_t in_rate, out_rate;
  double tone, sweep, speech;  // dB against speexdsp, whole-sample aligned
  double purity;               // dB of the 1 kHz tone over all else in our output
};

// Measured once and lowered by 1 dB; a change that makes a path worse than
// it was fails here. Type 3 at 44.1 <-> 48 kHz is speexdsp itself (99 caps
// an exact match). The filter chains' delays differ from speexdsp's by a
// fraction of a sample, which is what limits their figures against it (most
// at the low rates); the purity column shows the chains themselves are
// clean.
const bar bars[] = {
    {AUDIO_RESAMPLER_WEBRTC, 48000, 32000, 20.8, 14.5, 20.0, 85.5},
    {AUDIO_RESAMPLER_WEBRTC, 32000, 48000, 25.0, 14.3, 20.3, 80.6},
    {AUDIO_RESAMPLER_WEBRTC, 32000, 16000, 48.0, 25.8, 16.0, 89.4},
    {AUDIO_RESAMPLER_WEBRTC, 16000, 32000, 48.0, 25.8, 16.2, 90.4},
    {AUDIO_RESAMPLER_WEBRTC, 32000, 8000, 7.9, 9.8, 9.2, 89.2},
    {AUDIO_RESAMPLER_WEBRTC, 8000, 32000, 29.0, 21.8, 12.5, 87.1},
    {AUDIO_RESAMPLER_WEBRTC, 8000, 24000, 29.7, 26.0, 11.6, 77.4},
    {AUDIO_RESAMPLER_WEBRTC, 24000, 8000, 9.7, 12.0, 10.3, 83.2},
    {AUDIO_RESAMPLER_WEBRTC, 48000, 16000, 15.0, 13.1, 13.9, 86.2},
    {AUDIO_RESAMPLER_WEBRTC, 44100, 48000, 98.0, 98.0, 98.0, 88.7},
    {AUDIO_RESAMPLER_SPEEX, 48000, 32000, 98.0, 98.0, 98.0, 90.3},
    {AUDIO_RESAMPLER_SPEEX, 44100, 48000, 98.0, 98.0, 98.0, 88.7},
    {AUDIO_RESAMPLER_SIMPLE, 48000, 32000, 55.4, 33.4, 40.0, 58.4},
    {AUDIO_RESAMPLER_SIMPLE, 8000, 24000, 23.4, 21.5, 18.5, 26.2},
    {AUDIO_RESAMPLER_SIMPLE, 44100, 48000, 26.6, 16.2, 24.3, 61.2},
    {AUDIO_RESAMPLER_FIR8K, 8000, 48000, 13.6, 12.7, 11.6, 33.1},
};

std::vector<int16_t> read_wav_samples(const std::string &path, uint32_t *rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  if (bytes.size() < 44 || memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t len;
    memcpy(&len, bytes.data() + at + 4, 4);
    if (memcmp(bytes.data() + at, "fmt ", 4) == 0 && at + 16 <= bytes.size()) memcpy(rate, bytes.data() + at + 12, 4);
    if (memcmp(bytes.data() + at, "data", 4) == 0) {
      size_t n = std::min<size_t>(len, bytes.size() - at - 8) / 2;
      samples.resize(n);
      memcpy(samples.data(), bytes.data() + at + 8, n * 2);
      break;
    }
    at += 8 + len + (len & 1);
  }
  return samples;
}

// A few seconds of espeak-ng speech, repeated to 4 s.
std::vector<int16_t> speech(uint32_t *rate) {
  temp_dir dir("qz_speech_");
  std::string wav = dir.path + "/speech.wav";
  std::string log;
  if (!test_run({"espeak-ng", "-w", wav, "-s", "150",
                 "The quick brown fox jumps over the lazy dog while seven wise men sing."},
                &log))
    return {};
  std::vector<int16_t> s = read_wav_samples(wav, rate);
  if (s.empty()) return s;
  std::vector<int16_t> out;
  while (out.size() < 4 * *rate) out.insert(out.end(), s.begin(), s.end());
  out.resize(4 * *rate);
  return out;
}

TEST(AudioResamplerPeer, AgainstSpeexdspQualityTen) {
  uint32_t speech_rate = 0;
  std::vector<int16_t> talk = speech(&speech_rate);
  ASSERT_FALSE(talk.empty()) << "espeak-ng made no speech";
  for (const bar &b : bars) {
    const uint32_t lo = std::min(b.in_rate, b.out_rate);
    const size_t n = 4 * b.in_rate;
    auto tone = signal_tone(b.in_rate, 1000, n, 16000);
    auto sweep = signal_sweep(b.in_rate, 100, 0.4 * lo, n, 16000);
    // Speech reaches each input rate through the reference itself.
    auto voice = speex(speech_rate, b.in_rate, talk);
    double t = snr_against_speex(b.type, b.in_rate, b.out_rate, tone);
    double s = snr_against_speex(b.type, b.in_rate, b.out_rate, sweep);
    double v = snr_against_speex(b.type, b.in_rate, b.out_rate, voice);
    double p = signal_tone_snr_db(through(b.type, b.in_rate, b.out_rate, tone), b.out_rate, 1000, b.out_rate / 2);
    printf("type %d %u->%u: tone %.1f sweep %.1f speech %.1f purity %.1f dB\n", b.type, b.in_rate, b.out_rate, t,
           s, v, p);
    EXPECT_GE(p, b.purity) << b.type << " " << b.in_rate << "->" << b.out_rate;
    EXPECT_GE(t, b.tone) << b.type << " " << b.in_rate << "->" << b.out_rate;
    EXPECT_GE(s, b.sweep) << b.type << " " << b.in_rate << "->" << b.out_rate;
    EXPECT_GE(v, b.speech) << b.type << " " << b.in_rate << "->" << b.out_rate;
  }
}

}  // namespace
