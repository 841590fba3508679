#pragma once
// Rows of the interface's decode benches: the same text read by the tree
// values' reader alone, the reader the whole tree would share, and read
// by it then copied into the interface's values, beside RapidJSON's parse,
// so that the ways to one reader are priced on one document.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json/json.h"
#include "phone/hollin/desktop/app/ecapi/JsonValue.h"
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

inline JsonValue tree_to_value(const arbitree_node *n) {
  switch (arbitree_get_type(n)) {
    case ARBITREE_BOOLEAN: return JsonValue(arbitree_get_boolean(n));
    case ARBITREE_INTEGER: return JsonValue(static_cast<long long>(arbitree_get_integer(n)));
    case ARBITREE_UNSIGNED: return JsonValue(static_cast<unsigned long long>(arbitree_get_unsigned(n)));
    case ARBITREE_FLOATING: return JsonValue(arbitree_get_floating(n));
    case ARBITREE_STRING: return JsonValue(std::string(arbitree_get_string(n), arbitree_string_length(n)));
    case ARBITREE_ARRAY: {
      JsonArray a;
      for (arbitree_node *c = nullptr; arbitree_iterate_array(n, &c) == ERROR_SUCCESS;) a.push_back(tree_to_value(c));
      return JsonValue(std::move(a));
    }
    case ARBITREE_OBJECT: {
      JsonObject o;
      for (arbitree_node *c = nullptr; arbitree_iterate_object(n, &c) == ERROR_SUCCESS;)
        o.append(arbitree_get_tag(c), tree_to_value(c));
      o.dropRepeatedKeys();
      return JsonValue(std::move(o));
    }
    default: return JsonValue();
  }
}

inline void tree_read_into_values_once(const std::string &text) {
  arbitree tree;
  arbitree_init_dynamic(&tree, 64 << 10);
  if (arbitree_from_json(&tree, text.c_str()) == ERROR_SUCCESS) {
    JsonValue value = tree_to_value(arbitree_get_root(&tree));
    benchmark::DoNotOptimize(value);
  }
  arbitree_destroy(&tree);
}

enum class TreeRow { alone, strict, intoValues };

// intoValues: copied into the interface's values after reading.
inline void tree_reader_row(benchmark::State &s, const std::string &text, TreeRow row = TreeRow::alone) {
  void (*once)(const std::string &) = row == TreeRow::intoValues ? tree_read_into_values_once
                                      : row == TreeRow::strict   ? tree_read_strict_once
                                                                 : tree_read_once;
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
