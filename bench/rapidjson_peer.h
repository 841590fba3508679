#pragma once
// The peer of the local API's JSON: RapidJSON building a document from
// scratch (every string copied, as our trees copy them) and writing it.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <vector>
#include <ctime>
#include <string>

// The value built anew from the source and written; the text's length.
inline size_t rapidjson_build_and_write(const rapidjson::Value &source) {
  rapidjson::Document d;
  d.CopyFrom(source, d.GetAllocator());
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  d.Accept(writer);
  benchmark::DoNotOptimize(out.GetString());
  return out.GetSize();
}

// This thread's CPU time: ratios taken on a busy machine stay fair.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// RapidJSON's DOM parse alone of the text, in CPU seconds each over reps.
inline double rapidjson_parse_seconds_each(const std::string &text, int reps) {
  double start = thread_cpu_seconds();
  for (int i = 0; i < reps; i++) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  return (thread_cpu_seconds() - start) / reps;
}

// The same as a benchmark's loop.
inline void rapidjson_parse_loop(benchmark::State &s, const std::string &text) {
  for (auto _ : s) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
}

// Page faults are dear on the virtual machines these run on: with glibc's
// default trimming, whichever side frees last hands the heap's top back and
// the next document pays for its pages again. Both sides keep their memory.
inline void rapidjson_peer_steady_heap() {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// Our decode's CPU time over RapidJSON's parse of the same text, as the
// median of rounds that alternate the two, so that a change in the
// machine's load falls on both sides alike.
template <class Ours>
double times_rapidjson_alternating(const std::string &text, Ours ours, int rounds = 31, int reps = 10) {
  std::vector<double> ratios;
  for (int r = 0; r < rounds; r++) {
    double start = thread_cpu_seconds();
    for (int i = 0; i < reps; i++) ours();
    double mine = thread_cpu_seconds() - start;
    ratios.push_back(mine / (rapidjson_parse_seconds_each(text, reps) * reps));
  }
  std::nth_element(ratios.begin(), ratios.begin() + rounds / 2, ratios.end());
  return ratios[static_cast<size_t>(rounds / 2)];
}
