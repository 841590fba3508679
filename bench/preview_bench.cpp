// Photo previews on a 4000 by 3000 photo (ffmpeg's testsrc2 with grain,
// written by cjpeg at quality 90, made on the first run and kept beside the
// program), each beside its peer on the same file:
// - ShrinkJpeg (decode at 1/8, turn upright, write the 500 by 375 JPEG)
//   beside `djpeg -scale 1/8 -outfile /dev/null` (goal: at most 1.5 times);
// - DecodeForPreview (the 125 by 93 picture alone) beside the same djpeg;
// - GeneratePreview (decode, blur, H.264 at up to four quantisers; goal:
//   under 60 ms) beside djpeg -scale 1/8 to a file plus ffmpeg coding that
//   file as one H.264 picture.
// The peers run as processes, so their rows include starting them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/program_dir.h"
#include "phone/preview/image_helpers.h"
#include "phone/preview/jpeg_decode.h"
#include "phone/preview/preview.h"
#include "tests/support/test_process.h"

namespace {

const std::string &photo() {
  static const std::string path = [] {
    const std::string jpg = bench_program_dir() + "/preview_bench_4000x3000.jpg";
    const bool made = bench_input_made(jpg, [](const std::string &out) {
      const std::string ppm = out + ".ppm";
      const bool ok = test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=4000x3000", "-vf", "noise=alls=12:allf=t", "-frames:v", "1", "-y", ppm}) &&
                      test_run({"cjpeg", "-quality", "90", "-outfile", out, ppm});
      remove(ppm.c_str());
      return ok;
    });
    return made ? jpg : std::string();
  }();
  return path;
}

void BM_ShrinkJpeg(benchmark::State &state) {
  const std::string target = bench_program_dir() + "/preview_bench_mid.jpg";
  for (auto _ : state) {
    if (shrink_jpeg(photo().c_str(), target.c_str()) != ERROR_SUCCESS) state.SkipWithError("shrink_jpeg failed");
  }
  remove(target.c_str());
}

void BM_DecodeForPreview(benchmark::State &state) {
  const jpeg_crop crop{JPEG_CROP_UPRIGHT, 0, 0, 0, 0};
  for (auto _ : state) {
    image_t picture{};
    jpeg_info info{};
    if (image_from_jpeg(photo().c_str(), JPEG_REDUCE_FIT, PREVIEW_MAX_SIDE, &info, &picture, &crop) != ERROR_SUCCESS)
      state.SkipWithError("image_from_jpeg failed");
    image_reset(&picture);
  }
}

void BM_DjpegScale8(benchmark::State &state) {
  for (auto _ : state) {
    if (!test_run({"djpeg", "-scale", "1/8", "-outfile", "/dev/null", photo()})) state.SkipWithError("djpeg failed");
  }
}

void BM_GeneratePreview(benchmark::State &state) {
  size_t bytes = 0;
  for (auto _ : state) {
    preview_result r{};
    if (generate_preview(photo().c_str(), &r) != ERROR_SUCCESS) state.SkipWithError("generate_preview failed");
    bytes = size_t(r.length);
    free(r.preview);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DjpegAndFfmpegH264(benchmark::State &state) {
  const std::string ppm = bench_program_dir() + "/preview_bench_small.ppm";
  for (auto _ : state) {
    if (!test_run({"djpeg", "-scale", "1/8", "-outfile", ppm, photo()}) ||
        !test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", ppm, "-frames:v", "1", "-c:v", "libx264",
                   "-threads", "1", "-qp", "35", "-f", "h264", "-y", "/dev/null"}))
      state.SkipWithError("djpeg or ffmpeg failed");
  }
  remove(ppm.c_str());
}

}  // namespace

BENCHMARK(BM_ShrinkJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeForPreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DjpegScale8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratePreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DjpegAndFfmpegH264)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
