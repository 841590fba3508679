// Checksums and encodings beside zlib and OpenSSL doing the same work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/hash/base64.h"
#include "base/hash/crc32.h"
#include "base/hash/hmac.h"
#include "base/hash/lookup3.h"

namespace {

const std::vector<uint8_t> &payload(size_t n) {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1 << 16);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 131 + 7);
    return d;
  }();
  (void)n;
  return data;
}

void BM_crc32_ours(benchmark::State &s) {
  auto &d = payload(0);
  size_t n = static_cast<size_t>(s.range(0));
  for (auto _ : s) benchmark::DoNotOptimize(crc32_calculate(d.data(), static_cast<int64_t>(n)));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n));
}
void BM_crc32_zlib(benchmark::State &s) {
  auto &d = payload(0);
  size_t n = static_cast<size_t>(s.range(0));
  for (auto _ : s) benchmark::DoNotOptimize(crc32(0, d.data(), static_cast<uInt>(n)));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n));
}
BENCHMARK(BM_crc32_ours)->Arg(64)->Arg(65536);
BENCHMARK(BM_crc32_zlib)->Arg(64)->Arg(65536);

void BM_lookup3(benchmark::State &s) {
  auto &d = payload(0);
  for (auto _ : s) benchmark::DoNotOptimize(jenkins_lookup3_hash(d.data(), 64));
}
BENCHMARK(BM_lookup3);

void BM_hmac_sha1_ours(benchmark::State &s) {
  auto &d = payload(0);
  uint8_t mac[20];
  for (auto _ : s) hmac_sha1(d.data(), 1200, "0123456789abcdef", 16, mac);
}
void BM_hmac_sha1_context_ours(benchmark::State &s) {
  auto &d = payload(0);
  uint8_t mac[10];
  hmac_sha1_context ctx;
  hmac_sha1_init(&ctx, "0123456789abcdef", 16);
  for (auto _ : s) {
    hmac_sha1_update(&ctx, d.data(), 1200);
    hmac_sha1_finish(&ctx, mac, 10);
    hmac_sha1_reset(&ctx);
  }
  hmac_sha1_deinit(&ctx);
}
void BM_hmac_sha1_openssl(benchmark::State &s) {
  auto &d = payload(0);
  uint8_t mac[20];
  unsigned int n;
  for (auto _ : s) HMAC(EVP_sha1(), "0123456789abcdef", 16, d.data(), 1200, mac, &n);
}
BENCHMARK(BM_hmac_sha1_ours);
BENCHMARK(BM_hmac_sha1_context_ours);
BENCHMARK(BM_hmac_sha1_openssl);

void BM_pbkdf2_sha256_ours(benchmark::State &s) {
  uint8_t key[32];
  for (auto _ : s) pkcs5_pbkdf2_hmac("password", 8, "salt", 4, key, 32, 1000, hmac_sha256, 32);
}
void BM_pbkdf2_sha256_openssl(benchmark::State &s) {
  uint8_t key[32];
  for (auto _ : s)
    PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char *>("salt"), 4, 1000, EVP_sha256(), 32,
                      key);
}
BENCHMARK(BM_pbkdf2_sha256_ours);
BENCHMARK(BM_pbkdf2_sha256_openssl);

void BM_base64_encode_ours(benchmark::State &s) {
  auto &d = payload(0);
  std::string out(d.size() * 2, '\0');
  for (auto _ : s) benchmark::DoNotOptimize(base64_encode_blob_no_newlines(out.data(), d.data(), d.size()));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.size()));
}
void BM_base64_encode_openssl(benchmark::State &s) {
  auto &d = payload(0);
  std::string out(d.size() * 2, '\0');
  for (auto _ : s)
    benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), d.data(),
                                             static_cast<int>(d.size())));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.size()));
}
void BM_base64_decode_ours(benchmark::State &s) {
  auto &d = payload(0);
  std::string text(d.size() * 2, '\0');
  text.resize(base64_encode_blob_no_newlines(text.data(), d.data(), d.size()));
  std::vector<uint8_t> out(d.size() + 4);
  for (auto _ : s) benchmark::DoNotOptimize(base64_decode_blob(out.data(), text.data(), text.size()));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.size()));
}
void BM_base64_decode_openssl(benchmark::State &s) {
  auto &d = payload(0);
  std::string text(d.size() * 2, '\0');
  text.resize(base64_encode_blob_no_newlines(text.data(), d.data(), d.size()));
  std::vector<uint8_t> out(d.size() + 4);
  for (auto _ : s)
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                             static_cast<int>(text.size())));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.size()));
}
BENCHMARK(BM_base64_encode_ours);
BENCHMARK(BM_base64_encode_openssl);
BENCHMARK(BM_base64_decode_ours);
BENCHMARK(BM_base64_decode_openssl);

}  // namespace

BENCHMARK_MAIN();
