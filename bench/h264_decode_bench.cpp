// Unthreaded decoding of 1280x720 streams beside libavcodec with
// thread_count 1, and the transform kernels beside their portable forms.
// The streams are made once by ffmpeg's libx264 (baseline). Compare the
// two decode rows of a stream: frames per second is items per second.

#include <benchmark/benchmark.h>
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/h264_reconstruct.h"
#include "codecs/video/h264/h264_transform.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/test_process.h"

namespace {

constexpr int kFrames = 60;

struct bench_stream {
  const char *name;
  const char *source;
  const char *params;
};

// Intra pictures without deblocking: what reconstruction covers today.
const bench_stream kStreams[] = {
    {"testsrc2_noise_intra", "testsrc2=size=1280x720:rate=30,noise=alls=12:allf=t",
     "keyint=1:no-deblock=1:bitrate=1500"},
    {"mandelbrot_intra", "mandelbrot=size=1280x720:rate=30", "keyint=1:no-deblock=1:bitrate=1500"},
};

const std::vector<uint8_t> &stream_bytes(int index) {
  static std::vector<uint8_t> cache[2];
  std::vector<uint8_t> &bytes = cache[index];
  if (!bytes.empty()) return bytes;
  char dir[] = "/tmp/qz_h264bench_XXXXXX";
  if (!mkdtemp(dir)) return bytes;
  const std::string path = std::string(dir) + "/s.264";
  const bench_stream &s = kStreams[index];
  test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", s.source, "-frames:v",
            std::to_string(kFrames), "-pix_fmt", "yuv420p", "-threads", "1", "-c:v", "libx264",
            "-profile:v", "baseline", "-x264-params", s.params, "-y", path});
  bytes = h264_read_file(path);
  unlink(path.c_str());
  rmdir(dir);
  return bytes;
}

void count_frame(image_t *, int64_t, void *user) { ++*static_cast<int *>(user); }

void BM_DecodeOwn(benchmark::State &state) {
  auto units = h264_split_annexb(stream_bytes(static_cast<int>(state.range(0))));
  auto ctx = std::make_unique<h264_decode_context_t>();
  int frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    h264_decode_context_init(ctx.get(), false);
    ctx->image_callback = count_frame;
    ctx->user_data = &frames;
    state.ResumeTiming();
    for (auto &unit : units) {
      h264_bits_t r;
      h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
      int new_picture = 0;
      h264_read_nal_unit(&r, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture, 0, 0);
    }
    state.PauseTiming();
    h264_decode_context_deinit(ctx.get());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  state.SetLabel(kStreams[state.range(0)].name);
}

void BM_DecodeLibavcodec(benchmark::State &state) {
  const std::vector<uint8_t> &bytes = stream_bytes(static_cast<int>(state.range(0)));
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext *probe = avcodec_alloc_context3(codec);
  avcodec_open2(probe, codec, nullptr);
  // Access units, cut once by the parser.
  std::vector<std::vector<uint8_t>> packets;
  const uint8_t *data = bytes.data();
  int left = static_cast<int>(bytes.size());
  while (true) {
    uint8_t *out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser, probe, &out, &out_size, data, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (out_size > 0) packets.emplace_back(out, out + out_size);
    if (left == 0) break;
    data += used;
    left -= used;
  }
  av_parser_close(parser);
  avcodec_free_context(&probe);
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    state.ResumeTiming();
    for (size_t i = 0; i <= packets.size(); i++) {
      if (i < packets.size()) {
        packet->data = packets[i].data();
        packet->size = static_cast<int>(packets[i].size());
        avcodec_send_packet(c, packet);
      } else {
        avcodec_send_packet(c, nullptr);
      }
      while (avcodec_receive_frame(c, frame) == 0) frames++;
    }
    state.PauseTiming();
    avcodec_free_context(&c);
    state.ResumeTiming();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.SetItemsProcessed(frames);
  state.SetLabel(kStreams[state.range(0)].name);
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

}  // namespace

BENCHMARK(BM_DecodeOwn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibavcodec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IdctAdd, false);
BENCHMARK_TEMPLATE(BM_IdctAdd, true);
BENCHMARK_TEMPLATE(BM_Dequant, false);
BENCHMARK_TEMPLATE(BM_Dequant, true);
BENCHMARK_TEMPLATE(BM_LumaDc, false);
BENCHMARK_TEMPLATE(BM_LumaDc, true);
BENCHMARK_MAIN();
