// The user interface's whole send path (dictionary, tag, log line, body,
// POST, reply parse) against nginx answering a fixed JSON object, beside a
// bare libcurl POST loop of the same body on one kept-alive connection.
// Counters: sends per second and 99th-percentile latency of each; the last
// line gives the ratio of the two rates.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/wrk_runner.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "tests/support/free_port.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *REPLY = R"({"error_code":0,"result":{"callid":12,"state":"ringing"}})";

struct Nginx {
  Nginx() {
    char tmpl[] = "/tmp/ui_send_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    port = free_tcp_port();
    std::ofstream(dir / "nginx.conf") << "worker_processes 1;\nerror_log " << (dir / "nginx.err").string()
                                      << ";\npid " << (dir / "nginx.pid").string()
                                      << ";\nevents {}\nhttp {\n access_log off;\n keepalive_requests 1000000;\n"
                                         " server {\n  listen 127.0.0.1:"
                                      << port << ";\n  location /action { default_type application/json; return 200 '"
                                      << REPLY << "'; }\n }\n}\n";
    pid = wrk_runner::spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                            (dir / "nginx.txt").string());
    for (int i = 0; i < 100 && !wrk_runner::answers(url(), dir); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Logger::shared().open((dir / "ui_log.txt").string());
    EcapiHttpHandler::shared().setPort(port);
  }
  ~Nginx() {
    wrk_runner::stop(pid);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/action"; }
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
};

Nginx &nginx() {
  static Nginx n;
  return n;
}

double rates[2];

void report(benchmark::State &state, std::vector<double> &micros, int which) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  double total = 0;
  for (double m : micros) total += m;
  rates[which] = 1e6 * static_cast<double>(micros.size()) / total;
  state.counters["sends_per_s"] = rates[which];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

JsonObject arguments() {
  JsonObject args;
  args.set("callid", 12);
  args.set("number", "2002");
  args.set("call_type", 0);
  return args;
}

void BM_ui_send_path(benchmark::State &state) {
  nginx();
  ActionCommand command("dial", arguments());
  std::vector<double> micros;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    std::optional<JsonObject> reply = command.send();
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

size_t keep(char *bytes, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(bytes, size * count);
  return size * count;
}

void BM_bare_curl_post(benchmark::State &state) {
  nginx();
  CURL *c = curl_easy_init();
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  std::string body = R"({"action":"dial","callid":12,"number":"2002","call_type":0,"request_tag":"1@1.5"})";
  std::string url = nginx().url(), reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  std::vector<double> micros;
  for (auto _ : state) {
    reply.clear();
    auto began = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(c);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    if (code != CURLE_OK) {
      state.SkipWithError("bare POST failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  report(state, micros, 1);
}

BENCHMARK(BM_ui_send_path)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_bare_curl_post)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rates[0] > 0 && rates[1] > 0) printf("send path / bare POST rate: %.2f\n", rates[0] / rates[1]);
  return 0;
}
