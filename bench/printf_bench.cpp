// qz_sprintf beside the platform's snprintf on the formats logging and
// protocol code use most.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/qzc/os/qz_printf.h"
#include "base/qzc/time/qz_time.h"

namespace {

// Shared by all rows, which run on one thread. Its address also serves as the %p argument in the
// mixed rows.
char out[512];

// Hides the format from the compiler, which would otherwise turn a literal
// snprintf into a copy.
const char *opaque(const char *format) {
  // The compiler must assume the pointer may have changed here, so it can't see which text the
  // call receives.
  benchmark::DoNotOptimize(format);
  return format;
}

// Covers signed, string, unsigned, fixed-precision and pointer conversions in one call. The
// qz_sprintf row must keep the same format and arguments, or the two stop being comparable.
void BM_snprintf_mixed(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, opaque("call %d from %s: %u bytes in %.2f ms (%p)"),
                                           42, "main_thread", 1500u, 12.345, static_cast<void *>(out)));
}
void BM_qz_sprintf_mixed(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qz_sprintf(out, sizeof out, opaque("call %d from %s: %u bytes in %.2f ms (%p)"), 42,
                                        "main_thread", 1500u, 12.345, static_cast<void *>(out)));
}

// Two strings and a slash, 35 characters in all, so copying outweighs number formatting.
void BM_snprintf_string(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, opaque("%s/%s"), "/home/user/.local/share", "settings.db"));
}
void BM_qz_sprintf_string(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qz_sprintf(out, sizeof out, opaque("%s/%s"), "/home/user/.local/share", "settings.db"));
}

// With nothing to convert, this leaves the cost of scanning and copying the format.
void BM_snprintf_literal(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, opaque("a plain line of text without conversions")));
}
void BM_qz_sprintf_literal(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qz_sprintf(out, sizeof out, opaque("a plain line of text without conversions")));
}

// The numbers pick arguments out of order, giving "key=1234567890123 (ff)". Types follow the
// argument's position, not its place in the text: the first must stay a long long.
void BM_snprintf_positional(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, opaque("%2$s=%1$lld (%3$x)"), 1234567890123LL, "key", 255u));
}
void BM_qz_sprintf_positional(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qz_sprintf(out, sizeof out, opaque("%2$s=%1$lld (%3$x)"), 1234567890123LL, "key", 255u));
}

// A named conversion has no platform peer; shown for scale.
void BM_qz_sprintf_named(benchmark::State &state) {
  // The conversion takes a pointer, so the value needs a variable that outlives the loop.
  qz_dur d = 12345678;
  for (auto _ : state) benchmark::DoNotOptimize(qz_sprintf(out, sizeof out, opaque("took %p{qz_dur}"), &d));
}

// Rows run in the order registered, which prints each snprintf row directly above its qz_sprintf
// peer.
BENCHMARK(BM_snprintf_mixed);
BENCHMARK(BM_qz_sprintf_mixed);
BENCHMARK(BM_snprintf_string);
BENCHMARK(BM_qz_sprintf_string);
BENCHMARK(BM_snprintf_literal);
BENCHMARK(BM_qz_sprintf_literal);
BENCHMARK(BM_snprintf_positional);
BENCHMARK(BM_qz_sprintf_positional);
BENCHMARK(BM_qz_sprintf_named);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
