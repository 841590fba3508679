// The user interface's full decode of a reply (read as its request reads
// it, then the record) for a chat list page of 50 conversations with message
// previews and for a page of 20 members, beside RapidJSON's DOM parse
// alone of the same bytes. The conversation is the core's golden rendering
// with a text preview of two named members; the member rows are in the
// core's member form.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/rapidjson_peer.h"
#include "bench/tree_reader_row.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"
#include "tests/support/ui_reply_text.h"

namespace {

// Cuts one result object out of the fixture by searching its text, not by parsing it. A file that
// cannot be opened reads as empty text, so it ends like a missing marker: an empty string, which
// chatPage() passes on and decodeBeside() turns into a skipped benchmark.
std::string conversation() {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/contacts/type7.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  size_t start = all.find("{\"result_type\"");
  // The marker starts at the object's own closing brace, so end + 1 - start keeps that brace and
  // drops the comma and the next key.
  size_t end = all.find("},\"level4_last_first\"");
  if (start == std::string::npos || end == std::string::npos) return "";
  std::string one = all.substr(start, end + 1 - start);
  // A text preview in place of the rendering's empty one.
  size_t preview = one.find("\"message_preview\":");
  size_t after = one.find(",\"typing\"");
  if (preview == std::string::npos || after == std::string::npos) return "";
  // Everything from the preview key up to the comma before "typing" is replaced. The tail brings
  // that comma with it, so the new preview must end without one.
  return one.substr(0, preview) +
         "\"message_preview\":{\"member_list\":[{\"index\":0,\"flags\":8},{\"index\":1,\"flags\":0,\"name\":\"Bo "
         "*Li*\",\"first_name\":\"Bo\",\"last_name\":\"Li\"}],\"message\":{\"index\":41,\"type\":0,\"timestamp\":"
         "1760000000,\"origin\":1,\"payload\":{\"string\":\"See you at the stand-up tomorrow, I will bring the "
         "notes\"}}}" +
         one.substr(after);
}

std::string chatPage() {
  std::string one = conversation();
  if (one.empty()) return "";
  std::string page = "{\"local_start\":0,\"local_count\":50,\"badge_count\":3,\"search_sequence\":9,"
                     "\"initialised\":true,\"total_entries\":120,\"view_sequence\":4,\"results\":[";
  for (int i = 0; i < 50; i++) {
    if (i) page += ",";
    // substr(1, size - 2) strips the outer braces, so {"a":1}, 7 characters long, gives the 5
    // characters "a":1 and the fields join this row's own. The target ids run from 880000000001 to
    // 880000000050.
    page += "{\"avatar\":{\"type\":3,\"colour\":" + std::to_string(1000 + i) + ",\"initials\":\"BL\",\"target_id\":"
            "\"ImConvId-" + std::to_string(880000000001 + i) + "\"},\"index\":" + std::to_string(i) +
            ",\"search_sequence\":" + std::to_string(i) + "," + one.substr(1, one.size() - 2) + "}";
  }
  return page + "]}";
}

std::string memberPage() {
  std::string page = "{\"results\":[";
  for (int i = 0; i < 20; i++) {
    if (i) page += ",";
    // Adding 10 keeps the suffix at two digits, 10 to 29, so the ids are distinct and equally
    // long. Only row 0 has flags 8.
    page += "{\"index\":" + std::to_string(i) + ",\"user_uid\":\"67305985-0c0b0a09080706050e0d" + std::to_string(10 + i) +
            "\",\"name\":\"Member *Number" + std::to_string(i) + "*\",\"first_name\":\"Member\",\"last_name\":\"Number" +
            std::to_string(i) + "\",\"avatar\":{\"type\":0,\"colour\":" + std::to_string(i) +
            ",\"initials\":\"MN\",\"target_id\":\"UID-u" + std::to_string(i) + "\"},\"flags\":" + (i ? "0" : "8") +
            ",\"read_index\":40,\"im_presence\":2,\"change_seq\":" + std::to_string(i + 3) +
            ",\"email\":\"m" + std::to_string(i) + "@example.org\",\"display_address\":\"m" + std::to_string(i) +
            "@example.org\"}";
  }
  return page + "]}";
}

// Decodes once untimed and compares the row count, so a page that decodes only in part is skipped
// instead of giving a figure that looks fast.
template <class Record>
void decodeBeside(benchmark::State &s, const std::string &text, size_t rows,
                  size_t (*count)(const Record &)) {
  rapidjson_peer_steady_heap();
  std::string why;
  std::optional<Record> check = text.empty() ? std::nullopt : readReplyRecord<Record>(text, "BENCH", &why);
  if (!check || count(*check) != rows) {
    s.SkipWithError("the page is missing or does not decode whole");
    return;
  }
  // Shared by the timed loop and the RapidJSON comparison, so both measure the same work,
  // including freeing the record at the end of each call.
  auto decodeOnce = [&] {
    std::optional<Record> record = readReplyRecord<Record>(text, "BENCH", &why);
    benchmark::DoNotOptimize(record);
  };
  double start = thread_cpu_seconds();
  for (auto _ : s) decodeOnce();
  // Read after the loop, when the iteration count is complete: 0.5 s of CPU over 1000 iterations
  // gives 0.0005 s, shown as 0.5 in ms_each.
  double ours = (thread_cpu_seconds() - start) / static_cast<double>(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
  s.counters["page_bytes"] = static_cast<double>(text.size());
  // Runs after the timed loop and after the CPU time is taken, so its extra decodes enter neither
  // figure.
  s.counters["times_rapidjson"] = times_rapidjson_alternating(text, decodeOnce);
  s.counters["ms_each"] = ours * 1000;
}

void BM_ui_reply_chat_page(benchmark::State &s) {
  // The record type is named because a lambda cannot deduce it; having no captures, the lambda
  // converts to the plain function pointer. The 50 must match the loop in chatPage().
  decodeBeside<ImSearchResults>(s, chatPage(), 50, [](const ImSearchResults &r) { return r.results.size(); });
}
BENCHMARK(BM_ui_reply_chat_page)->Unit(benchmark::kMicrosecond);

void BM_ui_reply_member_page(benchmark::State &s) {
  decodeBeside<IMMembers>(s, memberPage(), 20, [](const IMMembers &r) { return r.results.size(); });
}
BENCHMARK(BM_ui_reply_member_page)->Unit(benchmark::kMicrosecond);

void BM_ui_reply_rapidjson_chat_page(benchmark::State &s) {
  rapidjson_peer_steady_heap();
  rapidjson_parse_loop(s, chatPage());
}
BENCHMARK(BM_ui_reply_rapidjson_chat_page)->Unit(benchmark::kMicrosecond);

// The page is built as an argument, before the callee starts, so building it is not timed.
void BM_ui_reply_chat_page_tree(benchmark::State &s) { tree_reader_row(s, chatPage()); }
BENCHMARK(BM_ui_reply_chat_page_tree)->Unit(benchmark::kMicrosecond);




}  // namespace

BENCHMARK_MAIN();
