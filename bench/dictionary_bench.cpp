// Formatting dictionary entries beside the C library doing the same work:
// strftime plus a wide conversion for a date, swprintf for a text value.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <cwchar>

#include "phone/dictionary/dictionary.h"
#include "phone/dictionary/dictionary_var_args.h"

namespace {

// Times two pairs of formatters, each dictionary call followed by its C library counterpart. One
// broken-down UTC time feeds both date loops, and the text loops each format the same name. The
// dictionary is created ahead of the timed loop, so the figures hold only the formatting.
std::tm sample_time() {
  time_t t = 1767623400;  // Monday 5 January 2026, 14:30 UTC
  std::tm time;
  gmtime_r(&t, &time);
  return time;
}

void BM_DictionaryDateTime(benchmark::State &state) {
  dictionary_create();
  std::tm time = sample_time();
  qz_wchar output[128];
  for (auto _ : state) {
    dictionary_entry_to_string(output, 128, 61, &time);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_DictionaryDateTime);

void BM_StrftimeWide(benchmark::State &state) {
  std::tm time = sample_time();
  char narrow[128];
  wchar_t output[128];
  for (auto _ : state) {
    // In the C locale this gives "Monday 05 January    14:30", 26 characters, so neither
    // 128-element buffer truncates it.
    strftime(narrow, sizeof narrow, "%A %d %B    %H:%M", &time);
    mbstowcs(output, narrow, 128);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_StrftimeWide);

void BM_DictionaryTextValue(benchmark::State &state) {
  dictionary_create();
  // The closing 0 is written out because a braced list adds no terminator.
  const qz_wchar name[] = {'A', 'l', 'i', 'c', 'e', 0};
  qz_wchar output[128];
  for (auto _ : state) {
    dictionary_entry_to_string(output, 128, 135, name);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_DictionaryTextValue);

void BM_SwprintfTextValue(benchmark::State &state) {
  wchar_t output[128];
  for (auto _ : state) {
    // The limit counts wide characters, not bytes.
    swprintf(output, 128, L"calling %ls", L"Alice");
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_SwprintfTextValue);

}  // namespace

BENCHMARK_MAIN();
