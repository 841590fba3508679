// Encoding 300 pictures of ffmpeg's moving test pattern (CIF and 4CIF)
// through the registered "h263" encoder on the calling thread, beside
// libavcodec's "h263" encoder with thread_count 1 at the same bit rate
// (compare the fps of the two rows of a size; "kbps" and "psnr" give the
// rate each reached and the mean PSNR-Y of its reconstruction against the
// source), and once more at the rate ours reached, to compare speed and
// PSNR at equal bits. "allocs" counts heap allocations while encoding
// (none are expected after init). Then the kernels: 16x16 SAD, forward
// transform with quantisation, and one block search of each type.

#include <benchmark/benchmark.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/image/image_pool.h"
#include "bench/allocation_counter.h"
#include "bench/program_dir.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h263/h263_block.h"
#include "codecs/video/motion_search/motion_search.h"
#include "tests/support/test_process.h"

namespace {

constexpr int kFrames = 300;

struct stream_size {
  const char *name;
  int width, height, kbps;
  int index;
};
const stream_size kCif{"cif", 352, 288, 512, 0}, k4cif{"4cif", 704, 576, 1536, 1};
// The rate our row reached, for the peer's row at that rate.
double ours_kbps[2];

std::vector<std::vector<uint8_t>> source(const stream_size &s) {
  const std::string file = bench_program_dir() + "/h263_encode_bench_" + s.name + ".yuv";
  const bool made = bench_input_made(file, [&](const std::string &out) {
    return test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) + ":rate=30",
                     "-frames:v", std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", out});
  });
  if (!made) return {};
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
  const size_t size = static_cast<size_t>(s.width * s.height * 3 / 2);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + size <= all.size(); at += size)
    out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
  return out;
}

// Squared error summed in integers and sixteen samples a step, as
// libavcodec's own PSNR flag sums it, so the measurement costs both rows
// alike.
double psnr(const uint8_t *a, int a_pitch, const uint8_t *b, int width, int height) {
  uint64_t sum = 0;
  for (int y = 0; y < height; y++) {
    const uint8_t *p = a + y * a_pitch, *q = b + y * width;
    uint32_t row = 0;
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i squares = zero;
    for (; x + 16 <= width; x += 16) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + x));
      const __m128i low = _mm_sub_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(v, zero));
      const __m128i high = _mm_sub_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(v, zero));
      squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), squares);
    row = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; x < width; x++) {
      const int d = int{p[x]} - q[x];
      row += static_cast<uint32_t>(d * d);
    }
    sum += row;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255 * width * height / static_cast<double>(sum));
}

struct ours_state {
  const uint8_t *source = nullptr;
  int width = 0, height = 0;
  double psnr_sum = 0;
  int pictures = 0;
  uint64_t bytes = 0;
  lump_stream_t *stream = nullptr;
};

void BM_Ours(benchmark::State &state, const stream_size *s) {
  const auto pictures = source(*s);
  if (pictures.empty()) {
    state.SkipWithError("ffmpeg could not make the source");
    return;
  }
  std::vector<uint8_t> ring(1 << 23);
  std::vector<lump_t> lumps(64);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(), lumps.size());
  // One pool picture laid over each source picture in turn (the encoder
  // never writes its input), as the peer is handed the source's planes: a
  // copy into the picture would be charged to this row alone.
  image_pool_t pool;
  image_pool_init(&pool);
  image_pool_entry_t entry{};
  const int size = s->width * s->height * 3 / 2;
  const int pitches[3] = {s->width, s->width / 2, s->width / 2};
  image_make_helper(&entry.image, IMAGE_FORMAT_I420, s->width, s->height,
                    const_cast<uint8_t *>(pictures[0].data()), size, 3, pitches);
  image_pool_append_image(&pool, &entry);
  ours_state st;
  st.width = s->width;
  st.height = s->height;
  st.stream = &stream;
  uint64_t allocs = 0;
  for (auto _ : state) {
    video_codec_t codec{};
    video_encoder_create(&codec, VIDEO_CODEC_H263);
    codec_config_t config{};
    config.count = 3;
    config.params[0] = {CODEC_P_VIDEO_MAX_BITRATE, CODEC_PARAM_UINT32, 4, {}};
    config.params[0].value.u32 = static_cast<uint32_t>(s->kbps) * 1000;
    config.params[1] = {CODEC_P_VIDEO_IMAGE_SIZE, CODEC_PARAM_IMAGE_SIZE, 12, {}};
    config.params[1].value.image_size = {static_cast<uint32_t>(s->width) << 16 | static_cast<uint32_t>(s->height), 30, 0};
    config.params[2] = {CODEC_P_VIDEO_ALLOC_IMAGE_SIZE, CODEC_PARAM_IMAGE_SIZE, 12, {}};
    config.params[2].value.image_size = {static_cast<uint32_t>(s->width) << 16 | static_cast<uint32_t>(s->height), 0, 0};
    video_encoder_configure(&codec, &config);
    video_encoder_set_parameter_pointer(
        &codec, "reconstructed_image_callback", reinterpret_cast<void *>(+[](image_t *image, void *user) {
          auto *o = static_cast<ours_state *>(user);
          o->psnr_sum += psnr(image->plane[0], image->pitch[0], o->source, o->width, o->height);
          o->pictures++;
        }));
    video_encoder_init(&codec);
    video_encoder_attach_stream(
        &codec, &stream,
        [](lump_stream_t *stream, uint64_t index, void *user) {
          static_cast<ours_state *>(user)->bytes += lump_byte_length(stream_lump(stream, index));
          stream_release_lumps(stream, index);
        },
        &st);
    const int64_t base = time_internal_clock();
    const uint64_t before = allocations.load();
    for (int n = 0; n < kFrames; n++) {
      st.source = pictures[static_cast<size_t>(n)].data();
      image_make_helper(&entry.image, IMAGE_FORMAT_I420, s->width, s->height, const_cast<uint8_t *>(st.source),
                        size, 3, pitches);
      image_t *p = image_pool_alloc(&pool);
      video_encoder_attach_frame(&codec, p, base + int64_t{n + 1} * 1000000 / 30 * time_internal_clock_mhz);
      image_pool_dec_ref(p);
      video_encoder_next(&codec, s->height);
    }
    allocs += allocations.load() - before;
    video_encoder_destroy(&codec);
  }
  image_pool_deinit(&pool);
  stream_destroy(&stream);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
  state.counters["kbps"] = static_cast<double>(st.bytes) * 8 / static_cast<double>(state.iterations()) / (kFrames / 30.0) / 1000;
  ours_kbps[s->index] = state.counters["kbps"];
  state.counters["psnr"] = st.pictures ? st.psnr_sum / st.pictures : 0;
  state.counters["allocs"] = static_cast<double>(allocs);
}

struct peer_result {
  uint64_t bytes = 0;
  double psnr = 0;  // over the whole clip's squared error, not a mean of per-picture values
};

// One pass of libavcodec's encoder over the clip at a requested rate.
peer_result peer_encode(const stream_size *s, const std::vector<std::vector<uint8_t>> &pictures, double kbps,
                        AVFrame *frame, AVPacket *packet) {
  peer_result out;
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_H263);
  AVCodecContext *c = avcodec_alloc_context3(codec);
  c->width = s->width;
  c->height = s->height;
  c->time_base = {1, 30};
  c->framerate = {30, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->bit_rate = static_cast<int64_t>(kbps * 1000);
  c->gop_size = 300;
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_PSNR;
  avcodec_open2(c, codec, nullptr);
  for (int n = 0; n <= kFrames; n++) {
    if (n < kFrames) {
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = s->width;
      frame->height = s->height;
      const uint8_t *p = pictures[static_cast<size_t>(n)].data();
      frame->data[0] = const_cast<uint8_t *>(p);
      frame->data[1] = const_cast<uint8_t *>(p + s->width * s->height);
      frame->data[2] = const_cast<uint8_t *>(p + s->width * s->height * 5 / 4);
      frame->linesize[0] = s->width;
      frame->linesize[1] = frame->linesize[2] = s->width / 2;
      frame->pts = n;
      avcodec_send_frame(c, frame);
    } else {
      avcodec_send_frame(c, nullptr);
    }
    while (avcodec_receive_packet(c, packet) == 0) {
      out.bytes += static_cast<uint64_t>(packet->size);
      av_packet_unref(packet);
    }
  }
  if (c->error[0] > 0) {
    const double mse = static_cast<double>(c->error[0]) / (double(s->width) * s->height * kFrames);
    out.psnr = 10 * std::log10(255.0 * 255 / mse);
  }
  avcodec_free_context(&c);
  return out;
}

double clip_kbps(uint64_t bytes) { return static_cast<double>(bytes) * 8 / (kFrames / 30.0) / 1000; }

// `at_our_rate`: at the rate our row reached instead of the target, to
// compare the two at equal bits. libavcodec overshoots what it is asked for
// (by a tenth at CIF), so the request is first corrected, untimed, until
// the rate it reaches is within 1 % of ours.
void BM_Libavcodec(benchmark::State &state, const stream_size *s, bool at_our_rate) {
  if (at_our_rate && ours_kbps[s->index] <= 0) {
    state.SkipWithError("needs our row of the same size to run first");
    return;
  }
  const auto pictures = source(*s);
  if (pictures.empty()) {
    state.SkipWithError("ffmpeg could not make the source");
    return;
  }
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  double kbps = s->kbps;
  if (at_our_rate) {
    const double want = ours_kbps[s->index];
    kbps = want;
    for (int pass = 0; pass < 4; pass++) {
      const double reached = clip_kbps(peer_encode(s, pictures, kbps, frame, packet).bytes);
      if (reached <= 0 || std::abs(reached - want) <= want / 100) break;
      kbps *= want / reached;
    }
  }
  uint64_t bytes = 0;
  double psnr_sum = 0;
  int psnr_count = 0;
  for (auto _ : state) {
    const peer_result r = peer_encode(s, pictures, kbps, frame, packet);
    bytes += r.bytes;
    if (r.psnr > 0) {
      psnr_sum += r.psnr;
      psnr_count++;
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
  state.counters["kbps"] = clip_kbps(bytes) / static_cast<double>(state.iterations());
  state.counters["psnr"] = psnr_count ? psnr_sum / psnr_count : 0;
}

void BM_Sad16(benchmark::State &state) {
  std::vector<uint8_t> a(64 * 64), b(64 * 64);
  std::mt19937 rng(1);
  for (auto &v : a) v = static_cast<uint8_t>(rng());
  for (auto &v : b) v = static_cast<uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(motion_search_sad16(a.data() + 65, 64, b.data() + 130, 64));
}

void BM_FdctQuant(benchmark::State &state) {
  std::mt19937 rng(2);
  int16_t block[64], levels[64], dc;
  int32_t count;
  for (auto &v : block) v = static_cast<int16_t>(static_cast<int>(rng() % 61) - 30);
  for (auto _ : state) {
    h263_fdct_quant(&dc, 0, levels, &count, block, 6);
    benchmark::DoNotOptimize(levels);
  }
}

int32_t vector_cost(const motion_search_t *, const motion_search_request_t *r, int32_t vx, int32_t vy) {
  return 3 * (std::abs(vx - r->px) + std::abs(vy - r->py)) / 4;
}

void BM_Search(benchmark::State &state) {
  const auto pictures = source(kCif);
  if (pictures.size() < 2) {
    state.SkipWithError("ffmpeg could not make the source");
    return;
  }
  image_t cur{}, ref{};
  const int pitches[3] = {352, 176, 176};
  image_make_helper(&cur, IMAGE_FORMAT_I420, 352, 288, const_cast<uint8_t *>(pictures[1].data()), 352 * 288 * 3 / 2, 3, pitches);
  image_make_helper(&ref, IMAGE_FORMAT_I420, 352, 288, const_cast<uint8_t *>(pictures[0].data()), 352 * 288 * 3 / 2, 3, pitches);
  motion_search_t s{};
  s.type = static_cast<int32_t>(state.range(0));
  s.range = 5;
  s.current = &cur;
  s.reference = &ref;
  s.cost = vector_cost;
  s.half_pel = 1;
  s.min_x = s.min_y = -64;
  s.max_x = s.max_y = 63;
  motion_search_init(&s);
  int mb = 0;
  for (auto _ : state) {
    motion_search_request_t r{};
    r.x = 16 * (mb % 22);
    r.y = 16 * (mb / 22 % 18);
    motion_search_block(&s, &r);
    benchmark::DoNotOptimize(r.cost);
    mb++;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Ours, cif, &kCif)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, cif, &kCif, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, cif_at_our_rate, &kCif, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, 4cif, &k4cif)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 4cif, &k4cif, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 4cif_at_our_rate, &k4cif, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sad16);
BENCHMARK(BM_FdctQuant);
BENCHMARK(BM_Search)->ArgName("type")->DenseRange(0, 4);

BENCHMARK_MAIN();
