// The HTTP client beside its peers: a 100 MB loopback download from nginx
// beside curl -o /dev/null (wall and CPU time), and the response-header
// parser beside libhttp-parser on one corpus, fed whole and a byte at a time.

#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzurl/http_client.h"
#include "base/qzurl/qzurl_request_builder.h"
#include "tests/support/nginx_server.h"

namespace {

const std::vector<std::string> &corpus() {
  static const std::vector<std::string> c = {
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 104857600\r\n"
      "Last-Modified: Sun, 13 Dec 2026 16:59:00 GMT\r\nConnection: keep-alive\r\nETag: \"6578a1b4-6400000\"\r\n"
      "Accept-Ranges: bytes\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nServer: nginx/1.22.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 100\r\nContent-Range: bytes 100-199/1000\r\nConnection: keep-alive\r\n\r\n",
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
      "Connection: keep-alive\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nServer: nginx/1.22.1\r\nContent-Type: text/html\r\nContent-Length: 153\r\n"
      "Connection: keep-alive\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: https://files.test/builds/quorvane-2.20.46.zip\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\nX-QZ-REQ: 5f1c2a\r\nX-QZ-SERVER: cfg-3\r\n"
      "Content-Length: 0\r\n\r\n",
  };
  return c;
}

size_t corpus_bytes() {
  size_t n = 0;
  for (const auto &m : corpus()) n += m.size();
  return n;
}

// Ours, as the engine drives it: the unconsumed bytes are offered again
// after each read, here of `step` bytes.
void ours(benchmark::State &state, size_t step) {
  for (auto _ : state) {
    for (const auto &m : corpus()) {
      // Allocated per response, as the engine does.
      auto *r = static_cast<qzurl_http_response *>(small_alloc(sizeof(qzurl_http_response)));
      memset(static_cast<void *>(r), 0, sizeof(*r));
      size_t consumed = 0, have = 0;
      error_code e = ERROR_TRY_AGAIN;
      while (e == ERROR_TRY_AGAIN && have < m.size()) {
        have = std::min(m.size(), have + step);
        size_t used = 0;
        e = qzurl_http_parse_header(r, m.data() + consumed, have - consumed, &used);
        consumed += used;
      }
      if (e != ERROR_SUCCESS || qzurl_http_client_response_examine_headers(r, 0) != ERROR_SUCCESS)
        state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(r->length);
      qzurl_http_response_free(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}

// The peer, keeping copies of the names and values as ours does.
struct peer_state {
  std::string field, value, names, values;
  bool done = false;
};

int on_field(http_parser *p, const char *at, size_t n) {
  static_cast<peer_state *>(p->data)->names.append(at, n);
  return 0;
}
int on_value(http_parser *p, const char *at, size_t n) {
  static_cast<peer_state *>(p->data)->values.append(at, n);
  return 0;
}
int on_headers_complete(http_parser *p) {
  static_cast<peer_state *>(p->data)->done = true;
  return 1;
}

void peer(benchmark::State &state, size_t step) {
  http_parser_settings settings{};
  settings.on_header_field = on_field;
  settings.on_header_value = on_value;
  settings.on_headers_complete = on_headers_complete;
  peer_state s;
  for (auto _ : state) {
    for (const auto &m : corpus()) {
      http_parser p;
      http_parser_init(&p, HTTP_RESPONSE);
      p.data = &s;
      s.done = false;
      s.names.clear();
      s.values.clear();
      for (size_t at = 0; at < m.size() && !s.done; at += step) {
        size_t n = std::min(step, m.size() - at);
        http_parser_execute(&p, &settings, m.data() + at, n);
        if (HTTP_PARSER_ERRNO(&p) != HPE_OK && !s.done) state.SkipWithError("peer parse failed");
      }
      benchmark::DoNotOptimize(p.content_length);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}

void BM_Headers_Ours_Whole(benchmark::State &state) { ours(state, SIZE_MAX / 2); }
void BM_Headers_HttpParser_Whole(benchmark::State &state) { peer(state, SIZE_MAX / 2); }
void BM_Headers_Ours_ByteAtATime(benchmark::State &state) { ours(state, 1); }
void BM_Headers_HttpParser_ByteAtATime(benchmark::State &state) { peer(state, 1); }
BENCHMARK(BM_Headers_Ours_Whole);
BENCHMARK(BM_Headers_HttpParser_Whole);
BENCHMARK(BM_Headers_Ours_ByteAtATime);
BENCHMARK(BM_Headers_HttpParser_ByteAtATime);

// One nginx for the downloads, with a 100 MB file.
struct download_server {
  test_pki pki;
  std::unique_ptr<nginx_server> nginx;
  static constexpr size_t SIZE = 100u << 20;
  download_server() {
    if (!pki.ok) return;
    nginx = std::make_unique<nginx_server>(pki);
    if (!nginx->ok) return;
    std::string data(SIZE, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = random();
      memcpy(&data[i], &v, 8);
    }
    write_file(nginx->www + "/big.bin", data);
  }
  bool ok() const { return nginx && nginx->ok; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(nginx->port) + "/big.bin"; }
};

download_server &server() {
  static download_server s;
  return s;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Download100MB_Ours(benchmark::State &state) {
  if (!server().ok()) return state.SkipWithError("nginx did not start");
  debug_set_all(debug_stderr, DEBUG_LEVEL_ERROR);
  qzloop *loop = nullptr;
  qzloop_create(&loop);
  FILE *sink = fopen("/dev/null", "wb");
  double cpu = 0;
  for (auto _ : state) {
    bool done = false, success = false;
    struct result {
      bool *done, *success;
    } r{&done, &success};
    qzurl_request_builder b;
    double cpu_before = cpu_seconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    qzurl_request_builder_create(&b)
        ->set_url(&b, server().url().c_str())
        ->set_qzloop(&b, loop)
        ->set_response_data_file(&b, sink)
        ->set_callback(
            &b,
            [](qzurl_response_handle h, void *arg) {
              auto *r = static_cast<result *>(arg);
              *r->done = true;
              *r->success = qzurl_request_response_get_success(h);
            },
            &r);
    qzurl_request_perform(&b);
    while (!done) qzloop_step(loop, 100);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_before;
    if (!success) state.SkipWithError("download failed");
  }
  qzurl_connection_pool_handle pool{loop, 0};
  qzurl_connection_pool_search_and_destroy(&pool);
  qzloop_run_outstanding(loop, 20, nullptr);
  qzloop_destroy(loop);
  fclose(sink);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_server::SIZE));
}

void BM_Download100MB_Curl(benchmark::State &state) {
  if (!server().ok()) return state.SkipWithError("nginx did not start");
  double cpu = 0;
  for (auto _ : state) {
    double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    bool ok = test_run({"curl", "-sS", "-o", "/dev/null", server().url()});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    if (!ok) state.SkipWithError("curl failed");
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_server::SIZE));
}

BENCHMARK(BM_Download100MB_Ours)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download100MB_Curl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
