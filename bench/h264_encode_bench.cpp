// Coding 300 frames of 1280x720 (a noisy test pattern and a Mandelbrot
// zoom) at 1.5 Mbit/s on one thread, beside libopenh264's encoder at
// complexity 0 with one thread on the same frames. Each row reports the
// frame rate, the bit rate reached and the luma PSNR against the source
// (ours from the reconstructed pictures, which decoders reproduce exactly;
// openh264's from decoding its stream with its own decoder). The source
// frames are made by ffmpeg on the first run and kept beside the program.
// Then the kernels: SAD of a 16x16 block, forward transform and
// quantisation of a 4x4 block, and a CAVLC block write.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/image/image_pool.h"
#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "bench/allocation_counter.h"
#include "bench/program_dir.h"
#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/encoder/h264_enc_cavlc.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"
#include "codecs/video/h264/encoder/h264_encoder.h"

namespace {

constexpr int kFrames = 300, kWidth = 1280, kHeight = 720, kRateKbps = 1500;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3 / 2;

struct source_kind {
  const char *name, *source, *filter;
};
const source_kind kSources[] = {
    {"noise", "testsrc2=size=1280x720:rate=30", "noise=alls=12:allf=t"},
    {"mandelbrot", "mandelbrot=size=1280x720:rate=30", "null"},
};

// The comparison rows set up each encoder for quality at this rate, as
// openh264 is set up below. Weighed by their cost, vectors stay near their
// predictors, and in the zoom the skipped macroblocks (most of each
// picture) inherit those lagging vectors; pure SAD follows the motion.
// Intra 4x4 then hardly ever wins, so its analysis is left out, and
// disposable P frames, coded coarser, leave bits to the frames the next
// ones predict from. On the zoom this gains about 1.5 dB at equal rate,
// and both streams take fewer instructions than with the defaults.
constexpr std::pair<const char *, const char *> kOursSettings[] = {
    {"lagrange_me", "0"}, {"intra_4x4", "0"}, {"disposable_p_frames", "1"}};

// All frames, I420 packed one after the other.
std::vector<uint8_t> source_frames(const source_kind &k) {
  std::string file = bench_program_dir() + "/h264_encode_bench_" + k.name + ".yuv";
  const bool made = bench_input_made(file, [&](const std::string &out) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", k.source,
                                     "-vf", k.filter, "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p",
                                     "-f", "rawvideo", "-y", out};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    return posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
           status == 0;
  });
  if (!made) return {};
  std::ifstream in(file, std::ios::binary);
  // One read of the known size: a byte-wise read takes longer than coding.
  std::vector<uint8_t> all(kFrameBytes * kFrames);
  in.read(reinterpret_cast<char *>(all.data()), static_cast<std::streamsize>(all.size()));
  if (in.gcount() != static_cast<std::streamsize>(all.size()) || in.peek() != EOF) return {};
  return all;
}

double luma_mse(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  uint64_t sum = 0;
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
      const int d = a[y * a_pitch + x] - b[y * b_pitch + x];
      sum += static_cast<uint64_t>(d * d);
    }
  return static_cast<double>(sum) / (kWidth * kHeight);
}

double psnr(double mse_sum, int frames) {
  const double mse = frames ? mse_sum / frames : 0;
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

struct ours_run {
  benchmark::State *state = nullptr;
  const uint8_t *current = nullptr;  // source of the frame in coding
  double mse = 0;
  int kept = 0;
  uint64_t bytes = 0;
  uint64_t consumed = 1;
};

void on_recon(image_t *image, void *user) {
  auto *run = static_cast<ours_run *>(user);
  // The threaded rows time themselves and take no PSNR.
  if (!run->state) {
    run->kept++;
    return;
  }
  // Measuring is not coding: openh264's PSNR is taken outside the timing too.
  run->state->PauseTiming();
  run->mse += luma_mse(image->plane[0], image->pitch[0], run->current, kWidth);
  run->kept++;
  run->state->ResumeTiming();
}

void on_ready(lump_stream_t *stream, uint64_t index, void *user) {
  auto *run = static_cast<ours_run *>(user);
  for (uint64_t i = run->consumed; i <= index; i++) run->bytes += lump_byte_length(stream_lump(stream, i));
  run->consumed = index + 1;
  stream_release_lumps(stream, index);
}

// Attaches and codes `count` frames 1/30 s apart; allocations from the
// second frame on go to `allocs` when given.
void encode_frames(video_codec_t *codec, image_pool_t *pool, const std::vector<uint8_t> &frames, int count,
                   ours_run *run, uint64_t *allocs) {
  int64_t clock = 0;
  uint64_t allocs_before = 0;
  for (int f = 0; f < count; f++) {
    if (f == 1) allocs_before = allocations.load();
    image_t *im = image_pool_alloc(pool);
    const int pitches[3] = {kWidth, kWidth / 2, kWidth / 2};
    image_make_aligned_helper(im, IMAGE_FORMAT_I420, kWidth, kHeight, 16, im->raw, im->raw_size, 3, pitches);
    run->current = frames.data() + kFrameBytes * static_cast<size_t>(f);
    memcpy(im->plane[0], run->current, kFrameBytes);
    clock += qz_dur_from_us(33333);
    if (video_encoder_attach_frame(codec, im, clock) == ERROR_SUCCESS) h264_encoder_next(codec, kHeight);
    image_pool_dec_ref(im);
  }
  if (allocs) *allocs = allocations.load() - allocs_before;
}

void BM_Ours(benchmark::State &state, const source_kind *k) {
  const std::vector<uint8_t> frames = source_frames(*k);
  if (frames.empty()) return state.SkipWithError("ffmpeg could not make the frames");
  std::vector<uint8_t> ring(1 << 24);
  std::vector<lump_t> lumps(1024);
  std::vector<uint8_t> pool_memory(kFrameBytes * 4 + (1 << 16));
  image_pool_t pool{};
  image_pool_init(&pool);
  image_pool_setup_pics_generic(&pool, pool_memory.data(), pool_memory.size(), kWidth, kHeight);
  ours_run total;
  for (auto _ : state) {
    ours_run run;
    run.state = &state;
    lump_stream_t stream{};
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(), lumps.size());
    video_codec_t codec{};
    video_encoder_create(&codec, VIDEO_CODEC_H264);
    video_encoder_set_parameter(&codec, "rate_kbps", std::to_string(kRateKbps).c_str());
    video_encoder_set_parameter(&codec, "non_interleaved_packets", "1");
    for (const auto &[name, value] : kOursSettings) video_encoder_set_parameter(&codec, name, value);
    video_encoder_set_parameter_pointer(&codec, "reconstructed_image_callback", reinterpret_cast<void *>(&on_recon));
    video_encoder_init(&codec);
    video_encoder_attach_stream(&codec, &stream, on_ready, &run);
    encode_frames(&codec, &pool, frames, kFrames, &run, nullptr);
    video_encoder_destroy(&codec);
    stream_destroy(&stream);
    total.mse += run.mse;
    total.kept += run.kept;
    total.bytes += run.bytes;
  }
  image_pool_deinit(&pool);
  const double seconds = static_cast<double>(kFrames) / 30 * static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
  state.counters["kbps"] = static_cast<double>(total.bytes) * 8 / 1000 / seconds;
  state.counters["psnr_y"] = psnr(total.mse, total.kept);
  state.counters["coded"] = static_cast<double>(total.kept) / static_cast<double>(state.iterations());
}

void BM_Openh264(benchmark::State &state, const source_kind *k) {
  const std::vector<uint8_t> frames = source_frames(*k);
  if (frames.empty()) return state.SkipWithError("ffmpeg could not make the frames");
  std::vector<std::vector<uint8_t>> coded(kFrames);
  uint64_t bytes = 0;
  for (auto _ : state) {
    ISVCEncoder *enc = nullptr;
    WelsCreateSVCEncoder(&enc);
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.fMaxFrameRate = 30;
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = kRateKbps * 1000;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = kWidth;
    p.sSpatialLayers[0].iVideoHeight = kHeight;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = kRateKbps * 1000;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    p.uiIntraPeriod = 0;
    p.iNumRefFrame = 1;
    p.bEnableFrameSkip = true;
    p.iMultipleThreadIdc = 1;
    p.iEntropyCodingModeFlag = 0;
    enc->InitializeExt(&p);
    int log_level = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);
    SSourcePicture pic;
    memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kWidth;
    pic.iPicHeight = kHeight;
    pic.iStride[0] = kWidth;
    pic.iStride[1] = pic.iStride[2] = kWidth / 2;
    for (int f = 0; f < kFrames; f++) {
      uint8_t *planes = const_cast<uint8_t *>(frames.data()) + kFrameBytes * static_cast<size_t>(f);
      pic.pData[0] = planes;
      pic.pData[1] = planes + kWidth * kHeight;
      pic.pData[2] = pic.pData[1] + kWidth * kHeight / 4;
      pic.uiTimeStamp = static_cast<long long>(f) * 1000 / 30;
      SFrameBSInfo info;
      memset(&info, 0, sizeof info);
      enc->EncodeFrame(&pic, &info);
      coded[static_cast<size_t>(f)].clear();
      if (info.eFrameType == videoFrameTypeSkip) continue;
      for (int l = 0; l < info.iLayerNum; l++) {
        const SLayerBSInfo &layer = info.sLayerInfo[l];
        size_t size = 0;
        for (int i = 0; i < layer.iNalCount; i++) size += static_cast<size_t>(layer.pNalLengthInByte[i]);
        coded[static_cast<size_t>(f)].insert(coded[static_cast<size_t>(f)].end(), layer.pBsBuf, layer.pBsBuf + size);
        bytes += size;
      }
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
  }
  // PSNR of the last run's stream, decoded outside the timing.
  ISVCDecoder *dec = nullptr;
  WelsCreateDecoder(&dec);
  SDecodingParam dp;
  memset(&dp, 0, sizeof dp);
  dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&dp);
  double mse = 0;
  int shown = 0;
  for (int f = 0; f < kFrames; f++) {
    std::vector<uint8_t> &unit = coded[static_cast<size_t>(f)];
    if (unit.empty()) continue;
    uint8_t *planes[3] = {};
    SBufferInfo info;
    memset(&info, 0, sizeof info);
    dec->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    mse += luma_mse(planes[0], info.UsrData.sSystemBuffer.iStride[0],
                    frames.data() + kFrameBytes * static_cast<size_t>(f), kWidth);
    shown++;
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  const double seconds = static_cast<double>(kFrames) / 30 * static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
  state.counters["kbps"] = static_cast<double>(bytes) * 8 / 1000 / seconds;
  state.counters["psnr_y"] = psnr(mse, shown);
  state.counters["coded"] = shown;
}

// Kernels.
void BM_Sad16x16(benchmark::State &state) {
  std::mt19937 rng(1);
  alignas(16) uint8_t source[16 * 64], prediction[16 * 16];
  for (auto &b : source) b = static_cast<uint8_t>(rng());
  for (auto &b : prediction) b = static_cast<uint8_t>(rng());
  alignas(16) int16_t residual[2][16];
  for (auto _ : state) {
    uint32_t total = 0;
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 8) {
        uint32_t sad[2];
        h264_diff_sad_8x4_sse2(source + y * 64 + x, 64, prediction + y * 16 + x, 16, residual, sad);
        total += sad[0] + sad[1];
      }
    benchmark::DoNotOptimize(total);
  }
}

void BM_ForwardTransformQuant4x4(benchmark::State &state) {
  std::mt19937 rng(2);
  alignas(16) int16_t residual[16], coeffs[16], levels[16];
  for (auto &r : residual) r = static_cast<int16_t>(static_cast<int>(rng() % 128) - 64);
  int qp = 0;
  for (auto _ : state) {
    int16_t max_abs;
    h264_dct_and_scan_4x4(residual, coeffs, &max_abs);
    benchmark::DoNotOptimize(h264_quant_4x4(H264_QUANT_INTER, qp, coeffs, levels));
    qp = qp == 51 ? 0 : qp + 1;
  }
}

void BM_CavlcBlockWrite(benchmark::State &state) {
  alignas(16) const int32_t coeffs[16] = {7, -3, 2, 0, 1, -1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint32_t> words(1 << 16);
  bitstream_t bs;
  bitstream_from_mem(&bs, words.data(), words.size() * 4);
  uint64_t blocks = 0;
  for (auto _ : state) {
    if (++blocks % 4096 == 0) bitstream_from_mem(&bs, words.data(), words.size() * 4);
    h264_cavlc_encode_coeffs(&bs, 0, 15, 16, 7, 2, coeffs);
  }
  benchmark::DoNotOptimize(words.data());
}

[[maybe_unused]] const bool registered = [] {
  for (const source_kind &k : kSources) {
    benchmark::RegisterBenchmark((std::string("Ours/") + k.name).c_str(), BM_Ours, &k)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark((std::string("Openh264/") + k.name).c_str(), BM_Openh264, &k)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

// ---- Threaded coding -------------------------------------------------------
// The noise and Mandelbrot streams with 2 and 4 workers of each method, as
// frame rates and as ratios ("x_unthreaded") to the unthreaded encoder timed
// just before each run; "allocs" counts heap allocations from the second frame
// on (none are expected).

constexpr int kThreadedFrames = 150;

struct threaded_method {
  const char *name;
  int method;  // 0 unthreaded, 1 worker threads, 3 block tasks
  const char *non_interleaved;
};

struct threaded_result {
  double seconds = 0;
  uint64_t allocs = 0;
  int kept = 0;
};

threaded_result encode_threaded(const std::vector<uint8_t> &frames, const threaded_method &m, int workers) {
  std::vector<uint8_t> ring(1 << 24);
  std::vector<lump_t> lumps(4096);
  std::vector<uint8_t> pool_memory(kFrameBytes * 4 + (1 << 16));
  image_pool_t pool{};
  image_pool_init(&pool);
  image_pool_setup_pics_generic(&pool, pool_memory.data(), pool_memory.size(), kWidth, kHeight);
  ours_run run;
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(), lumps.size());
  block_task_pool tasks{};
  std::vector<uint8_t> task_memory(1 << 16);
  std::vector<block_task_thread> task_threads(static_cast<size_t>(workers));
  video_codec_t codec{};
  video_encoder_create(&codec, VIDEO_CODEC_H264);
  video_encoder_set_parameter(&codec, "rate_kbps", std::to_string(kRateKbps).c_str());
  video_encoder_set_parameter(&codec, "non_interleaved_packets", m.non_interleaved);
  video_encoder_set_parameter_pointer(&codec, "reconstructed_image_callback", reinterpret_cast<void *>(&on_recon));
  if (m.method == 3) {
    block_task_init(&tasks, task_memory.data(), task_memory.size());
    for (auto &t : task_threads) block_task_thread_create(&tasks, &t, -1);
    video_encoder_set_block_tasks(&codec, &tasks, 0);
  } else if (m.method == 1) {
    qz_cpu_set cpus;
    qz_cpu_set_init(&cpus);
    for (int i = 0; i < workers; i++) qz_cpu_set_set(&cpus, i, true);
    video_encoder_set_cpus(&codec, &cpus);
    qz_cpu_set_destroy(&cpus);
  }
  video_encoder_init(&codec);
  video_encoder_attach_stream(&codec, &stream, on_ready, &run);
  threaded_result r;
  const auto start = std::chrono::steady_clock::now();
  encode_frames(&codec, &pool, frames, kThreadedFrames, &run, &r.allocs);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The last picture is handed on once its deblocking ends, which may be
  // after its frame's next() returned: destroy waits for that.
  video_encoder_destroy(&codec);
  r.kept = run.kept;
  if (m.method == 3)
    for (auto &t : task_threads) block_task_thread_join(&tasks, &t);
  stream_destroy(&stream);
  image_pool_deinit(&pool);
  return r;
}

void BM_OursThreaded(benchmark::State &state, const source_kind *k, const threaded_method *m) {
  const std::vector<uint8_t> frames = source_frames(*k);
  if (frames.empty()) return state.SkipWithError("ffmpeg could not make the frames");
  // The unthreaded encoder is timed beside each run, on the same stream and
  // with the same packets (single NAL units make many more slices): on a
  // shared machine the processors it gets change from minute to minute.
  const int workers = static_cast<int>(state.range(0));
  threaded_result total;
  double unthreaded_seconds = 0;
  for (auto _ : state) {
    unthreaded_seconds += encode_threaded(frames, {"unthreaded", 0, m->non_interleaved}, 1).seconds;
    const threaded_result r = encode_threaded(frames, *m, workers);
    state.SetIterationTime(r.seconds);
    total.seconds += r.seconds;
    total.allocs += r.allocs;
    total.kept += r.kept;
  }
  const double fps = kThreadedFrames * static_cast<double>(state.iterations()) / total.seconds;
  const double base = kThreadedFrames * static_cast<double>(state.iterations()) / unthreaded_seconds;
  state.counters["fps"] = fps;
  state.counters["unthreaded_fps"] = base;
  state.counters["x_unthreaded"] = fps / base;
  state.counters["allocs"] = static_cast<double>(total.allocs);
  state.counters["coded"] = static_cast<double>(total.kept) / static_cast<double>(state.iterations());
}

const threaded_method kThreadedMethods[] = {
    {"wavefronts", 1, "1"},
    {"slices", 1, "0"},
    {"tasks_wavefronts", 3, "1"},
    {"tasks_slices", 3, "0"},
};

[[maybe_unused]] const bool threaded_registered = [] {
  for (const source_kind &k : kSources)
    for (const threaded_method &m : kThreadedMethods)
      benchmark::RegisterBenchmark((std::string("Threaded/") + k.name + "/" + m.name).c_str(), BM_OursThreaded, &k,
                                   &m)
          ->Arg(2)
          ->Arg(4)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
  return true;
}();

}  // namespace

BENCHMARK(BM_Sad16x16);
BENCHMARK(BM_ForwardTransformQuant4x4);
BENCHMARK(BM_CavlcBlockWrite);
BENCHMARK_MAIN();
