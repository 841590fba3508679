#pragma once
// The peer of the local API's JSON: RapidJSON building a document from
// scratch (every string copied, as our trees copy them) and writing it.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <ctime>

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
