// A page of 50 directory entries: the service's answer decoded into a view
// of the contacts cache and the page rendered for the full client (the
// action "contacts", written as the local API writes it), beside RapidJSON
// building and writing the same 50 objects.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/block_cache.h"
#include "bench/rapidjson_peer.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "tests/support/action_test_support.h"

namespace {

constexpr uint32_t PAGES = 1000;
uint32_t last_request_id;
bool asked;

}  // namespace

// The link wraps the request (see contacts_bench.cmake): the answer comes
// from here, not from a service.
extern "C" bool __wrap__Z29controller_pbx_fetch_contactsjjjiiPKjjjj(uint32_t, uint32_t id, uint32_t, int32_t,
                                                                    int32_t, const qz_wchar *, uint32_t, uint32_t,
                                                                    uint32_t) {
  last_request_id = id;
  asked = true;
  return true;
}

namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string item(uint32_t key, const std::string &value) {
  return be32(key) + be32(static_cast<uint32_t>(value.size())) + value;
}
std::string u32(uint32_t key, uint32_t v) { return item(key, be32(v)); }
std::string text(uint32_t key, const std::string &s) { return item(key, s + std::string(1, '\0')); }

// A directory entry as the service sends one: a bold surname (0x08 runs),
// three numbers with labels, presence, a user uid and an e-mail address.
std::string directory_entry(uint32_t index) {
  std::string body = u32(2821, index) + u32(2824, 5000 + index) +
                     text(2825, "\bJ\xC3\xA4rvinen-" + std::to_string(index) + "\b, Anna-Maria") + u32(2833, 2) +
                     text(2827, "anna.maria." + std::to_string(index) + "@example.org");
  for (uint32_t n = 0; n < 3; n++)
    body += item(2837 + n, text(2842, "+4420790" + std::to_string(10000 + index * 3 + n)) + text(2843, "work"));
  body += item(2852, std::string(15, static_cast<char>(index + 1)));
  return body;
}

// The service's answer to a page of 50 from start, of a long directory.
struct answer {
  std::string info;
  std::vector<std::string> entries;
};

answer page_answer(uint32_t start) {
  answer built;
  built.info = u32(2945, 1) + u32(2947, PAGES * 50) + u32(2948, 1);
  for (uint32_t i = start; i < start + 50; i++) built.entries.push_back(directory_entry(i));
  return built;
}

void push(uint32_t key, const std::string &value) {
  state_update_push_contacts(key, last_request_id, reinterpret_cast<const uint8_t *>(value.data()),
                             static_cast<uint32_t>(value.size()), true);
}

// One query of a page the cache does not hold, answered by the service: the
// finished action, with its reply tree.
bool query_page(test_action &t, uint64_t features, const answer &a) {
  t.a.features = features;
  asked = false;
  t.step();
  if (!asked) return false;
  push(2944, a.info);
  for (const std::string &e : a.entries) push(2816, e);
  t.step();
  return t.a.state == ACTION_STATE_FINISHED;
}

std::string page_query(uint32_t start) {
  return R"({"action":"contacts","type":"global","start":)" + std::to_string(start) + R"(,"count":50})";
}

// The page's reply written as the local API writes it; null when the action
// did not finish. The caller frees the text.
char *one_page(uint64_t features, uint32_t start, const answer &a) {
  test_action t(page_query(start));
  char *json = nullptr;
  if (!query_page(t, features, a) || arbitree_to_json_dynamic(t.a.response, &json, 4096, 0) != ERROR_SUCCESS)
    return nullptr;
  return json;
}

std::string page_text(uint64_t features) {
  char *json = one_page(features, 0, page_answer(0));
  std::string out = json ? json : "";
  small_free(json);
  return out;
}

// The 50 objects of the page as RapidJSON holds them.
struct page_objects {
  explicit page_objects(const std::string &reply) {
    ok = !source.Parse(reply.c_str()).HasParseError() && source.IsObject() && source.HasMember("results") &&
         source["results"].IsArray() && source["results"].Size() == 50;
  }
  const rapidjson::Value &results() const { return source["results"]; }
  rapidjson::Document source;
  bool ok = false;
};

bool cache_ready() {
  static bool created = action_contacts_create_cache();
  return created;
}

double rapidjson_seconds_each(const page_objects &objects, int reps) {
  double start = thread_cpu_seconds();
  for (int i = 0; i < reps; i++) rapidjson_build_and_write(objects.results());
  return (thread_cpu_seconds() - start) / reps;
}

// Warm: scrolling through a long directory, each page new to the cache,
// whose full view hands its least recently used records to the new page.
// Cold: the cache emptied before each page, every record allocated anew.
void contacts_page_ours(benchmark::State &s, bool cold) {
  uint64_t features = ecapi_user_to_feature_mask(4);
  if (!cache_ready()) {
    s.SkipWithError("no cache");
    return;
  }
  action_contacts_clear_cache(false);
  std::string reply = page_text(features);
  page_objects objects(reply);
  if (!objects.ok) {
    s.SkipWithError(("the page is not 50 results: " + reply.substr(0, 400)).c_str());
    return;
  }
  double ours = 0;
  uint32_t page = 1;
  for (auto _ : s) {
    s.PauseTiming();
    if (cold) action_contacts_clear_cache(false);
    uint32_t start = (page++ % PAGES) * 50;
    answer a = page_answer(start);
    s.ResumeTiming();
    double started = thread_cpu_seconds();
    char *json = one_page(features, start, a);
    if (!json) s.SkipWithError("the page did not finish");
    small_free(json);
    ours += (thread_cpu_seconds() - started);
  }
  action_contacts_clear_cache(false);
  s.counters["reply_bytes"] = static_cast<double>(reply.size());
  s.counters["times_rapidjson"] = ours / static_cast<double>(s.iterations()) / rapidjson_seconds_each(objects, 500);
}

void BM_contacts_page_ours(benchmark::State &s) { contacts_page_ours(s, false); }
BENCHMARK(BM_contacts_page_ours)->Unit(benchmark::kMicrosecond);
void BM_contacts_page_ours_cold(benchmark::State &s) { contacts_page_ours(s, true); }
BENCHMARK(BM_contacts_page_ours_cold)->Unit(benchmark::kMicrosecond);

// The reply block as the local API's HTTP replies write it (characters read
// as UTF-8), given back at once; false when it could not be written.
bool write_reply(const test_action &t) {
  char *text = nullptr;
  size_t length = 0, size = 0;
  if (t.a.state != ACTION_STATE_FINISHED ||
      arbitree_to_json_block(t.a.response, &text, &length, &size, JSON_CHARACTER_ESCAPES) != ERROR_SUCCESS)
    return false;
  benchmark::DoNotOptimize(text);
  block_cache_give(text, size);
  return true;
}

// Page 0 fetched into an empty cache, its reply tree left in t.
bool first_page(benchmark::State &s, test_action &t) {
  if (!cache_ready()) {
    s.SkipWithError("no cache");
    return false;
  }
  action_contacts_clear_cache(false);
  if (!query_page(t, ecapi_user_to_feature_mask(4), page_answer(0))) {
    s.SkipWithError("the page did not finish");
    return false;
  }
  return true;
}

// Only the writing of one page's reply tree.
void BM_contacts_page_write_only(benchmark::State &s) {
  test_action t(page_query(0));
  if (!first_page(s, t)) return;
  for (auto _ : s) {
    if (!write_reply(t)) {
      s.SkipWithError("not written");
      break;
    }
  }
  action_contacts_clear_cache(false);
}
BENCHMARK(BM_contacts_page_write_only)->Unit(benchmark::kMicrosecond);

// A page the cache holds, asked for again: rendered from the view and
// written.
void BM_contacts_page_cached(benchmark::State &s) {
  {
    test_action first(page_query(0));
    if (!first_page(s, first)) return;
  }
  for (auto _ : s) {
    test_action t(page_query(0));
    t.a.features = ecapi_user_to_feature_mask(4);
    t.step();
    if (!write_reply(t)) {
      s.SkipWithError("the page did not come from the cache");
      break;
    }
  }
  action_contacts_clear_cache(false);
}
BENCHMARK(BM_contacts_page_cached)->Unit(benchmark::kMicrosecond);

void BM_contacts_page_rapidjson(benchmark::State &s) {
  if (!cache_ready()) {
    s.SkipWithError("no cache");
    return;
  }
  action_contacts_clear_cache(false);
  page_objects objects(page_text(ecapi_user_to_feature_mask(4)));
  action_contacts_clear_cache(false);
  if (!objects.ok) {
    s.SkipWithError("the page is not 50 results");
    return;
  }
  for (auto _ : s) rapidjson_build_and_write(objects.results());
}
BENCHMARK(BM_contacts_page_rapidjson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
