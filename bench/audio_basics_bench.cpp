// Per 10 ms frame, one thread: the resampler of type 3 on the rate pairs
// the calls use, beside speexdsp at quality 10 and libswresample; gain with
// a ramp, mixing and DTMF synthesis beside plain saturating loops and
// spandsp's DTMF generator. Every row counts heap allocations per frame
// after set-up.
#include <benchmark/benchmark.h>
#include <spandsp.h>
#include <speex/speex_resampler.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/audio/audio.h"
#include "base/audio/audio_resampler.h"
#include "base/audio/dtmf.h"
#include "bench/allocation_counter.h"

namespace {

// Each benchmark here handles one 10 ms frame per iteration, and most feed it a 997 Hz sine with a
// peak of 12000. They follow one order: set up, read the global allocation count, run the loop,
// then call per_frame before freeing anything. Reading the count any earlier would charge set-up
// to the frames. The resampler rows take their input and output rates from one shared list, so the
// three libraries can be compared pair by pair.
std::vector<int16_t> tone(uint32_t rate, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 997.0 * i / rate));
  return v;
}

// Divides the growth of the count since allocs_before by the iterations, so 500 allocations over
// 1000 frames show as 0.5. The count is program-wide, so allocations by other threads are
// included.
void per_frame(benchmark::State &state, uint64_t allocs_before) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["allocations_per_frame"] = static_cast<double>(allocations.load() - allocs_before) / frames;
  state.SetItemsProcessed(state.iterations());
}

// ---- resampling

void BM_resampler_type3(benchmark::State &state) {
  const auto in_rate = static_cast<uint32_t>(state.range(0)), out_rate = static_cast<uint32_t>(state.range(1));
  audio_resampler_config_t config{AUDIO_RESAMPLER_WEBRTC, in_rate, out_rate, 10};
  audio_resampler_t *r = nullptr;
  if (audio_resampler_create(&r, &config) != ERROR_SUCCESS) {
    state.SkipWithError("create failed");
    return;
  }
  auto in = tone(in_rate, in_rate / 100);
  std::vector<int16_t> out(out_rate / 100);
  audio_frame_t fin, fout;
  audio_make(&fin, in_rate, in.size(), in.data());
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // Rebuilt for every frame, so whatever a call leaves in the output frame does not reach the
    // next one.
    audio_make(&fout, out_rate, out.size(), out.data());
    if (audio_resampler_next(r, &fin, &fout) != ERROR_SUCCESS) state.SkipWithError("next failed");
    benchmark::DoNotOptimize(out.data());
  }
  per_frame(state, before);
  audio_resampler_destroy(r);
}

void BM_speexdsp_q10(benchmark::State &state) {
  const auto in_rate = static_cast<uint32_t>(state.range(0)), out_rate = static_cast<uint32_t>(state.range(1));
  int err = 0;
  SpeexResamplerState *st = speex_resampler_init(1, in_rate, out_rate, 10, &err);
  auto in = tone(in_rate, in_rate / 100);
  // Leaves 16 samples beyond the nominal frame, because a 10 ms input need not yield exactly 10 ms
  // of output on each call.
  std::vector<int16_t> out(out_rate / 100 + 16);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // Both lengths are in-out: the call replaces them with the samples consumed and produced, so
    // they must be set again for each frame.
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size()), out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(st, 0, in.data(), &in_len, out.data(), &out_len);
    benchmark::DoNotOptimize(out.data());
  }
  per_frame(state, before);
  speex_resampler_destroy(st);
}

void BM_swresample(benchmark::State &state) {
  const auto in_rate = static_cast<int>(state.range(0)), out_rate = static_cast<int>(state.range(1));
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  SwrContext *swr = nullptr;
  // The output's layout, format and rate come before the input's, the reverse of the speexdsp
  // call.
  if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out_rate, &mono, AV_SAMPLE_FMT_S16, in_rate, 0, nullptr) <
          0 ||
      swr_init(swr) < 0) {
    state.SkipWithError("swresample set-up failed");
    // swr_free accepts a null context, so this serves both a failed allocation and a failed init.
    swr_free(&swr);
    return;
  }
  auto in = tone(static_cast<uint32_t>(in_rate), static_cast<size_t>(in_rate / 100));
  std::vector<int16_t> out(static_cast<size_t>(out_rate / 100 + 64));
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    const uint8_t *src = reinterpret_cast<const uint8_t *>(in.data());
    uint8_t *dst = reinterpret_cast<uint8_t *>(out.data());
    // Packed 16-bit audio has a single plane, so the address of one pointer serves as the plane
    // array. Both counts are in samples, not bytes.
    int n = swr_convert(swr, &dst, static_cast<int>(out.size()), &src, static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
  }
  per_frame(state, before);
  swr_free(&swr);
}

void rate_pairs(benchmark::internal::Benchmark *b) {
  // The first element names std::pair so that the bare braces after it can convert to that type.
  // Args makes them range(0) and range(1): 48000 to 32000 means 480 samples in and 320 out.
  for (auto [i, o] : {std::pair{48000, 32000}, {32000, 48000}, {32000, 16000}, {16000, 32000}, {32000, 8000},
                      {8000, 32000}, {8000, 24000}, {24000, 8000}})
    b->Args({i, o});
}

BENCHMARK(BM_resampler_type3)->Apply(rate_pairs);
BENCHMARK(BM_speexdsp_q10)->Apply(rate_pairs);
BENCHMARK(BM_swresample)->Apply(rate_pairs);

// ---- gain, mixing, tones on 10 ms at 48 kHz (tones also at 8 kHz)

constexpr size_t FRAME48 = 480;

void BM_ramp_gain(benchmark::State &state) {
  auto samples = tone(48000, FRAME48);
  audio_frame_t f;
  audio_make(&f, 48000, FRAME48, samples.data());
  // A 20 ms ramp reversed every frame never settles: every sample ramps.
  const uint32_t step = audio_set_gain_ramp(48000, 20);
  int32_t current = 0, target = 65536;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    audio_ramp_gain(&f, step, target, &current);
    // Flips the target between 65536 and 0. One frame covers about half of a 20 ms ramp, so the
    // gain turns back before it reaches the top.
    target = 65536 - target;
    benchmark::DoNotOptimize(samples.data());
  }
  per_frame(state, before);
}

void BM_apply_gain(benchmark::State &state) {
  auto samples = tone(48000, FRAME48);
  audio_frame_t f;
  audio_make(&f, 48000, FRAME48, samples.data());
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // Works in place with the same gain as the plain loop below, 60000 / 65536 or about 0.92.
    audio_apply_gain(&f, &f, 60000);
    benchmark::DoNotOptimize(samples.data());
  }
  per_frame(state, before);
}

void BM_plain_saturating_gain(benchmark::State &state) {
  auto samples = tone(48000, FRAME48);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    int16_t *s = samples.data();
    // A sample of 12000 becomes 720000000 >> 16 = 10986. Even 60000 * -32768 = -1966080000 fits an
    // int, but a gain of 70000 would overflow on the loudest samples. With a gain below 65536 the
    // clamp never changes a value; it stands for the cost of saturating.
    for (size_t i = 0; i < FRAME48; i++) s[i] = static_cast<int16_t>(std::clamp((60000 * s[i]) >> 16, -32768, 32767));
    benchmark::DoNotOptimize(samples.data());
  }
  per_frame(state, before);
}

void BM_mix(benchmark::State &state) {
  auto a = tone(48000, FRAME48), b = tone(48000, FRAME48);
  audio_frame_t fa, fb;
  audio_make(&fa, 48000, FRAME48, a.data());
  audio_make(&fb, 48000, FRAME48, b.data());
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    audio_mix(&fa, &fb);
    benchmark::DoNotOptimize(a.data());
  }
  per_frame(state, before);
}

void BM_plain_saturating_mix(benchmark::State &state) {
  auto a = tone(48000, FRAME48), b = tone(48000, FRAME48);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // The sum goes back into a, which is never reset, so a 12000 peak reaches 24000 and then
    // clamps at 32767 on the second frame. The addition is done in int and cannot wrap before the
    // clamp.
    for (size_t i = 0; i < FRAME48; i++) a[i] = static_cast<int16_t>(std::clamp(a[i] + b[i], -32768, 32767));
    benchmark::DoNotOptimize(a.data());
  }
  per_frame(state, before);
}

void BM_dtmf_tone(benchmark::State &state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  std::vector<int16_t> buf(rate / 100);
  // Kept outside the loop and passed by address, so the generator's phase carries over from one
  // frame to the next.
  uint64_t phase = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    audio_frame_t f;
    audio_make(&f, rate, buf.size(), buf.data());
    audio_generate_dtmf_tone(&f, dtmf_event_t{5, 10, 10, 0, 0}, &phase);
    benchmark::DoNotOptimize(buf.data());
  }
  per_frame(state, before);
}

// spandsp generates at 8 kHz only.
void BM_spandsp_dtmf_tx(benchmark::State &state) {
  dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
  // Digits last 1000 ms with no gap, so each fills 100 frames and a refill of ten lasts 1000.
  dtmf_tx_set_timing(tx, 1000, 0);
  int16_t buf[80];
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // A short count means the digit queue ran dry, as it is on the first pass. The refill is kept
    // off the clock, but any allocation it makes is still counted. The -1 tells spandsp to measure
    // the string itself.
    if (dtmf_tx(tx, buf, 80) < 80) {
      state.PauseTiming();
      dtmf_tx_put(tx, "5555555555", -1);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(buf[0]);
  }
  per_frame(state, before);
  dtmf_tx_free(tx);
}

BENCHMARK(BM_ramp_gain);
BENCHMARK(BM_apply_gain);
BENCHMARK(BM_plain_saturating_gain);
BENCHMARK(BM_mix);
BENCHMARK(BM_plain_saturating_mix);
BENCHMARK(BM_dtmf_tone)->Arg(8000)->Arg(48000);
BENCHMARK(BM_spandsp_dtmf_tx);

}  // namespace

BENCHMARK_MAIN();
