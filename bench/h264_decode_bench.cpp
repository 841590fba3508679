// Decoding 300 frames of 1280x720 x264 baseline streams (1.5 Mbit/s; a
// noisy test pattern and a Mandelbrot zoom, each with and without the
// deblocking filter) through the registered "h264" decoder: unthreaded
// beside libavcodec's decoder with thread_count 1 on the same streams
// (compare the frame rates of the two rows of a stream), then with 2 and 4
// workers of each threading method, beside libavcodec with 4 frame threads
// (the peer's own scaling on this machine). "allocs" counts heap allocations
// while decoding (none are expected after init). The streams are made by
// ffmpeg on the first run and kept beside the program. Then the transform
// kernels beside their portable forms.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/program_dir.h"
#include "codecs/video/h264/common/h264_transform.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_codec_driver.h"
#include "tests/support/test_process.h"

namespace {

constexpr int kFrames = 300;

struct stream_kind {
  const char *name, *source, *filter, *x264;
};
const stream_kind kStreams[] = {
    {"noise_deblock", "testsrc2=size=1280x720:rate=30", "noise=alls=12:allf=t", "ref=3"},
    {"noise_no_deblock", "testsrc2=size=1280x720:rate=30", "noise=alls=12:allf=t", "ref=3:no-deblock=1"},
    {"mandelbrot_deblock", "mandelbrot=size=1280x720:rate=30", "null", "ref=3"},
    {"mandelbrot_no_deblock", "mandelbrot=size=1280x720:rate=30", "null", "ref=3:no-deblock=1"},
};

std::vector<uint8_t> stream_bytes(const stream_kind &k) {
  std::string file = bench_program_dir() + "/h264_bench_" + k.name + ".264";
  const bool made = bench_input_made(file, [&](const std::string &out) {
    return test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", k.source, "-vf", k.filter,
                     "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
                     "baseline", "-preset", "veryfast", "-b:v", "1500k", "-x264-params", k.x264, "-y", out});
  });
  if (!made) return {};
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One decoder, initialised once for 1280x720; each pass feeds the whole
// stream through next() and waits until every picture was shown.
struct decoder_run {
  h264_test_lumps ring{1 << 24, 256, 1 << 22};
  std::unique_ptr<h264_test_block_tasks> tasks;
  video_codec_t codec{};
  // The feeder sleeps until the last picture is shown: polling would take
  // the processors from the workers still finishing pictures.
  std::mutex lock;
  std::condition_variable shown_changed;
  uint64_t shown = 0;
  uint64_t wanted = 0;  // the count that wakes the feeder
  bool ok = false;

  explicit decoder_run(const h264_codec_threading &threading) {
    video_decoder_create(&codec, VIDEO_CODEC_H264);
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {1280u << 16 | 720u, 30, 0};
    video_decoder_configure(&codec, &size);
    h264_codec_set_threading(&codec, threading, &tasks);
    ok = video_decoder_init(&codec) == ERROR_SUCCESS;
    if (!ok) return;
    video_decoder_attach_stream(
        &codec, &ring.stream,
        [](image_t *, int64_t, void *user) {
          auto *run = static_cast<decoder_run *>(user);
          std::lock_guard<std::mutex> hold(run->lock);
          if (++run->shown == run->wanted) run->shown_changed.notify_one();
        },
        nullptr, this);
  }
  ~decoder_run() { video_decoder_destroy(&codec); }

  // The pictures shown; the time it took in `seconds`.
  uint64_t pass(const std::vector<std::vector<uint8_t>> &units, double *seconds) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t before;
    {
      std::lock_guard<std::mutex> hold(lock);
      before = shown;
      wanted = before + kFrames;
    }
    for (auto &u : units) {
      stream_wait_for_lump_space(&ring.stream);
      video_decoder_next(&codec, h264_lump_put(&ring.stream, u));
    }
    // Workers may still hold the last pictures.
    std::unique_lock<std::mutex> hold(lock);
    shown_changed.wait_until(hold, start + std::chrono::seconds(10), [&] { return shown >= wanted; });
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return shown - before;
  }
};

// Threaded rows also time an unthreaded decoder just before each pass, on
// the same stream ("x_unthreaded"): on a shared machine the processors
// either gets change from minute to minute.
void BM_Ours(benchmark::State &state, const stream_kind *k, h264_codec_threading threading) {
  std::vector<std::vector<uint8_t>> units = h264_split_annexb(stream_bytes(*k));
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  decoder_run run(threading);
  std::unique_ptr<decoder_run> plain;
  if (threading.method != 0) plain = std::make_unique<decoder_run>(h264_codec_threading{});
  if (!run.ok || (plain && !plain->ok)) {
    state.SkipWithError("the decoder did not initialise");
    return;
  }
  uint64_t pictures = 0, allocs = 0;
  double seconds = 0, plain_seconds = 0;
  // A decoder of a call lives for minutes: one untimed pass first, in which
  // a threaded one finds whether its workers or its parser alone is faster.
  bool stalled = run.pass(units, &seconds) < kFrames || (plain && plain->pass(units, &seconds) < kFrames);
  seconds = 0;
  for (auto _ : state) {
    if (stalled) break;
    double s = 0;
    if (plain) {
      stalled = plain->pass(units, &s) < kFrames;
      plain_seconds += s;
    }
    const uint64_t allocs_before = allocations.load();
    const uint64_t n = run.pass(units, &s);
    allocs += allocations.load() - allocs_before;
    state.SetIterationTime(s);
    seconds += s;
    pictures += n;
    if (stalled || n < kFrames) {
      stalled = true;
      break;
    }
  }
  if (stalled) state.SkipWithError("not every picture was shown");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  if (plain && seconds > 0) state.counters["x_unthreaded"] = plain_seconds / seconds;
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_Libavcodec(benchmark::State &state, const stream_kind *k, int threads) {
  std::vector<uint8_t> bytes = stream_bytes(*k);
  if (bytes.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  // Access units, split once by libavcodec's own parser.
  std::vector<std::vector<uint8_t>> packets;
  {
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    const uint8_t *at = bytes.data();
    int left = static_cast<int>(bytes.size());
    while (left >= 0) {
      uint8_t *out = nullptr;
      int out_size = 0;
      int used = av_parser_parse2(parser, c, &out, &out_size, left ? at : nullptr, left, AV_NOPTS_VALUE,
                                  AV_NOPTS_VALUE, 0);
      if (out_size) packets.emplace_back(out, out + out_size);
      if (left == 0) break;
      at += used;
      left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&c);
  }
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  uint64_t pictures = 0;
  for (auto _ : state) {
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->thread_count = threads;
    c->thread_type = threads > 1 ? FF_THREAD_FRAME : 0;
    avcodec_open2(c, codec, nullptr);
    for (size_t i = 0; i <= packets.size(); i++) {
      if (i < packets.size()) {
        packet->data = packets[i].data();
        packet->size = static_cast<int>(packets[i].size());
        avcodec_send_packet(c, packet);
      } else {
        avcodec_send_packet(c, nullptr);
      }
      while (avcodec_receive_frame(c, frame) == 0) pictures++;
    }
    avcodec_free_context(&c);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

// Kernels: 4x4 inverse transform and add, dequantisation, the DC transforms.
template <bool Vector>
void BM_IdctAdd(benchmark::State &state) {
  std::mt19937 rng(5);
  alignas(16) int16_t coeffs[16];
  for (auto &c : coeffs) c = static_cast<int16_t>(static_cast<int>(rng() % 512) - 256);
  alignas(16) uint8_t pred[16 * 4], dst[16 * 4];
  for (auto &p : pred) p = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    (Vector ? h264_idct_add_sse2 : h264_idct_add_generic)(coeffs, pred, 16, dst, 16);
    benchmark::DoNotOptimize(dst);
  }
}

template <bool Vector>
void BM_Dequant(benchmark::State &state) {
  std::mt19937 rng(6);
  alignas(16) int32_t block[16];
  for (auto &c : block) c = static_cast<int32_t>(rng() % 64) - 32;
  alignas(16) int16_t out[16];
  int qp = 0;
  for (auto _ : state) {
    (Vector ? h264_dequant_16_vector : h264_dequant_16_generic)(block, qp, out);
    qp = qp == 51 ? 0 : qp + 1;
    benchmark::DoNotOptimize(out);
  }
}

template <bool Vector>
void BM_LumaDc(benchmark::State &state) {
  std::mt19937 rng(7);
  alignas(16) int32_t dc[16];
  for (auto &c : dc) c = static_cast<int32_t>(rng() % 64) - 32;
  alignas(16) int16_t out[16];
  for (auto _ : state) {
    (Vector ? h264_scan_hadamard_scale_sse41 : h264_scan_hadamard_scale_generic)(dc, out, 30);
    benchmark::DoNotOptimize(out);
  }
}

[[maybe_unused]] const bool registered = [] {
  for (const stream_kind &k : kStreams) {
    benchmark::RegisterBenchmark((std::string("Ours/") + k.name).c_str(), BM_Ours, &k, h264_codec_threading{})
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("Libavcodec/") + k.name).c_str(), BM_Libavcodec, &k, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // Threaded, on the first stream: each method with 2 and 4 workers, and
  // one linewise worker, whose cost over the unthreaded decoder is what
  // handing macroblocks to another core costs.
  const h264_codec_threading threaded[] = {{1, 2}, {1, 4}, {2, 1}, {2, 2}, {2, 4}, {3, 2}, {3, 4}, {3, 2, true}, {3, 4, true}};
  for (const h264_codec_threading &t : threaded) {
    const std::string name = std::string("Ours/") + kStreams[0].name + "/method:" + std::to_string(t.method) +
                             (t.async ? "async" : "") + "/workers:" + std::to_string(t.workers);
    benchmark::RegisterBenchmark(name.c_str(), BM_Ours, &kStreams[0], t)->Unit(benchmark::kMillisecond)->UseManualTime();
  }
  // The peer's own scaling on this machine: libavcodec's frame threads.
  benchmark::RegisterBenchmark((std::string("Libavcodec/") + kStreams[0].name + "/threads:4").c_str(), BM_Libavcodec,
                               &kStreams[0], 4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_TEMPLATE(BM_IdctAdd, false);
BENCHMARK_TEMPLATE(BM_IdctAdd, true);
BENCHMARK_TEMPLATE(BM_Dequant, false);
BENCHMARK_TEMPLATE(BM_Dequant, true);
BENCHMARK_TEMPLATE(BM_LumaDc, false);
BENCHMARK_TEMPLATE(BM_LumaDc, true);
BENCHMARK_MAIN();
