// The state document with everything in it (filter "all", the full client):
// three calls of 99 participants each and valid audio and video statistics,
// rendered and written as the long-poll answers it, beside RapidJSON building
// and writing the same document. And the action pass when nothing happens:
// the polls every pass runs before its actions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "bench/rapidjson_peer.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model.h"
#include "phone/media/media_state.h"
#include "tests/support/action_test_support.h"
#include "tests/support/test_clock.h"

namespace {

void set_text(qz_wchar *field, const std::string &text, size_t bold_from = std::string::npos) {
  std::vector<qz_wchar> w(text.size() + 1);
  qz_mbstowcs(w.data(), text.c_str(), w.size());
  size_t n = 0;
  for (; w[n] && n < MODEL_TEXT_LEN - 1; n++) field[n] = n >= bold_from ? w[n] | 0x80000000u : w[n];
  field[n] = 0;
}

// Three conference calls, each with 99 participants whose surnames are
// bold, the first one active, every media stream running.
void fill_model() {
  model_phone_t *phone = model_get_phone();
  model_reset_calls();
  phone->capabilities_received = 1;
  phone->capability_mask_1 = (1u << 8) | (1u << 12) | (1u << 16);
  phone->evsip_version[1] = 15;
  phone->owner.uid_valid = 1;
  for (uint8_t i = 0; i < 15; i++) phone->owner.uid[i] = static_cast<uint8_t>(i + 1);
  phone->owner.avatar_data_present = 1;
  set_text(phone->owner.initials, "AE");
  phone->owner.colour = 3368601;
  for (uint32_t c = 0; c < 3; c++) {
    model_call_t *call = model_new_call(101 + c);
    call->local_id = 1 + c;
    call->local_state = CALL_LOCAL_STATE_NORMAL;
    call->evsip_state = CALL_STATE_INCALL;
    call->conf_state = CONF_STATE_CONFERENCE;
    call->conference_id = 555 + c;
    call->recording_state = 3;
    call->start_time = 1700000000;
    set_text(call->conf_title, "Weekly sync " + std::to_string(c), 0);
    call->conference_buttons[CONFERENCE_BUTTON_LAYOUT] = 1;
    if (c == 0) phone->active_call = call;
    for (uint32_t p = 0; p < MODEL_MAX_PARTICIPANTS; p++) {
      model_participant_t *part = model_new_participant(call, 1 + p);
      std::string first = "Participant" + std::to_string(p) + " ";
      set_text(part->name, first + "Example-\xC3\xA9t\xC3\xA9", first.size());
      set_text(part->number, std::to_string(200000 + c * 1000 + p));
      set_text(part->label, "mobile");
      part->state = CALL_STATE_INCALL;
      part->video_muted = p % 3 == 0;
      part->has_user_uid = 1;
      memset(part->user_uid, static_cast<int>(0x11 + p), sizeof part->user_uid);
    }
  }
  for (auto &s : phone->streams) {
    s.valid = 1;
    s.codec = 96;
  }
  phone->streams[MODEL_STREAM_PC].direction = MEDIA_DIRECTION_RX;
}

void empty_model() {
  model_phone_t *phone = model_get_phone();
  phone->active_call = nullptr;
  model_reset_calls();
  for (auto &s : phone->streams) s.valid = 0;
}

// The document as the local API writes it, from one request.
std::string render_all(uint64_t features) {
  test_action t(R"({"action":"state","filter":"all"})");
  t.a.features = features;
  t.step();
  char *text = nullptr;
  std::string out;
  if (arbitree_to_json_dynamic(t.a.response, &text, 4096, 0) == ERROR_SUCCESS) out = text;
  small_free(text);
  return out;
}

// Statistics become valid with two passes 1.5 s apart.
struct full_document {
  full_document() {
    fill_model();
    state_update_poll();
    clock.advance(qz_dur_from_ms(1500));
    state_update_poll();
    text = render_all(ecapi_user_to_feature_mask(4));
    // The user interface's decoding benchmark reads this document as written
    // once here (QZ_STATE_DOCUMENT_FIXTURE names the file).
    if (const char *path = getenv("QZ_STATE_DOCUMENT_FIXTURE")) std::ofstream(path) << text;
  }
  ~full_document() { empty_model(); }
  internal_test_clock clock;
  std::string text;
};

// RapidJSON's time for one document, over reps runs.
double rapidjson_seconds_each(const std::string &text, int reps) {
  rapidjson::Document source;
  source.Parse(text.c_str());
  double start = thread_cpu_seconds();
  for (int i = 0; i < reps; i++) rapidjson_build_and_write(source);
  return (thread_cpu_seconds() - start) / reps;
}

bool complete(const std::string &doc) {
  return doc.find("\"stats\"") != std::string::npos && doc.find("Participant98 Example") != std::string::npos;
}

void BM_state_document_ours(benchmark::State &s) {
  full_document doc;
  if (!complete(doc.text)) {
    s.SkipWithError(("the document lacks calls or statistics: " + doc.text.substr(0, 400)).c_str());
    return;
  }
  uint64_t features = ecapi_user_to_feature_mask(4);
  size_t bytes = 0;
  double start = thread_cpu_seconds();
  for (auto _ : s) {
    test_action t(R"({"action":"state","filter":"all"})");
    t.a.features = features;
    t.step();
    char *text = nullptr;
    if (arbitree_to_json_dynamic(t.a.response, &text, 4096, 0) != ERROR_SUCCESS) s.SkipWithError("not written");
    bytes = strlen(text);
    benchmark::DoNotOptimize(text);
    small_free(text);
  }
  double ours = (thread_cpu_seconds() - start) /
                static_cast<double>(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
  s.counters["document_bytes"] = static_cast<double>(bytes);
  s.counters["times_rapidjson"] = ours / rapidjson_seconds_each(doc.text, 200);
}
BENCHMARK(BM_state_document_ours)->Unit(benchmark::kMicrosecond);

void BM_state_document_rapidjson(benchmark::State &s) {
  full_document doc;
  rapidjson::Document source;
  if (source.Parse(doc.text.c_str()).HasParseError()) {
    s.SkipWithError("the document does not parse");
    return;
  }
  size_t bytes = 0;
  for (auto _ : s) bytes = rapidjson_build_and_write(source);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
}
BENCHMARK(BM_state_document_rapidjson)->Unit(benchmark::kMicrosecond);

// An action pass with no call and nothing changing: every part's poll.
void BM_idle_action_pass(benchmark::State &s) {
  empty_model();
  state_update_poll();  // the polls settle
  for (auto _ : s) state_update_poll();
}
BENCHMARK(BM_idle_action_pass)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
