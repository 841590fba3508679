// Decoding 300 frames of 1280x720 x264 baseline streams (1.5 Mbit/s; a
// noisy test pattern and a Mandelbrot zoom, each with and without the
// deblocking filter) on one thread, beside libavcodec's decoder with
// thread_count 1 on the same streams. Compare the frame rates of the two
// rows of a stream. The streams are made by ffmpeg on the first run and
// kept beside the program. Then the transform kernels beside their
// portable forms.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/h264_decoder.h"
#include "codecs/video/h264/h264_transform.h"
#include "tests/support/h264/h264_annexb.h"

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

std::string program_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

std::vector<uint8_t> stream_bytes(const stream_kind &k) {
  std::string file = program_dir() + "/h264_bench_" + k.name + ".264";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::string frames = std::to_string(kFrames);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", k.source,
                                     "-vf", k.filter, "-frames:v", frames, "-pix_fmt", "yuv420p",
                                     "-c:v", "libx264", "-profile:v", "baseline", "-preset", "veryfast",
                                     "-b:v", "1500k", "-x264-params", k.x264, "-y", file};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0)
      return {};
    in.open(file, std::ios::binary);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void BM_Ours(benchmark::State &state, const stream_kind *k) {
  std::vector<std::vector<uint8_t>> units = h264_split_annexb(stream_bytes(*k));
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  size_t largest = 0;
  for (auto &u : units) largest = std::max(largest, u.size());
  // Emulation prevention is removed in place, so each unit is read from a copy.
  std::vector<uint8_t> scratch(largest);
  auto ctx = std::make_unique<h264_decode_context_t>();
  uint64_t pictures = 0, errors = 0;
  for (auto _ : state) {
    h264_decode_context_init(ctx.get(), false);
    for (auto &u : units) {
      memcpy(scratch.data(), u.data(), u.size());
      h264_bits_t r;
      h264_bits_init(&r, scratch.data(), static_cast<uint32_t>(u.size()));
      int new_picture = 0;
      h264_read_nal_unit(&r, static_cast<uint32_t>(u.size()), ctx.get(), &new_picture, 0, 0);
    }
    pictures += ctx->pictures_finished;
    errors += ctx->decode_errors;
    h264_decode_context_deinit(ctx.get());
  }
  if (errors) state.SkipWithError("the stream did not decode cleanly");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void BM_Libavcodec(benchmark::State &state, const stream_kind *k) {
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
    c->thread_count = 1;
    c->thread_type = 0;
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
    benchmark::RegisterBenchmark((std::string("Ours/") + k.name).c_str(), BM_Ours, &k)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Libavcodec/") + k.name).c_str(), BM_Libavcodec, &k)
        ->Unit(benchmark::kMillisecond);
  }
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
