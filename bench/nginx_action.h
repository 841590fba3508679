#pragma once
// nginx on loopback answering the local API's path with one fixed JSON
// reply, the user interface's transport pointed at it and its log in the
// same temporary folder: the far end for benchmarks of the send path.
// Beside it, the peer: a bare libcurl POST loop on one kept-alive
// connection.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrk_runner.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "tests/support/free_port.h"

struct NginxAction {
  explicit NginxAction(const char *name, const std::string &reply) {
    std::string tmpl = "/tmp/" + std::string(name) + ".XXXXXX";
    dir = mkdtemp(tmpl.data());
    port = free_tcp_port();
    std::ofstream(dir / "nginx.conf") << wrk_runner::nginx_conf_head(dir)
                                      << " keepalive_requests 1000000;\n server {\n  listen 127.0.0.1:" << port
                                      << ";\n  location /action { default_type application/json; return 200 '"
                                      << reply << "'; }\n }\n}\n";
    pid = wrk_runner::spawn_nginx(dir);
    ready = pid > 0 && wrk_runner::poll_within(20, [&] { return wrk_runner::answers(url(), dir); });
    Logger::shared().open((dir / "ui_log.txt").string());
    EcapiHttpHandler::shared().setPort(port);
  }
  ~NginxAction() {
    wrk_runner::stop(pid);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/action"; }
  // Why a row cannot run, or empty: nginx missing is a skip, nginx that did
  // not answer an error.
  std::string notReady() const {
    if (ready) return "";
    if (wrk_runner::program_path("nginx").empty()) return "skipped: nginx is not installed";
    return "nginx did not answer: " + wrk_runner::slurp(dir / "nginx.err").substr(0, 400);
  }
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;
  bool ready = false;
};

// POSTs body to url once per iteration; each one's time in microseconds.
inline std::vector<double> bare_curl_posts(benchmark::State &state, const std::string &url, const std::string &body) {
  CURL *c = curl_easy_init();
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *bytes, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(bytes, size * count);
    return size * count;
  });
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
  return micros;
}
