// One log line to a file output beside the same line written with fprintf,
// and the cost of a call below the level threshold.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/log_writer.h"

namespace {

struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/qz_log_bench_XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~temp_dir() {
    for (const char *n : {"/log.txt", "/fprintf.txt"}) unlink((path + n).c_str());
    rmdir(path.c_str());
  }
};

constexpr int64_t kFileLimit = 16 << 20;

void BM_log_line_to_file(benchmark::State &state) {
  temp_dir dir;
  debug_rotating_file_writer_state writer;
  debug_rotating_file_writer_init(&writer, (dir.path + "/log.txt").c_str(), kFileLimit, 0);
  debug_set_all(debug_stderr, 0);
  debug_output *out = debug_output_open_text("bench", debug_rotating_file_writer, &writer);
  debug_set_all(out, DEBUG_LEVEL_INFO);
  debug_set_thread_num(7);
  int i = 0;
  for (auto _ : state) QZ_INFO(DEBUG_PHONE, "value %d of %s", i++, "main_thread");
  debug_output_close(out);
  close(writer.fd);
}

// The same line as the default template gives, written with fprintf;
// flush_each makes it one write per line, as the log output does.
void fprintf_lines(benchmark::State &state, bool flush_each) {
  temp_dir dir;
  FILE *f = std::fopen((dir.path + "/fprintf.txt").c_str(), "we");
  int i = 0;
  for (auto _ : state) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "%09lu.%06lu", static_cast<unsigned long>(tv.tv_sec),
                  static_cast<unsigned long>(tv.tv_usec));
    std::fprintf(f, "%02d:%16s %11s%1d    %32s: %4d:  value %d of %s\n", 7, time_text, "PHONE", 3,
                 "BM_fprintf_line_to_file", __LINE__, i++, "main_thread");
    if (flush_each) std::fflush(f);
    if (std::ftell(f) > kFileLimit) std::rewind(f);
  }
  std::fclose(f);
}

void BM_fprintf_line_to_file(benchmark::State &state) { fprintf_lines(state, false); }
void BM_fprintf_flushed_line_to_file(benchmark::State &state) { fprintf_lines(state, true); }

// A line above every output's level stops at the call site's comparison.
void BM_log_below_threshold(benchmark::State &state) {
  debug_set_all(debug_stderr, DEBUG_LEVEL_INFO);
  int i = 0;
  for (auto _ : state) {
    QZ_DEBUG(DEBUG_PHONE, "value %d", i);
    benchmark::DoNotOptimize(++i);
  }
}

void BM_no_call(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++i);
}

}  // namespace

BENCHMARK(BM_log_line_to_file);
BENCHMARK(BM_fprintf_line_to_file);
BENCHMARK(BM_fprintf_flushed_line_to_file);
BENCHMARK(BM_log_below_threshold);
BENCHMARK(BM_no_call);
BENCHMARK_MAIN();
