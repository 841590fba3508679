// The user interface's whole send path (dictionary, tag, log line, body,
// POST, reply parse) against nginx answering a fixed JSON object, beside a
// bare libcurl POST loop of the same body on one kept-alive connection.
// Counters: sends per second and 99th-percentile latency of each; the last
// line gives the ratio of the two rates. The body rows time one request's
// dictionary, tag and body text alone: a message and a new meeting.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx_action.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "tests/support/free_port.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *REPLY = R"({"error_code":0,"result":{"callid":12,"state":"ringing"}})";

// Built on the first call and shared by both send rows, so each row asks notReady() before it uses
// the server.
NginxAction &nginx() {
  static NginxAction n("ui_send_bench", REPLY);
  return n;
}

// Index 0 is the whole send path, 1 the bare POST. The library may call a row several times while
// it settles the iteration count, and the last call's rate stays. A row that was filtered out or
// skipped at its start leaves 0.
double rates[2];

// The rate comes from the summed send times, not from the loop's own clock: four sends of 250 us
// each give 1e6 * 4 / 1000 = 4000 per second. Sorts the caller's vector in place.
void report(benchmark::State &state, std::vector<double> &micros, int which) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  double total = 0;
  for (double m : micros) total += m;
  rates[which] = 1e6 * static_cast<double>(micros.size()) / total;
  state.counters["sends_per_s"] = rates[which];
  // With 200 samples this reads index 198. The index stays below the size for any non-empty
  // vector, and the return above keeps empty ones out.
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

JsonBuilder arguments() {
  JsonBuilder args;
  args.set("callid", 12);
  args.set("number", "2002");
  args.set("call_type", 0);
  return args;
}

void BM_ui_send_path(benchmark::State &state) {
  if (std::string why = nginx().notReady(); !why.empty()) return state.SkipWithError(why.c_str());
  ActionCommand command("dial", arguments());
  std::vector<double> micros;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    std::optional<JsonDocument> reply = command.send();
    // The sample ends before the reply is checked or destroyed, so neither counts as send time.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    if (!reply) {
      state.SkipWithError("no reply from nginx");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  Logger::shared().flush();
  report(state, micros, 0);
}

void BM_bare_curl_post(benchmark::State &state) {
  if (std::string why = nginx().notReady(); !why.empty()) return state.SkipWithError(why.c_str());
  // This literal repeats the fields of arguments() by hand, with an action and a tag. Change both
  // together, or the two rates stop comparing like with like.
  std::vector<double> micros = bare_curl_posts(
      state, nginx().url(), R"({"action":"dial","callid":12,"number":"2002","call_type":0,"request_tag":"1@1.5"})");
  report(state, micros, 1);
}

ConferenceSettings meeting() {
  ConferenceSettings s;
  s.title = "Quarterly planning \"Q3\"";
  // The space after \xA9 ends the hex escape; a hex digit in its place would be read as part of
  // it.
  s.description = "Agenda:\n1. Numbers\n2. Caf\xC3\xA9 budget";
  s.timezone = "Europe/London";
  s.start = "2026-12-21T10:00:00";
  s.end = "2026-12-21T11:30:00";
  for (const char *who : {"ann@example.com", "bob@example.com", "cyd@example.com", "dee@example.com"})
    s.participants.push_back(ConferenceParticipant{who, {}, {}, "none", {}});
  ConferenceRepetition r;
  r.frequency = ConferenceRepetition::Frequency::weekly;
  r.interval = 1;
  r.daysOfWeekMask = 6;
  s.repetition = r;
  s.sendEmails = true;
  return s;
}

// The command is built once by the caller, outside the timing; the dictionary is made afresh on
// each pass because the tag is written into it.
void bodyOf(benchmark::State &state, const EcapiCommand &command) {
  for (auto _ : state) {
    auto dict = command.toDict();
    dict.set("request_tag", "4711@1547139834.25");
    std::optional<std::string> body = dataToJson(dict);
    benchmark::DoNotOptimize(body);
  }
}

void BM_ui_request_body_message(benchmark::State &state) {
  bodyOf(state, SendMessageCommand("5764607523034234881", "See you at ten \xE2\x80\x94 room \"Ash\", floor 2"));
}

void BM_ui_request_body_meeting(benchmark::State &state) { bodyOf(state, ConferenceCreate(meeting())); }

BENCHMARK(BM_ui_request_body_message);
BENCHMARK(BM_ui_request_body_meeting);
// Wall time decides the run length, since a send also waits on the server without using this
// thread's processor time.
BENCHMARK(BM_ui_send_path)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_bare_curl_post)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Rates of 8000 and 10000 print 0.80; without both rates there is no ratio line.
  if (rates[0] > 0 && rates[1] > 0) printf("send path / bare POST rate: %.2f\n", rates[0] / rates[1]);
  return 0;
}
