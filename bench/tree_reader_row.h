#pragma once
// Rows of the interface's decode benches: the same text read by the tree
// values' reader alone, with its default options or strictly as the
// interface reads the core's replies, beside RapidJSON's parse, so that the
// reader is priced on one document.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json/json.h"
#include "bench/rapidjson_peer.h"

inline void tree_read_once(const std::string &text) {
  arbitree tree;
  arbitree_init_dynamic(&tree, 64 << 10);
  benchmark::DoNotOptimize(arbitree_from_json(&tree, text.c_str()));
  benchmark::DoNotOptimize(arbitree_get_root(&tree));
  arbitree_destroy(&tree);
}

// The strict reading the interface takes for the core's replies.
inline void tree_read_strict_once(const std::string &text) {
  arbitree tree;
  arbitree_init_dynamic(&tree, 64 << 10);
  json_failure failure;
  benchmark::DoNotOptimize(arbitree_from_json_length(&tree, text.data(), text.size(), JSON_STRICT, &failure));
  benchmark::DoNotOptimize(arbitree_get_root(&tree));
  arbitree_destroy(&tree);
}

enum class TreeRow { alone, strict };

inline void tree_reader_row(benchmark::State &s, const std::string &text, TreeRow row = TreeRow::alone) {
  void (*once)(const std::string &) = row == TreeRow::strict ? tree_read_strict_once : tree_read_once;
  rapidjson_peer_steady_heap();
  arbitree check;
  arbitree_init_dynamic(&check, 64 << 10);
  bool reads = !text.empty() && arbitree_from_json(&check, text.c_str()) == ERROR_SUCCESS;
  arbitree_destroy(&check);
  if (!reads) {
    s.SkipWithError("the tree reader refuses the text");
    return;
  }
  double start = thread_cpu_seconds();
  for (auto _ : s) once(text);
  double each = (thread_cpu_seconds() - start) / static_cast<double>(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
  s.counters["times_rapidjson"] = times_rapidjson_alternating(text, [&] { once(text); });
  s.counters["ms_each"] = each * 1000;
}
