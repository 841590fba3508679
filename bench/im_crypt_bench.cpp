// Message encryption beside OpenSSL's own AES-128-CTR (the goal: at least
// 0.8 of its rate over 64 KiB), and building a 4,000-character message with
// a reply and mentions, counting heap allocations per message (the goal:
// the message record alone).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hash/aes.h"
#include "base/qzc/os/alloc.h"
#include "bench/allocation_counter.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_records.h"
#include "tests/support/im_counter_store.h"

namespace {

constexpr size_t SIZE = 64 * 1024;
const uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_AesCtrCrypt64K(benchmark::State &state) {
  std::vector<uint8_t> in(SIZE, 0x5a), out(SIZE);
  aes_encrypt_ctx ctx{};
  aes_encrypt_key128(KEY, &ctx);
  uint8_t counter[16] = {};
  for (auto _ : state) {
    aes_ctr_crypt(in.data(), out.data(), SIZE, counter, aes_ctr_increment_be32, &ctx);
    benchmark::DoNotOptimize(out.data());
  }
  aes_encrypt_key_release(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}
BENCHMARK(BM_AesCtrCrypt64K);

void BM_EvpAes128Ctr64K(benchmark::State &state) {
  std::vector<uint8_t> in(SIZE, 0x5a), out(SIZE);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EVP_EncryptInit_ex2(ctx, EVP_aes_128_ctr(), KEY, iv, nullptr);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(SIZE));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}
BENCHMARK(BM_EvpAes128Ctr64K);

void BM_SendMessage4000WithReplyAndMentions(benchmark::State &state) {
  im_counter_store store;
  if (!store.start()) {
    state.SkipWithError("the message counter did not start");
    return;
  }
  im_conversation c = {};
  c.id = 9;
  memcpy(c.encryption_key, KEY, 16);
  im_subscription_data s = {42, true, nullptr, nullptr, nullptr};
  std::string text(4000, 'x');
  std::string quoted(200, 'q');
  im_message m = {};
  m.type = IM_MESSAGE_STRING;
  m.payload_string = text.data();
  m.metadata.version = 1;
  m.metadata.reply.index = 10;
  m.metadata.reply.payload.string = quoted.data();
  message_mention mentions[8] = {};
  for (auto &x : mentions) dlist_push_back_i(&m.metadata.mentions, &x);
  uint64_t builds = 0, before = allocations.load();
  for (auto _ : state) {
    if (builds % 128 == 0) {
      // The next counter block is written on the store's loop meanwhile.
      state.PauseTiming();
      uint64_t held = allocations.load();
      qzloop_step(store.loop, 0);
      before += allocations.load() - held;
      state.ResumeTiming();
    }
    controller_message_t *msg = controller_im_send_message(&c, &s, &m);
    if (!msg) {
      // The next counter block is written on the store's loop.
      state.PauseTiming();
      uint64_t held = allocations.load();
      store.run_until(im_crypt_counter_ready, 5000);
      before += allocations.load() - held;
      state.ResumeTiming();
      continue;
    }
    builds++;
    small_free(msg);
  }
  state.counters["allocations_per_message"] =
      builds ? static_cast<double>(allocations.load() - before) / static_cast<double>(builds) : 0;
}
BENCHMARK(BM_SendMessage4000WithReplyAndMentions);

}  // namespace

BENCHMARK_MAIN();
