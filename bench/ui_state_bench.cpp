// The user interface's full decode of one long-poll answer (the reply read
// in place, then the State with every part), on the document the
// core's renderer wrote with three calls of 99 participants and full
// statistics, beside RapidJSON's DOM parse alone of the same bytes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/rapidjson_peer.h"
#include "bench/tree_reader_row.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/states/State.h"

namespace {

std::string document() {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state/document_three_calls_full.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void decodeOnce(const std::string &text) {
  std::optional<JsonDocument> doc = jsonDataToDocument(text, "STATE");
  std::shared_ptr<const State> state = State::decode(doc->root().object(), nullptr);
  benchmark::DoNotOptimize(state.get());
}

void BM_ui_state_decode(benchmark::State &s) {
  rapidjson_peer_steady_heap();
  std::string text = document();
  std::optional<JsonDocument> first = jsonDataToDocument(text, "STATE");
  std::shared_ptr<const State> check = first ? State::decode(first->root().object(), nullptr) : nullptr;
  if (!check || check->calls.list.size() != 3 || check->calls.list[0].participants.size() != 100) {
    s.SkipWithError("the document is missing or lacks its three calls of 99 participants");
    return;
  }
  double start = thread_cpu_seconds();
  for (auto _ : s) decodeOnce(text);
  double ours = (thread_cpu_seconds() - start) / static_cast<double>(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
  s.counters["document_bytes"] = static_cast<double>(text.size());
  s.counters["times_rapidjson"] = times_rapidjson_alternating(text, [&] { decodeOnce(text); });
  s.counters["ms_each"] = ours * 1000;
}
BENCHMARK(BM_ui_state_decode)->Unit(benchmark::kMicrosecond);

// Our reading of the bytes alone, to tell the reader's share from the State's.
void BM_ui_state_parse_only(benchmark::State &s) {
  rapidjson_peer_steady_heap();
  std::string text = document();
  for (auto _ : s) {
    std::optional<JsonDocument> doc = jsonDataToDocument(text, "STATE");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ui_state_parse_only)->Unit(benchmark::kMicrosecond);

void BM_ui_state_parse_tree(benchmark::State &s) { tree_reader_row(s, document()); }
BENCHMARK(BM_ui_state_parse_tree)->Unit(benchmark::kMicrosecond);

void BM_ui_state_parse_tree_strict(benchmark::State &s) { tree_reader_row(s, document(), TreeRow::strict); }
BENCHMARK(BM_ui_state_parse_tree_strict)->Unit(benchmark::kMicrosecond);

void BM_ui_state_rapidjson_parse(benchmark::State &s) {
  rapidjson_peer_steady_heap();
  rapidjson_parse_loop(s, document());
}
BENCHMARK(BM_ui_state_rapidjson_parse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
