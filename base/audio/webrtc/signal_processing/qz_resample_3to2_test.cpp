#include "base/audio/webrtc/signal_processing/qz_resample_3to2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/audio/webrtc/resampler/resampler.h"

namespace {

// Signals that reach every corner of the arithmetic: full-scale alternation
// and steps wrap the library's 32-bit sums and saturate its outputs.
std::vector<int16_t> make_signal(int kind, size_t n) {
  std::vector<int16_t> s(n);
  std::mt19937 rng(1234 + kind);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (size_t i = 0; i < n; i++) {
    switch (kind) {
      case 0: s[i] = static_cast<int16_t>(any(rng)); break;
      case 1: s[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767); break;
      case 2: s[i] = static_cast<int16_t>((i / 37) % 2 ? -32768 : 32767); break;
      case 3: s[i] = static_cast<int16_t>(20000 * std::sin(0.05 * static_cast<double>(i)) + any(rng) % 3000); break;
      case 4: s[i] = static_cast<int16_t>(i < n / 2 ? any(rng) % 5 : (i % 3 == 0 ? 32767 : -32768)); break;
      default: s[i] = 0;
    }
  }
  return s;
}

constexpr int kKinds = 6;
constexpr size_t kBlocks = 40;

// The 48 -> 32 kHz chain: the library's up-sampler and 48 -> 16 kHz chain
// at twice the rate, or ours, on one side's states.
struct Down {
  static constexpr size_t kIn = QZ_RESAMPLE_48TO32_BLOCK, kOut = QZ_RESAMPLE_48TO32_BLOCK * 2 / 3;
  int32_t up[8];
  WebRtcSpl_State48khzTo16khz state;
  int32_t scratch[QZ_RESAMPLE_3TO2_SCRATCH_WORDS];
  void library(const int16_t *in, int16_t *out) {
    int16_t doubled[2 * kIn];
    WebRtcSpl_UpsampleBy2(in, kIn, doubled, up);
    WebRtcSpl_Resample48khzTo16khz(doubled, out, &state, scratch);
  }
  void ours(const int16_t *in, size_t blocks, int16_t *out) {
    qz_resample_48to32_avx2(in, blocks, out, up, &state, scratch);
  }
  bool same_state(const Down &o) const {
    return memcmp(up, o.up, sizeof up) == 0 && memcmp(&state, &o.state, sizeof state) == 0;
  }
};

// The 32 -> 48 kHz chain: the library's 16 -> 48 kHz chain at twice the
// rate and its down-sampler, or ours.
struct Up {
  static constexpr size_t kIn = QZ_RESAMPLE_32TO48_BLOCK, kOut = QZ_RESAMPLE_32TO48_BLOCK * 3 / 2;
  WebRtcSpl_State16khzTo48khz state;
  int32_t down[8];
  int32_t scratch[QZ_RESAMPLE_3TO2_SCRATCH_WORDS];
  void library(const int16_t *in, int16_t *out) {
    int16_t tripled[3 * kIn];
    WebRtcSpl_Resample16khzTo48khz(in, tripled, &state, scratch);
    WebRtcSpl_DownsampleBy2(tripled, 3 * kIn, out, down);
  }
  void ours(const int16_t *in, size_t blocks, int16_t *out) {
    qz_resample_32to48_avx2(in, blocks, out, &state, down, scratch);
  }
  bool same_state(const Up &o) const {
    return memcmp(&state, &o.state, sizeof state) == 0 && memcmp(down, o.down, sizeof down) == 0;
  }
};

// Every signal through both sides from silent states, ours two blocks a
// call (as 10 ms comes) and one at the end; every sample and state word
// must agree after every call.
template <class Chain>
void expect_the_library_results() {
  for (int kind = 0; kind < kKinds; kind++) {
    const std::vector<int16_t> in = make_signal(kind, kBlocks * Chain::kIn);
    Chain lib{}, ours{};
    for (size_t b = 0; b < kBlocks;) {
      const size_t blocks = b + 2 <= kBlocks - 1 ? 2 : 1;
      const int16_t *src = in.data() + b * Chain::kIn;
      std::vector<int16_t> want(blocks * Chain::kOut), got(blocks * Chain::kOut, 0x5a5a);
      for (size_t k = 0; k < blocks; k++) lib.library(src + k * Chain::kIn, want.data() + k * Chain::kOut);
      ours.ours(src, blocks, got.data());
      ASSERT_EQ(want, got) << "signal " << kind << " block " << b;
      ASSERT_TRUE(lib.same_state(ours)) << "state, signal " << kind << " block " << b;
      b += blocks;
    }
  }
}

TEST(Resample3To2, DownMatchesTheLibraryChainSampleForSampleAndState) {
  if (!qz_resample_3to2_available()) GTEST_SKIP() << "no AVX2";
  expect_the_library_results<Down>();
}

TEST(Resample3To2, UpMatchesTheLibraryChainSampleForSampleAndState) {
  if (!qz_resample_3to2_available()) GTEST_SKIP() << "no AVX2";
  expect_the_library_results<Up>();
}

// The resampler's 3:2 and 2:3 ratios give, 10 ms a call, what the
// published chains give.
TEST(Resample3To2, TheResamplerRunsThePublishedChainsAtBothRatios) {
  using quorvane__webrtc::Resampler;
  const std::vector<int16_t> in48 = make_signal(3, 30 * 480), in32 = make_signal(0, 30 * 320);
  Resampler down(48000, 32000, quorvane__webrtc::kResamplerSynchronous);
  Resampler up(32000, 48000, quorvane__webrtc::kResamplerSynchronous);
  int32_t up_state[8] = {}, down_state[8] = {};
  WebRtcSpl_State48khzTo16khz st48{};
  WebRtcSpl_State16khzTo48khz st16{};
  int32_t scratch[QZ_RESAMPLE_3TO2_SCRATCH_WORDS];
  int16_t doubled[960], tripled[960], want[480], got[480];
  for (size_t f = 0; f < 30; f++) {
    WebRtcSpl_UpsampleBy2(in48.data() + f * 480, 480, doubled, up_state);
    for (int k = 0; k < 2; k++) WebRtcSpl_Resample48khzTo16khz(doubled + 480 * k, want + 160 * k, &st48, scratch);
    int n = 0;
    ASSERT_EQ(down.Push(in48.data() + f * 480, 480, got, 320, n), 0);
    ASSERT_EQ(n, 320);
    ASSERT_EQ(0, memcmp(want, got, 320 * sizeof(int16_t))) << "48 -> 32 kHz, frame " << f;

    for (int k = 0; k < 2; k++)
      WebRtcSpl_Resample16khzTo48khz(in32.data() + f * 320 + 160 * k, tripled + 480 * k, &st16, scratch);
    WebRtcSpl_DownsampleBy2(tripled, 960, want, down_state);
    ASSERT_EQ(up.Push(in32.data() + f * 320, 320, got, 480, n), 0);
    ASSERT_EQ(n, 480);
    ASSERT_EQ(0, memcmp(want, got, 480 * sizeof(int16_t))) << "32 -> 48 kHz, frame " << f;
  }
}

}  // namespace
