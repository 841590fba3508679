// Picture conversion and scaling on one thread beside libyuv and libswscale
// doing the same job, at 720p and 1080p; and the 4-worker block-task forms.
// Heap allocations in the timed loop are counted per frame: ours must make
// none.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <memory>
#include <vector>

#include "base/image/image_convert.h"
#include "base/image/image_scale.h"
#include "bench/allocation_counter.h"
#include "tests/support/test_picture.h"

namespace {

enum implementation { OURS, LIBYUV, SWSCALE };

int width_of(int height) { return height * 16 / 9; }

// The timed loop, with frames per second and allocations per frame.
template <typename F>
void run(benchmark::State &state, F frame) {
  const uint64_t before = allocations.load();
  for (auto _ : state) frame();
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

uint8_t *p(test_picture &t, int plane) { return t.image.plane[plane]; }
int s(test_picture &t, int plane) { return t.image.pitch[plane]; }

// One swscale conversion or scaling, its context made before timing.
struct sws {
  SwsContext *ctx;
  sws(int sw, int sh, AVPixelFormat from, int dw, int dh, AVPixelFormat to, int flags)
      : ctx(sws_getContext(sw, sh, from, dw, dh, to, flags, nullptr, nullptr, nullptr)) {}
  ~sws() { sws_freeContext(ctx); }
  void operator()(test_picture &src, test_picture &dst) {
    const uint8_t *in[4] = {src.image.plane[0], src.image.plane[1], src.image.plane[2], nullptr};
    const int in_pitch[4] = {src.image.pitch[0], src.image.pitch[1], src.image.pitch[2], 0};
    uint8_t *out[4] = {dst.image.plane[0], dst.image.plane[1], dst.image.plane[2], nullptr};
    const int out_pitch[4] = {dst.image.pitch[0], dst.image.pitch[1], dst.image.pitch[2], 0};
    sws_scale(ctx, in, in_pitch, 0, src.image.height, out, out_pitch);
  }
};

// Packed RGB-family source to I420. Peers: libyuv's full-range converters,
// swscale to yuvj420p.
void to_i420(benchmark::State &state, uint32_t format) {
  const int h = static_cast<int>(state.range(0)), w = width_of(h);
  const auto who = static_cast<implementation>(state.range(1));
  test_picture src(format, w, h), dst(IMAGE_FORMAT_I420, w, h);
  src.randomise(1);
  const AVPixelFormat av = format == IMAGE_FORMAT_RGB    ? AV_PIX_FMT_RGB24
                           : format == IMAGE_FORMAT_RGBA ? AV_PIX_FMT_RGBA
                           : format == IMAGE_FORMAT_BGRA ? AV_PIX_FMT_BGRA
                                                         : AV_PIX_FMT_YUYV422;
  sws peer(w, h, av, w, h, format == IMAGE_FORMAT_YUYV ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P, SWS_BILINEAR);
  run(state, [&] {
    if (who == SWSCALE) return peer(src, dst);
    if (who == OURS) {
      switch (format) {
        case IMAGE_FORMAT_YUYV:
          image_yuyv_to_i420(&dst.image, &src.image);
          break;
        case IMAGE_FORMAT_BGRA:
          image_bgr_to_i420(&dst.image, &src.image);
          break;
        default:
          image_rgb_to_i420(&dst.image, &src.image);
      }
      return;
    }
    auto f = format == IMAGE_FORMAT_RGB    ? libyuv::RAWToJ420
             : format == IMAGE_FORMAT_RGBA ? libyuv::ABGRToJ420
             : format == IMAGE_FORMAT_BGRA ? libyuv::ARGBToJ420
                                           : libyuv::YUY2ToI420;
    f(p(src, 0), s(src, 0), p(dst, 0), s(dst, 0), p(dst, 1), s(dst, 1), p(dst, 2), s(dst, 2), w, h);
  });
}

void BM_rgb_to_i420(benchmark::State &state) { to_i420(state, IMAGE_FORMAT_RGB); }
void BM_rgba_to_i420(benchmark::State &state) { to_i420(state, IMAGE_FORMAT_RGBA); }
void BM_bgra_to_i420(benchmark::State &state) { to_i420(state, IMAGE_FORMAT_BGRA); }
void BM_yuyv_to_i420(benchmark::State &state) { to_i420(state, IMAGE_FORMAT_YUYV); }

void BM_i420_to_rgb(benchmark::State &state) {
  const int h = static_cast<int>(state.range(0)), w = width_of(h);
  const auto who = static_cast<implementation>(state.range(1));
  test_picture src(IMAGE_FORMAT_I420, w, h), dst(IMAGE_FORMAT_RGB, w, h);
  src.randomise(2);
  sws peer(w, h, AV_PIX_FMT_YUVJ420P, w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR);
  run(state, [&] {
    if (who == OURS) {
      image_i420_to_rgb(&dst.image, &src.image);
    } else if (who == LIBYUV) {
      libyuv::J420ToRAW(p(src, 0), s(src, 0), p(src, 1), s(src, 1), p(src, 2), s(src, 2), p(dst, 0), s(dst, 0), w, h);
    } else {
      peer(src, dst);
    }
  });
}

// I420 scaling from one height to another: ours picks its method; libyuv
// with the box filter for reductions of 2 and more, bilinear otherwise;
// swscale with area or bilinear likewise.
void BM_scale(benchmark::State &state) {
  const int sh = static_cast<int>(state.range(0)), dh = static_cast<int>(state.range(1));
  const int sw = width_of(sh), dw = width_of(dh);
  const auto who = static_cast<implementation>(state.range(2));
  const bool box = sh >= 2 * dh;
  test_picture src(IMAGE_FORMAT_I420, sw, sh), dst(IMAGE_FORMAT_I420, dw, dh);
  src.randomise(3);
  sws peer(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P, box ? SWS_AREA : SWS_BILINEAR);
  run(state, [&] {
    if (who == OURS) {
      image_scale(&dst.image, &src.image);
    } else if (who == LIBYUV) {
      libyuv::I420Scale(p(src, 0), s(src, 0), p(src, 1), s(src, 1), p(src, 2), s(src, 2), sw, sh, p(dst, 0), s(dst, 0),
                        p(dst, 1), s(dst, 1), p(dst, 2), s(dst, 2), dw, dh,
                        box ? libyuv::kFilterBox : libyuv::kFilterBilinear);
    } else {
      peer(src, dst);
    }
  });
}

// The block-task forms on a pool of four workers (the caller helps too).
struct worker_pool {
  std::unique_ptr<block_task_pool> pool = std::make_unique<block_task_pool>();
  alignas(8) unsigned char memory[16384];
  block_task_thread workers[4];
  worker_pool() {
    block_task_init(pool.get(), memory, sizeof memory);
    for (auto &w : workers) block_task_thread_create(pool.get(), &w, -1);
  }
  ~worker_pool() {
    for (auto &w : workers) block_task_thread_join(pool.get(), &w);
  }
};

void BM_scale_block4(benchmark::State &state) {
  const int sh = static_cast<int>(state.range(0)), dh = static_cast<int>(state.range(1));
  test_picture src(IMAGE_FORMAT_I420, width_of(sh), sh), dst(IMAGE_FORMAT_I420, width_of(dh), dh);
  src.randomise(4);
  worker_pool workers;
  run(state, [&] { image_scale_block(workers.pool.get(), &dst.image, &src.image, nullptr, 2, 0); });
}

void BM_convert_block4(benchmark::State &state) {
  const int h = static_cast<int>(state.range(0));
  test_picture src(IMAGE_FORMAT_RGB_PLANAR, width_of(h), h), dst(IMAGE_FORMAT_I420, width_of(h), h);
  src.randomise(5);
  worker_pool workers;
  run(state, [&] { image_convert_block(workers.pool.get(), &dst.image, &src.image, nullptr, 2, 0); });
}

void sizes_and_peers(benchmark::internal::Benchmark *b) {
  b->ArgNames({"height", "impl"});
  for (int h : {720, 1080})
    for (int who : {OURS, LIBYUV, SWSCALE}) b->Args({h, who});
}

void scalings(benchmark::internal::Benchmark *b) {
  b->ArgNames({"from", "to", "impl"});
  const int pairs[][2] = {{1080, 720}, {720, 360}, {1080, 540}, {1080, 360}, {720, 180}};
  for (const auto &pr : pairs)
    for (int who : {OURS, LIBYUV, SWSCALE}) b->Args({pr[0], pr[1], who});
}

BENCHMARK(BM_rgb_to_i420)->Apply(sizes_and_peers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rgba_to_i420)->Apply(sizes_and_peers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bgra_to_i420)->Apply(sizes_and_peers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_yuyv_to_i420)->Apply(sizes_and_peers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_i420_to_rgb)->Apply(sizes_and_peers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scale)->Apply(scalings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scale_block4)->Args({1080, 720})->Args({1080, 360})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convert_block4)->Args({720})->Args({1080})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
