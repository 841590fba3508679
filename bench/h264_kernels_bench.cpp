// The H.264 motion-compensation and deblocking kernels, each processor
// variant beside the portable routine: a 16x16 luma interpolation per
// quarter-sample position, an 8x8 chroma interpolation, a 16x16 copy, and
// the deblocking of one inter macroblock and one intra macroblock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "tests/support/h264/h264_test_picture.h"

namespace {

struct plane {
  std::vector<uint8_t> memory = std::vector<uint8_t>(96 * 96);
  plane() {
    std::mt19937 rng(1);
    for (auto &b : memory) b = static_cast<uint8_t>(rng());
  }
  const uint8_t *at(int x, int y) const { return memory.data() + (y + 32) * 96 + x + 32; }
};

void luma(benchmark::State &state) {
  const h264_filter_kernels *k = h264_filter_kernels_variant(static_cast<int>(state.range(0)));
  if (!k) return state.SkipWithError("variant not available");
  const int pos = static_cast<int>(state.range(1));
  static const plane ref;
  alignas(16) uint8_t dst[256];
  for (auto _ : state) {
    k->luma_interpolate(3, 5, pos / 4, pos % 4, 16, 16, ref.at(0, 0), 96, dst, 16);
    benchmark::DoNotOptimize(dst);
  }
  state.SetLabel(h264_filter_kernels_variant_name(static_cast<int>(state.range(0))));
}

void chroma(benchmark::State &state) {
  const h264_filter_kernels *k = h264_filter_kernels_variant(static_cast<int>(state.range(0)));
  if (!k) return state.SkipWithError("variant not available");
  static const plane ref;
  alignas(16) uint8_t dst[64];
  for (auto _ : state) {
    k->chroma_interpolate(dst, 8, ref.at(3, 5), 96, 15, 25, 9, 15, 8, 8);
    benchmark::DoNotOptimize(dst);
  }
  state.SetLabel(h264_filter_kernels_variant_name(static_cast<int>(state.range(0))));
}

void copy(benchmark::State &state) {
  const h264_filter_kernels *k = h264_filter_kernels_variant(static_cast<int>(state.range(0)));
  if (!k) return state.SkipWithError("variant not available");
  static const plane ref;
  alignas(16) uint8_t dst[256];
  for (auto _ : state) {
    k->copy_rectangle(ref.at(3, 5), 96, dst, 16, 16, 16);
    benchmark::DoNotOptimize(dst);
  }
  state.SetLabel(h264_filter_kernels_variant_name(static_cast<int>(state.range(0))));
}

// A 3x3-macroblock picture, all inter with coefficients and varied motion
// (bS 1 and 2) or all intra (bS 4 and 3). Each run restores the samples
// first (a 5 KB copy, timed too) so that every run filters the same
// picture; the rate is per macroblock.
void deblock(benchmark::State &state) {
  const int variant = static_cast<int>(state.range(0));
  if (!h264_filter_kernels_force(variant)) return state.SkipWithError("variant not available");
  std::mt19937 rng(2);
  h264_test_image image(48, 48);
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < image.plane_height(p); y++)
      for (int x = 0; x < image.plane_width(p); x++)
        image.at(p, x, y) = static_cast<uint8_t>(120 + (x / 4 + y / 4) % 3 * 6 + rng() % 4);
  const std::vector<uint8_t> original = image.memory;
  auto pic = h264_test_picture_ctx(3, 3, &image.image);
  for (int a = 0; a < 9; a++) {
    h264_macroblock_t *m = &pic->macroblocks[a];
    h264_test_set_inter(m, 0, 0, 0);
    m->qp_y = 30;
    m->qp_cb = m->qp_cr = 29;
    for (int b = 0; b < 16; b++) {
      m->mv_x[b] = static_cast<int16_t>((b % 3) * 4);
      m->total_coeff[b] = b % 5 == 0;
    }
  }
  if (state.range(1))
    for (int a = 0; a < 9; a++) pic->macroblocks[a].mb_type = H264_MB_I_NxN;
  for (auto _ : state) {
    memcpy(image.memory.data(), original.data(), original.size());
    h264_deblocking_filter(pic.get(), 0);
  }
  state.SetItemsProcessed(state.iterations() * 9);
  state.SetLabel(std::string(h264_filter_kernels_variant_name(variant)) + (state.range(1) ? " intra" : " inter"));
}

void variants(benchmark::internal::Benchmark *b) {
  for (int v = 0; v < H264_FILTER_KERNELS_COUNT; v++) b->Arg(v);
}

void positions(benchmark::internal::Benchmark *b) {
  for (int pos = 1; pos < 16; pos++)
    for (int v = 0; v < H264_FILTER_KERNELS_COUNT; v++) b->Args({v, pos});
}

void kinds(benchmark::internal::Benchmark *b) {
  for (int intra = 0; intra < 2; intra++)
    for (int v = 0; v < H264_FILTER_KERNELS_COUNT; v++) b->Args({v, intra});
}

BENCHMARK(luma)->Apply(positions);
BENCHMARK(chroma)->Apply(variants);
BENCHMARK(copy)->Apply(variants);
BENCHMARK(deblock)->Apply(kinds);

}  // namespace

BENCHMARK_MAIN();
