// Parsing and writing JSON documents beside RapidJSON and nlohmann doing the
// same work. Documents look like local-API bodies: records of names, numbers,
// flags and short lists.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace {

// Appends records until the text is within 200 bytes of target. A record takes under 150 bytes and
// the tail 12, so the result ends just short of target: 64 KB gives between 65348 and 65535 bytes.
// A target below 200 would wrap the unsigned subtraction and the loop would not stop there.
std::string make_document(size_t target) {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < target - 200; i++) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(100000 + i * 7) + ",\"name\":\"Participant " + std::to_string(i) +
         " \\u00e9\\\"q\\\"\",\"muted\":" + (i % 2 ? "true" : "false") + ",\"volume\":0." + std::to_string(i % 97) +
         ",\"tags\":[\"audio\",\"video\",null],\"state\":{\"code\":" + std::to_string(i % 5) + ",\"text\":\"ok\"}}";
  }
  // The count is a fixed 1, not the number of items.
  s += "],\"count\":1}";
  return s;
}

// Both texts are built on the first call and live until exit, so the returned reference stays
// valid. Callers fetch it before their timed loop, which keeps the building out of the figures.
const std::string &document(int64_t size) {
  static const std::string small = make_document(64 * 1024);
  static const std::string large = make_document(1024 * 1024);
  return size <= 64 * 1024 ? small : large;
}

// As the local API does: one tree re-initialised over the same caller buffer
// for every document.
void BM_parse_ours(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  std::vector<uint64_t> arena(doc.size());  // 8 bytes of arena per byte of text
  for (auto _ : s) {
    arbitree t;
    // The capacity is passed in bytes, hence the element count times 8.
    arbitree_init(&t, arena.data(), arena.size() * sizeof(uint64_t));
    if (arbitree_from_json(&t, doc.c_str()) != ERROR_SUCCESS) s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(arbitree_get_root(&t));
  }
  // Throughput is counted in bytes of source text, in the write rows too, so all rows of one size
  // share a scale.
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

// The strict reading over the counted text, as the interface reads the
// core's replies.
void BM_parse_ours_strict(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  std::vector<uint64_t> arena(doc.size());
  for (auto _ : s) {
    arbitree t;
    arbitree_init(&t, arena.data(), arena.size() * sizeof(uint64_t));
    json_failure failure;
    if (arbitree_from_json_length(&t, doc.data(), doc.size(), JSON_STRICT, &failure) != ERROR_SUCCESS)
      s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(arbitree_get_root(&t));
  }
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

// A growing arena from the heap for every document.
void BM_parse_ours_growing(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  for (auto _ : s) {
    arbitree t;
    arbitree_init_dynamic(&t, 64 << 10);
    if (arbitree_from_json(&t, doc.c_str()) != ERROR_SUCCESS) s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(arbitree_get_root(&t));
    // Destroying inside the loop makes releasing the tree part of the measured time.
    arbitree_destroy(&t);
  }
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

void BM_parse_rapidjson(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  for (auto _ : s) {
    rapidjson::Document d;
    d.Parse(doc.c_str());
    // RapidJSON reports bad input through this flag rather than by throwing.
    if (d.HasParseError()) s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&d);
  }
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

void BM_parse_nlohmann(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  for (auto _ : s) {
    // A parse error throws here, so there is no result to check. The tree is also freed within
    // each iteration.
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(&j);
  }
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

void BM_write_ours(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  arbitree t;
  arbitree_init_dynamic(&t, doc.size() * 2);
  arbitree_from_json(&t, doc.c_str());
  // The output buffer is allocated once at twice the source length; text that does not fit ends
  // the row with "cut".
  std::vector<char> out(doc.size() * 2);
  for (auto _ : s) {
    if (arbitree_to_json(arbitree_get_root(&t), out.data(), out.size()) != ERROR_SUCCESS) s.SkipWithError("cut");
    benchmark::DoNotOptimize(out.data());
  }
  arbitree_destroy(&t);
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

void BM_write_rapidjson(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  rapidjson::Document d;
  d.Parse(doc.c_str());
  for (auto _ : s) {
    // A fresh buffer each time means its growth is timed, unlike the reused buffer in
    // BM_write_ours.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

void BM_write_nlohmann(benchmark::State &s) {
  const std::string &doc = document(s.range(0));
  auto j = nlohmann::json::parse(doc);
  for (auto _ : s) {
    // dump returns a new string, so its allocation and release are timed as well.
    std::string text = j.dump();
    benchmark::DoNotOptimize(text.data());
  }
  s.SetBytesProcessed((int64_t)s.iterations() * (int64_t)doc.size());
}

}  // namespace

// The argument reaches the function as s.range(0): 65536 selects the small document and 1048576
// the large one.
BENCHMARK(BM_parse_ours)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_parse_ours_strict)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_parse_ours_growing)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_parse_rapidjson)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_parse_nlohmann)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_write_ours)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_write_rapidjson)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_write_nlohmann)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
