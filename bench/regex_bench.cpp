// Pattern matching and address parsing beside the standard library and libc.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <regex>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/regex/sregex.h"

namespace {

const char *const IPV4 = R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)";
const char *const URL = "(http|https)://([^/]+)((?:/.*)?)";
const char *const URL_TEXT = "https://provisioning.example.invalid/pasta/v1/devices/registration?x=1";

void BM_sregex_ipv4(benchmark::State &s) {
  const char *error;
  sregex_prog *p = sregex_compile(IPV4, 0, &error);
  sregex_match_result r;
  for (auto _ : s) benchmark::DoNotOptimize(sregex_match(p, "192.168.100.200", &r, 0));
  sregex_free(p);
}
void BM_std_regex_ipv4(benchmark::State &s) {
  std::regex re(IPV4);
  std::cmatch m;
  for (auto _ : s) benchmark::DoNotOptimize(std::regex_search("192.168.100.200", m, re));
}
void BM_sregex_url(benchmark::State &s) {
  const char *error;
  sregex_prog *p = sregex_compile(URL, 0, &error);
  sregex_match_result r;
  for (auto _ : s) benchmark::DoNotOptimize(sregex_match(p, URL_TEXT, &r, 0));
  sregex_free(p);
}
void BM_std_regex_url(benchmark::State &s) {
  std::regex re(URL);
  std::cmatch m;
  for (auto _ : s) benchmark::DoNotOptimize(std::regex_search(URL_TEXT, m, re));
}
BENCHMARK(BM_sregex_ipv4);
BENCHMARK(BM_std_regex_ipv4);
BENCHMARK(BM_sregex_url);
BENCHMARK(BM_std_regex_url);

void BM_sock_addr_parse_v6(benchmark::State &s) {
  qz_sock_addr a;
  for (auto _ : s) benchmark::DoNotOptimize(qz_sock_addr_parse_str(&a, "fe80::1:2:3:4:5060"));
}
void BM_inet_pton_v6(benchmark::State &s) {
  in6_addr a;
  for (auto _ : s) benchmark::DoNotOptimize(inet_pton(AF_INET6, "fe80::1:2:3:4", &a));
}
BENCHMARK(BM_sock_addr_parse_v6);
BENCHMARK(BM_inet_pton_v6);

}  // namespace

BENCHMARK_MAIN();
