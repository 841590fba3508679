#include "base/audio/audio_resampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/audio/webrtc/resampler.h"
#include "base/audio/webrtc/resampler/resampler.h"
#include "base/audio/webrtc/webrtc_helpers.h"
#include "tests/support/signal_align.h"

namespace {

struct resampled {
  error_code err;
  size_t count;
  int64_t timestamp;
  std::vector<int16_t> out;
};

resampled run(audio_resampler_t *r, uint32_t in_rate, const std::vector<int16_t> &in, uint32_t out_rate,
              size_t capacity) {
  std::vector<int16_t> src = in;
  resampled res;
  res.out.assign(capacity, 0x5a5a);
  audio_frame_t fin, fout;
  audio_make(&fin, in_rate, src.size(), src.data());
  fin.timestamp = 777;
  audio_make(&fout, out_rate, capacity, res.out.data());
  res.err = audio_resampler_next(r, &fin, &fout);
  res.count = fout.number_of_samples;
  res.timestamp = fout.timestamp;
  return res;
}

TEST(AudioResampler, CreateRefusals) {
  audio_resampler_t *r = nullptr;
  struct {
    audio_resampler_config_t config;
    error_code want;
  } cases[] = {
      {{AUDIO_RESAMPLER_SPEEX, 0, 48000, 10}, ERROR_INVALID_ARGUMENT},
      {{AUDIO_RESAMPLER_WEBRTC, 48000, 0, 10}, ERROR_INVALID_ARGUMENT},
      {{7, 8000, 16000, 0}, ERROR_INVALID_ARGUMENT},
      {{-1, 8000, 16000, 0}, ERROR_INVALID_ARGUMENT},
      {{AUDIO_RESAMPLER_SPEEX, 8000, 16000, 11}, ERROR_INVALID_ARGUMENT},
      {{AUDIO_RESAMPLER_FIR8K, 16000, 48000, 0}, ERROR_NOT_SUPPORTED},
      {{AUDIO_RESAMPLER_FIR8K, 8000, 48000, 3}, ERROR_NOT_SUPPORTED},
      {{AUDIO_RESAMPLER_FIR8K, 8000, 32000, 0}, ERROR_NOT_SUPPORTED},
      {{AUDIO_RESAMPLER_FIR8K, 16000, 16000, 5}, ERROR_SUCCESS},
      {{AUDIO_RESAMPLER_FIR8K, 48000, 8001, 0}, ERROR_SUCCESS},
      {{AUDIO_RESAMPLER_SIMPLE, 1, 2, 0}, ERROR_SUCCESS},
  };
  for (auto &c : cases) {
    r = nullptr;
    EXPECT_EQ(audio_resampler_create(&r, &c.config), c.want) << c.config.type << " " << c.config.input_rate;
    if (c.want == ERROR_SUCCESS) {
      EXPECT_EQ(audio_resampler_destroy(r), ERROR_SUCCESS);
    }
  }
  EXPECT_EQ(audio_resampler_destroy(nullptr), ERROR_INVALID_ARGUMENT);
}

// The lengths each type gives for 10 ms frames and for the odd ones.
TEST(AudioResampler, LengthsByType) {
  struct {
    int32_t type;
    uint32_t in_rate, out_rate;
    size_t in, capacity;
    error_code want;
    size_t out;
  } cases[] = {
      {AUDIO_RESAMPLER_WEBRTC, 8000, 24000, 80, 240, ERROR_SUCCESS, 240},
      {AUDIO_RESAMPLER_WEBRTC, 8000, 24000, 160, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_WEBRTC, 8000, 24000, 100, 480, ERROR_UNKNOWN, 480},
      {AUDIO_RESAMPLER_WEBRTC, 24000, 8000, 240, 80, ERROR_SUCCESS, 80},
      {AUDIO_RESAMPLER_WEBRTC, 24000, 8000, 480, 160, ERROR_SUCCESS, 160},
      // The 8 <-> 24 kHz block paths check the room they write into.
      {AUDIO_RESAMPLER_WEBRTC, 8000, 24000, 80, 239, ERROR_OUT_OF_MEMORY, 239},
      {AUDIO_RESAMPLER_WEBRTC, 24000, 8000, 240, 79, ERROR_OUT_OF_MEMORY, 79},
      {AUDIO_RESAMPLER_WEBRTC, 48000, 32000, 480, 320, ERROR_SUCCESS, 320},
      {AUDIO_RESAMPLER_WEBRTC, 32000, 48000, 320, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_WEBRTC, 32000, 16000, 320, 160, ERROR_SUCCESS, 160},
      {AUDIO_RESAMPLER_WEBRTC, 16000, 32000, 160, 320, ERROR_SUCCESS, 320},
      {AUDIO_RESAMPLER_WEBRTC, 32000, 8000, 320, 80, ERROR_SUCCESS, 80},
      {AUDIO_RESAMPLER_WEBRTC, 8000, 32000, 80, 320, ERROR_SUCCESS, 320},
      {AUDIO_RESAMPLER_WEBRTC, 48000, 8000, 480, 80, ERROR_SUCCESS, 80},
      {AUDIO_RESAMPLER_WEBRTC, 8000, 48000, 80, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_WEBRTC, 48000, 16000, 480, 160, ERROR_SUCCESS, 160},
      {AUDIO_RESAMPLER_WEBRTC, 44000, 16000, 440, 160, ERROR_SUCCESS, 160},
      {AUDIO_RESAMPLER_WEBRTC, 16000, 16000, 160, 160, ERROR_SUCCESS, 160},
      {AUDIO_RESAMPLER_WEBRTC, 44100, 48000, 441, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_SPEEX, 44100, 48000, 441, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_SPEEX, 48000, 8000, 480, 80, ERROR_SUCCESS, 80},
      {AUDIO_RESAMPLER_SIMPLE, 44100, 48000, 441, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_FIR8K, 8000, 48000, 80, 480, ERROR_SUCCESS, 480},
      {AUDIO_RESAMPLER_FIR8K, 8000, 48000, 80, 479, ERROR_OUT_OF_MEMORY, 479},
      {AUDIO_RESAMPLER_FIR8K, 48000, 8000, 480, 80, ERROR_NOT_SUPPORTED, 80},
  };
  for (auto &c : cases) {
    audio_resampler_config_t config{c.type, c.in_rate, c.out_rate, c.type == AUDIO_RESAMPLER_FIR8K ? 0 : 10};
    audio_resampler_t *r = nullptr;
    ASSERT_EQ(audio_resampler_create(&r, &config), ERROR_SUCCESS) << c.type << " " << c.in_rate;
    std::vector<int16_t> in(c.in, 1000);
    resampled res = run(r, c.in_rate, in, c.out_rate, c.capacity);
    EXPECT_EQ(res.err, c.want) << c.type << ": " << c.in_rate << "->" << c.out_rate << " " << c.in;
    EXPECT_EQ(res.count, c.out) << c.type << ": " << c.in_rate << "->" << c.out_rate << " " << c.in;
    if (res.err == ERROR_SUCCESS) {
      EXPECT_EQ(res.timestamp, 777);
    }
    if (res.err == ERROR_OUT_OF_MEMORY) {
      EXPECT_EQ(res.out[0], 0x5a5a) << "written though refused";
    }
    audio_resampler_destroy(r);
  }
}

TEST(AudioResampler, TypeThreePicksItsMember) {
  struct {
    uint32_t in, out;
    bool fixed;
  } cases[] = {{48000, 32000, true}, {8000, 24000, true}, {44100, 48000, false},
               {44000, 48000, false}, {11025, 16000, false}, {22000, 16000, true}};
  for (auto c : cases) {
    audio_resampler_config_t config{AUDIO_RESAMPLER_WEBRTC, c.in, c.out, 10};
    WebRtcResampler *w = nullptr;
    ASSERT_EQ(webrtc_audio_resampler_create(&w, &config), ERROR_SUCCESS);
    EXPECT_EQ(webrtc_audio_resampler_is_fixed_ratio(w), c.fixed) << c.in << "->" << c.out;
    webrtc_audio_resampler_destroy(w);
  }
}

TEST(AudioResampler, DynamicRecreatesOnRateChange) {
  audio_resampler_dynamic_t dyn;
  ASSERT_EQ(audio_resampler_dynamic_init(&dyn, AUDIO_RESAMPLER_WEBRTC, 10), ERROR_SUCCESS);
  std::vector<int16_t> in(480, 300), out(960);
  audio_frame_t fin, fout;
  audio_make(&fin, 48000, 480, in.data());
  audio_make(&fout, 32000, out.size(), out.data());
  ASSERT_EQ(audio_resampler_dynamic_next(&dyn, &fin, &fout), ERROR_SUCCESS);
  EXPECT_EQ(fout.number_of_samples, 320u);
  audio_resampler_t *first = dyn.resampler;
  fout.number_of_samples = out.size();
  ASSERT_EQ(audio_resampler_dynamic_next(&dyn, &fin, &fout), ERROR_SUCCESS);
  EXPECT_EQ(dyn.resampler, first);
  audio_make(&fin, 16000, 160, in.data());
  fout.number_of_samples = out.size();
  ASSERT_EQ(audio_resampler_dynamic_next(&dyn, &fin, &fout), ERROR_SUCCESS);
  EXPECT_EQ(fout.number_of_samples, 320u);
  EXPECT_EQ(audio_resampler_get_config(dyn.resampler)->input_rate, 16000u);
  // A failed re-creation leaves none, and the next call tries again.
  audio_make(&fin, 0, 160, in.data());
  EXPECT_EQ(audio_resampler_dynamic_next(&dyn, &fin, &fout), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(dyn.resampler, nullptr);
  audio_make(&fin, 16000, 160, in.data());
  fout.number_of_samples = out.size();
  EXPECT_EQ(audio_resampler_dynamic_next(&dyn, &fin, &fout), ERROR_SUCCESS);
  EXPECT_EQ(audio_resampler_dynamic_destroy(&dyn), ERROR_SUCCESS);
  EXPECT_EQ(dyn.resampler, nullptr);
}

// 10 ms blocks through the half-length 8 <-> 24 kHz chains agree with the
// library's 16 <-> 48 kHz chains on the same signal at twice the rate, which
// use the same filters.
TEST(AudioResampler, BlockPathsMatchThePublishedChains) {
  using quorvane__webrtc::Resampler;
  auto tone8 = signal_tone(8000, 440, 8000, 12000);
  std::vector<int16_t> out_blocks, out_whole;
  Resampler blocks(8000, 24000, quorvane__webrtc::kResamplerSynchronous);
  Resampler whole(8000, 24000, quorvane__webrtc::kResamplerSynchronous);
  std::vector<int16_t> buf(480);
  for (size_t i = 0; i < tone8.size(); i += 80) {
    int n = 0;
    ASSERT_EQ(blocks.Push(tone8.data() + i, 80, buf.data(), 240, n), 0);
    out_blocks.insert(out_blocks.end(), buf.begin(), buf.begin() + n);
  }
  for (size_t i = 0; i < tone8.size(); i += 160) {
    int n = 0;
    ASSERT_EQ(whole.Push(tone8.data() + i, 160, buf.data(), 480, n), 0);
    out_whole.insert(out_whole.end(), buf.begin(), buf.begin() + n);
  }
  ASSERT_EQ(out_blocks.size(), out_whole.size());
  EXPECT_EQ(out_blocks, out_whole);

  Resampler down_blocks(24000, 8000, quorvane__webrtc::kResamplerSynchronous);
  Resampler down_whole(24000, 8000, quorvane__webrtc::kResamplerSynchronous);
  std::vector<int16_t> d_blocks, d_whole;
  for (size_t i = 0; i + 240 <= out_whole.size(); i += 240) {
    int n = 0;
    ASSERT_EQ(down_blocks.Push(out_whole.data() + i, 240, buf.data(), 80, n), 0);
    d_blocks.insert(d_blocks.end(), buf.begin(), buf.begin() + n);
  }
  for (size_t i = 0; i + 480 <= out_whole.size(); i += 480) {
    int n = 0;
    ASSERT_EQ(down_whole.Push(out_whole.data() + i, 480, buf.data(), 160, n), 0);
    d_whole.insert(d_whole.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(d_blocks, d_whole);
  // And the round trip gives the tone back, less a fraction of a sample of
  // delay that whole-sample alignment cannot take out.
  signal_alignment a = signal_align(tone8, d_whole, 40, 400);
  EXPECT_GT(a.correlation, 0.99);
  EXPECT_GT(a.snr_db, 20) << "delay " << a.delay;
}

TEST(AudioResampler, ClassTypesAndRatios) {
  using namespace quorvane__webrtc;
  Resampler r;
  int n = 0;
  int16_t in[960] = {}, out[2000];
  EXPECT_EQ(r.Push(in, 160, out, 2000, n), -1);  // never reset
  EXPECT_EQ(r.Reset(44100, 48000, kResamplerSynchronous), -1);
  EXPECT_EQ(r.Push(in, 441, out, 2000, n), -1);
  EXPECT_EQ(r.Reset(0, 48000, kResamplerSynchronous), -1);
  // Every supported ratio both ways, except 16:11 and 32:11, which it lacks.
  for (auto [a, b] : std::vector<std::pair<int, int>>{{8000, 16000}, {8000, 24000}, {8000, 32000}, {8000, 48000},
                                                      {4000, 48000}, {16000, 24000}, {8000, 44000}, {16000, 44000},
                                                      {32000, 44000}, {44000, 64000}, {11000, 32000}}) {
    EXPECT_EQ(r.Reset(a, b, kResamplerSynchronous), 0) << a << ":" << b;
    bool back = !(a == 44000 && b == 64000) && !(a == 11000 && b == 32000);
    EXPECT_EQ(r.Reset(b, a, kResamplerSynchronous), back ? 0 : -1) << b << ":" << a;
  }
  // Stereo: interleaved pairs through two mono chains.
  ASSERT_EQ(r.Reset(16000, 32000, kResamplerSynchronousStereo), 0);
  for (int i = 0; i < 320; i++) in[i] = static_cast<int16_t>(i % 2 ? 1000 : -1000);
  ASSERT_EQ(r.Push(in, 320, out, 640, n), 0);
  EXPECT_EQ(n, 640);
  EXPECT_LT(out[600], 0);
  EXPECT_GT(out[601], 0);
  // Asynchronous: whole 10 ms blocks convert as they arrive.
  ASSERT_EQ(r.Reset(16000, 32000, kResamplerAsynchronous), 0);
  EXPECT_EQ(r.Push(in, 160, out, 320, n), -1);
  ASSERT_EQ(r.Insert(in, 100), 0);
  EXPECT_EQ(r.Pull(out, 1, n), -1);
  ASSERT_EQ(r.Insert(in, 100), 0);
  EXPECT_EQ(r.Pull(out, 320, n), 0);
  EXPECT_EQ(n, 320);
  EXPECT_EQ(r.Pull(out, 1, n), -1);
  EXPECT_EQ(r.ResetIfNeeded(16500, 32000, kResamplerAsynchronous), 0);  // same kHz: kept
}

TEST(WebrtcHelpers, RoundToInt16) {
  const float in[] = {0.4f, 0.5f, -0.5f, -1.5f, 2.5f, 32766.4f, 32766.5f, 40000.f, -32767.4f, -32767.5f, -1e9f};
  const int16_t want[] = {0, 1, -1, -2, 3, 32766, 32767, 32767, -32767, -32768, -32768};
  int16_t out[11];
  quorvane__webrtc::RoundToInt16(in, 11, out);
  for (int i = 0; i < 11; i++) EXPECT_EQ(out[i], want[i]) << in[i];
  void *p = quorvane__webrtc::AlignedMalloc(100, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  quorvane__webrtc::AlignedFree(p);
}

}  // namespace
