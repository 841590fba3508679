// Decoding a two-layer scalable stream (libopenh264: 640x360 under 1280x720,
// 60 access units) through the registered "h264" decoder with svc_allowed,
// unthreaded, three times over per decoder. "allocs" counts heap
// allocations from each decoder's first scalable unit on (none are
// expected: the layer records and pictures come from memory set aside
// once). The stream is made on the first run and kept beside the program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/program_dir.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_codec_driver.h"
#include "tests/support/test_process.h"

namespace {

constexpr int kAccessUnits = 60;

std::vector<uint8_t> stream_bytes() {
  const std::string file = bench_program_dir() + "/h264_svc_bench_spatial.264";
  const bool made = bench_input_made(file, [](const std::string &out) {
    return test_run({H264_SVC_BENCH_TOOL, "spatial", out, std::to_string(kAccessUnits)});
  });
  if (!made) return {};
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool scalable(const std::vector<uint8_t> &unit) {
  const int type = unit.empty() ? 0 : unit[0] & 31;
  return type == 14 || type == 20;
}

// One decoder fed the stream `rounds` times; the allocations from its
// first scalable unit on go to *allocs.
uint64_t decode(const std::vector<std::vector<uint8_t>> &units, int rounds, uint64_t *allocs) {
  h264_test_lumps ring(1 << 24, 256, 1 << 22);
  lump_stream_t &stream = ring.stream;
  video_codec_t codec{};
  video_decoder_create(&codec, VIDEO_CODEC_H264);
  video_decoder_set_parameter(&codec, "svc_allowed", "1");
  if (video_decoder_init(&codec) != ERROR_SUCCESS) {
    video_decoder_destroy(&codec);
    return 0;
  }
  std::atomic<uint64_t> shown{0};
  video_decoder_attach_stream(
      &codec, &stream,
      [](image_t *, int64_t, void *user) { static_cast<std::atomic<uint64_t> *>(user)->fetch_add(1); }, nullptr,
      &shown);
  bool counting = false;
  uint64_t from = 0;
  for (int r = 0; r < rounds; r++)
    for (auto &u : units) {
      stream_wait_for_lump_space(&stream);
      video_decoder_next(&codec, h264_lump_put(&stream, u));
      if (!counting && scalable(u)) {
        // What the first scalable unit set up is not counted.
        counting = true;
        from = allocations.load();
      }
    }
  if (counting) *allocs += allocations.load() - from;
  video_decoder_destroy(&codec);
  return shown.load();
}

void BM_TwoLayers(benchmark::State &state) {
  std::vector<std::vector<uint8_t>> units = h264_split_annexb(stream_bytes());
  if (units.empty()) {
    state.SkipWithError("the libopenh264 tool could not make the stream");
    return;
  }
  // The decoder's tables, built once per process, are not counted.
  uint64_t ignored = 0;
  decode(units, 1, &ignored);
  uint64_t pictures = 0, allocs = 0;
  for (auto _ : state) pictures += decode(units, 3, &allocs);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  state.counters["pictures"] = static_cast<double>(pictures) / static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocs);
}

BENCHMARK(BM_TwoLayers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
