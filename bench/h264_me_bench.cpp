// The encoder's motion-search kernels beside their portable forms and
// beside libavutil's SAD: one 16x16 SAD, four at once, and the search of one
// macroblock (diamond and full window, with quarter-sample refinement).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixelutils.h>
}

#include <cmath>
#include <random>
#include <vector>

#include "codecs/video/h264/encoder/h264_enc_me.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"

namespace {

constexpr int kPitch = 256;

struct planes {
  std::vector<uint8_t> cur = std::vector<uint8_t>(kPitch * 256), ref = std::vector<uint8_t>(kPitch * 256);
  planes() {
    for (int y = 0; y < 256; y++)
      for (int x = 0; x < kPitch; x++) {
        auto f = [](int u, int v) {
          return static_cast<uint8_t>(128 + 60 * std::sin(u * 0.21) * std::cos(v * 0.17) + 40 * std::sin((u + v) * 0.05));
        };
        ref[static_cast<size_t>(y * kPitch + x)] = f(x, y);
        cur[static_cast<size_t>(y * kPitch + x)] = f(x + 5, y + 3);
      }
  }
  const uint8_t *c(int x, int y) const { return cur.data() + y * kPitch + x; }
  const uint8_t *r(int x, int y) const { return ref.data() + y * kPitch + x; }
};

const planes &data() {
  static const planes p;
  return p;
}

void sad16(benchmark::State &state) {
  const planes &p = data();
  const h264_sad_fn f = state.range(0) ? h264_sad_16x16_sse2 : h264_sad_16x16_portable;
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(p.c(96, 96), kPitch, p.r(96 + (k & 7), 97), kPitch));
    k++;
  }
  state.SetLabel(state.range(0) ? "sse2" : "portable");
}

void sad16_libavutil(benchmark::State &state) {
  const planes &p = data();
  const av_pixelutils_sad_fn f = av_pixelutils_get_sad_fn(4, 4, 0, nullptr);
  if (!f) return state.SkipWithError("no libavutil SAD");
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(p.c(96, 96), kPitch, p.r(96 + (k & 7), 97), kPitch));
    k++;
  }
}

void sad16_x4(benchmark::State &state) {
  const planes &p = data();
  const h264_sad_x4_fn f = state.range(0) ? h264_sad_16x16_x4_sse2 : h264_sad_16x16_x4_portable;
  const uint8_t *refs[4] = {p.r(95, 96), p.r(97, 96), p.r(96, 95), p.r(96, 97)};
  uint32_t sad[4];
  for (auto _ : state) {
    f(p.c(96, 96), kPitch, refs, kPitch, sad);
    benchmark::DoNotOptimize(sad);
  }
  state.SetLabel(state.range(0) ? "sse2" : "portable");
}

void search(benchmark::State &state) {
  const planes &p = data();
  const bool diamond = state.range(0) == 4;
  for (auto _ : state) {
    h264_me_state_t s = h264_me_state_initial(4, 0);
    s.lambda = 8;
    if (diamond)
      h264_me_diamond_search(96, 96, 240, 240, p.c(96, 96), kPitch, p.r(96, 96), kPitch, 16, &s);
    else
      h264_me_full_search(96, 96, 240, 240, p.c(96, 96), kPitch, p.r(96, 96), kPitch, 16, &s);
    h264_me_qpel_refine(p.c(96, 96), kPitch, p.r(96, 96), kPitch, true, &s);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(diamond ? "diamond 16 + quarter" : "full 16 + quarter");
}

}  // namespace

BENCHMARK(sad16)->Arg(0)->Arg(1);
BENCHMARK(sad16_libavutil);
BENCHMARK(sad16_x4)->Arg(0)->Arg(1);
BENCHMARK(search)->Arg(4)->Arg(1);
BENCHMARK_MAIN();
