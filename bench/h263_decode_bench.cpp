// Decoding 300 pictures of ffmpeg's H.263 (one intra picture, CIF and 4CIF)
// through the registered "h263" decoder on the calling thread, beside
// libavcodec's "h263" decoder with thread_count 1 on the same pictures
// (compare the fps of the two rows of a size). "allocs" counts heap
// allocations while decoding (none are expected after init). The streams
// are made by ffmpeg on the first run and kept beside the program. Then the
// kernels: dequantisation with the inverse transform, half-pel prediction,
// and macroblock parsing.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/program_dir.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h263/h263_block.h"
#include "codecs/video/h263/h263_decoder.h"
#include "tests/support/test_process.h"

namespace {

// Measures whole-stream H.263 decoding in two decoders and three decoder kernels in isolation.
// Both whole-stream rows and the parsing kernel get their input from one helper, which cuts a
// generated elementary stream into one byte vector per picture before timing starts. Our decoder
// is fed through a lump ring and reports pictures by callback; libavcodec is fed packets and
// polled for frames. The other two kernels run on fixed-seed random data, so their input repeats
// from run to run.
constexpr int kFrames = 300;

// The name becomes part of the stream's file name, so two sizes must not share one. The benchmarks
// receive pointers to these objects, which therefore need static storage.
struct stream_size {
  const char *name;
  int width, height;
};
const stream_size kCif{"cif", 352, 288}, k4cif{"4cif", 704, 576};

// Returns one vector per picture, start code included, or nothing when the stream could not be
// made. The intra period of 300 matches kFrames; a larger kFrames would put a second intra picture
// into the stream.
std::vector<std::vector<uint8_t>> pictures(const stream_size &s) {
  std::string file = bench_program_dir() + "/h263_bench_" + s.name + ".h263";
  const bool made = bench_input_made(file, [&](const std::string &out) {
    return test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) + ":rate=30000/1001",
                     "-frames:v", std::to_string(kFrames), "-threads", "1", "-c:v", "h263", "-g", "300", "-f", "h263",
                     "-y", out});
  });
  if (!made) return {};
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), {});
  std::vector<size_t> starts;
  // A picture start code is 22 bits: sixteen zeros, a one and five zeros. The mask drops the two
  // low bits of the third byte, which already belong to the next field: 0x80 to 0x83 match, while
  // 0x84 is a group-of-blocks start with number 1 and stays inside its picture. Adding 2 to i,
  // rather than subtracting it from the size, avoids unsigned wrap on a tiny file.
  for (size_t i = 0; i + 2 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && (d[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  std::vector<std::vector<uint8_t>> out;
  // A picture ends where the next one starts, and the last runs to the end of the file.
  for (size_t k = 0; k < starts.size(); k++)
    out.emplace_back(d.begin() + static_cast<long>(starts[k]),
                     d.begin() + static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : d.size()));
  return out;
}

void BM_Ours(benchmark::State &state, const stream_size *s) {
  std::vector<std::vector<uint8_t>> units = pictures(*s);
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  std::vector<uint8_t> ring(1 << 23);
  std::vector<lump_t> lumps(256);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(), lumps.size());
  video_codec_t codec{};
  video_decoder_create(&codec, VIDEO_CODEC_H263);
  codec_config_t size{};
  size.count = 1;
  size.params[0].id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
  // Width sits in the upper 16 bits and height in the lower: 352x288 gives 0x01600120.
  size.params[0].value.u32 = static_cast<uint32_t>(s->width) << 16 | static_cast<uint32_t>(s->height);
  video_decoder_configure(&codec, &size);
  video_decoder_init(&codec);
  uint64_t shown = 0;
  // The lambda captures nothing so that it converts to a plain function pointer; the counter
  // travels through the user argument and must outlive the decoder.
  video_decoder_attach_stream(
      &codec, &stream, [](image_t *, int64_t, void *user) { ++*static_cast<uint64_t *>(user); }, nullptr, &shown);
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Sampling inside the loop leaves the setup above out of the count. The sum covers all passes,
    // not one.
    const uint64_t before = allocations.load();
    for (auto &u : units) {
      // Space must be free before a lump is claimed, and the lump must be filled before its index
      // goes to the decoder.
      stream_wait_for_lump_space(&stream);
      uint64_t index = lump_next(&stream);
      lump_t *l = stream_lump(&stream, index);
      memcpy(l->data, u.data(), u.size());
      // The length is in bits, so a 1000-byte picture ends at 8000.
      l->end_bit = static_cast<uint32_t>(u.size() * 8);
      l->flags = 3;
      video_decoder_next(&codec, index);
    }
    allocs += allocations.load() - before;
  }
  // The decoder is attached to the stream, so it goes first.
  video_decoder_destroy(&codec);
  stream_destroy(&stream);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(shown), benchmark::Counter::kIsRate);
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_Libavcodec(benchmark::State &state, const stream_size *s) {
  std::vector<std::vector<uint8_t>> units = pictures(*s);
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H263);
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  // Padding the decoder may read behind each picture.
  for (auto &u : units) u.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  uint64_t shown = 0;
  for (auto _ : state) {
    // A fresh context per pass is needed because a drained decoder takes no more packets until it
    // is flushed.
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    // The loop runs one turn past the last picture; that turn sends the null packet, which drains
    // frames still held back.
    for (size_t i = 0; i <= units.size(); i++) {
      if (i < units.size()) {
        packet->data = units[i].data();
        // The padding was appended to the vector, so it is taken off again to give the picture's
        // true size.
        packet->size = static_cast<int>(units[i].size() - AV_INPUT_BUFFER_PADDING_SIZE);
        avcodec_send_packet(c, packet);
      } else {
        avcodec_send_packet(c, nullptr);
      }
      while (avcodec_receive_frame(c, frame) == 0) shown++;
    }
    avcodec_free_context(&c);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(shown), benchmark::Counter::kIsRate);
}

void BM_DequantIdct(benchmark::State &state) {
  std::mt19937 rng(3);
  int16_t levels[64] = {}, out[64];
  const int count = static_cast<int>(state.range(0));
  // Levels fall in -3 to 3, zero included; entries from count on stay zero. The count must not
  // exceed 64, the size of the array.
  for (int i = 0; i < count; i++) levels[i] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
  for (auto _ : state) {
    h263_dequant_idct(out, 0, 0, levels, count, 8);
    benchmark::DoNotOptimize(out);
  }
}

void BM_HalfPelPredict(benchmark::State &state) {
  // I420 takes 352 x 288 luma samples plus two quarter-size chroma planes, 152064 bytes. The image
  // is laid over this buffer, so the vector must outlive it.
  std::vector<uint8_t> memory(352 * 288 * 3 / 2);
  std::mt19937 rng(4);
  for (auto &m : memory) m = static_cast<uint8_t>(rng());
  image_t picture{};
  int pitches[3] = {352, 176, 176};
  image_make_helper(&picture, IMAGE_FORMAT_I420, 352, 288, memory.data(), static_cast<int>(memory.size()), 3,
                    pitches);
  int16_t out[64];
  const int mvx = static_cast<int>(state.range(0)), mvy = static_cast<int>(state.range(1));
  for (auto _ : state) {
    h263_block_predict(&picture, 0, out, 64, 64, mvx, mvy, 0);
    benchmark::DoNotOptimize(out);
  }
}

// Parsing the intra picture of the CIF stream: TCOEF reading dominates.
void BM_ParseIntraPicture(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> units = pictures(kCif);
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  auto ctx = std::make_unique<h263_decode_context_t>();
  // One entry per 16x16 macroblock: 22 across by 18 down is 396. The context only points at this
  // array.
  std::vector<h263_mb_t> mbs(396);
  ctx->max_width = 352;
  ctx->max_height = 288;
  ctx->mbs = mbs.data();
  for (auto _ : state) {
    h263_decode_frame_t &f = ctx->frame;
    // Resetting the frame and rewinding the bit reader make every pass parse the same picture from
    // its start.
    h263_decode_frame_reset(ctx.get(), &f, 0);
    h263_bits_t b;
    h263_bits_init(&b, units[0].data(), 0, static_cast<uint32_t>(units[0].size() * 8));
    // Fewer than 8 bits left can only be the tail of the last byte, so parsing ends there, or at
    // the first layer that fails.
    while (h263_bits_left(&b) >= 8)
      if (h263_decode_gob_layer(ctx.get(), &b, &f) != ERROR_SUCCESS) break;
    benchmark::DoNotOptimize(mbs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(units[0].size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Ours, cif, &kCif)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, cif, &kCif)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, 4cif, &k4cif)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 4cif, &k4cif)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequantIdct)->Arg(1)->Arg(10)->Arg(64);
// The four pairs cover both parities of each vector component.
BENCHMARK(BM_HalfPelPredict)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});
BENCHMARK(BM_ParseIntraPicture);

BENCHMARK_MAIN();
