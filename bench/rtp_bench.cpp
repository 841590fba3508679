// RTP headers, media encryption, RTCP parsing and receiver statistics,
// each beside a peer: libre's header and RTCP codecs, OpenSSL EVP with a
// kept key, and libsrtp2.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/rtcp/rtcp.h"
#include "base/rtp/rtp.h"
#include "base/rtp/rtp_encryption.h"
#include "bench/rtp_libre_peer.h"

namespace {

const uint8_t KEY[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
                         0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};

std::vector<uint8_t> rtp_packet(size_t payload, uint16_t seq = 1000) {
  rtp_header_t h{};
  h.payload_type = 0;
  h.sequence_number = seq;
  h.timestamp = 160000;
  h.ssrc = 0x12345678;
  std::vector<uint8_t> p(12 + payload, 0x5A);
  size_t length = 12;
  rtp_header_write(&h, p.data(), &length);
  return p;
}

// ---- headers

void BM_header_read_ours(benchmark::State &state) {
  auto p = rtp_packet(160);
  rtp_header_t h;
  for (auto _ : state) {
    size_t length = p.size();
    benchmark::DoNotOptimize(rtp_header_read(&h, p.data(), &length));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_header_read_ours);

void BM_header_read_libre(benchmark::State &state) {
  auto p = rtp_packet(160);
  for (auto _ : state) benchmark::DoNotOptimize(libre_header_read(p.data(), p.size()));
}
BENCHMARK(BM_header_read_libre);

void BM_header_write_ours(benchmark::State &state) {
  rtp_header_t h{};
  h.marker = 1;
  h.sequence_number = 7;
  h.timestamp = 9;
  h.ssrc = 11;
  uint8_t buf[64];
  for (auto _ : state) {
    size_t length = sizeof buf;
    h.sequence_number++;
    benchmark::DoNotOptimize(rtp_header_write(&h, buf, &length));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_header_write_ours);

void BM_header_write_libre(benchmark::State &state) {
  uint16_t seq = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(libre_header_write(++seq));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_header_write_libre);

// ---- mode 0 beside EVP AES-128-CBC with a kept key

void BM_cbc_ours(benchmark::State &state) {
  auto p = rtp_packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(p.size() + 16);
  rtp_crypt_t crypt;
  rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, KEY, 16);
  for (auto _ : state) {
    rtp_packet_t in{static_cast<int32_t>(p.size()), p.data(), 0, 0};
    rtp_packet_t o{static_cast<int32_t>(out.size()), out.data(), 0, 0};
    benchmark::DoNotOptimize(rtp_packet_encrypt(&crypt, &in, &o));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_cbc_ours)->Arg(160)->Arg(1300);

void BM_cbc_evp(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  size_t padded = (n + 15) / 16 * 16;
  auto p = rtp_packet(padded);
  std::vector<uint8_t> out(p.size());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, KEY, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    std::memcpy(iv, p.data() + 2, 6);  // the same IV work as ours
    std::memcpy(iv + 6, p.data() + 2, 6);
    std::memcpy(iv + 12, p.data() + 2, 4);
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    std::memcpy(out.data(), p.data(), 12);
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, p.data() + 12, static_cast<int>(padded));
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_cbc_evp)->Arg(160)->Arg(1300);

// ---- mode 1 beside libsrtp2 (protect)

void BM_srtp_ours(benchmark::State &state) {
  auto p = rtp_packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(p.size() + 10);
  rtp_crypt_t crypt;
  rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CM, KEY, 30);
  uint16_t seq = 0;
  for (auto _ : state) {
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq++);
    rtp_packet_t in{static_cast<int32_t>(p.size()), p.data(), 0, 0};
    rtp_packet_t o{static_cast<int32_t>(out.size()), out.data(), 0, 0};
    benchmark::DoNotOptimize(rtp_packet_encrypt(&crypt, &in, &o));
    benchmark::ClobberMemory();
  }
  rtp_crypt_deinit(&crypt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_srtp_ours)->Arg(160)->Arg(1300);

void BM_srtp_libsrtp2(benchmark::State &state) {
  static bool once = (srtp_init(), true);
  (void)once;
  auto p = rtp_packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf(p.size() + SRTP_MAX_TRAILER_LEN);
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  uint8_t key[30];
  std::memcpy(key, KEY, 30);
  policy.key = key;
  policy.window_size = 128;
  srtp_t session;
  srtp_create(&session, &policy);
  uint16_t seq = 0;
  for (auto _ : state) {
    // libsrtp2 works in place: the copy stands for our output buffer.
    std::memcpy(buf.data(), p.data(), p.size());
    buf[2] = static_cast<uint8_t>(seq >> 8);
    buf[3] = static_cast<uint8_t>(seq++);
    int len = static_cast<int>(p.size());
    benchmark::DoNotOptimize(srtp_protect(session, buf.data(), &len));
    benchmark::ClobberMemory();
  }
  srtp_dealloc(session);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_srtp_libsrtp2)->Arg(160)->Arg(1300);

// ---- RTCP parsing

std::vector<uint8_t> core_report() {  // SR, RR with one block, SDES with a 33-byte CNAME: 104 bytes
  std::vector<uint8_t> buf(1500);
  rtcp_builder_t b{buf.data(), buf.size(), 0};
  static rtcp_sr_t sr;
  sr.ssrc = 1;
  rtcp_packet_add_sr(&b, &sr);
  static rtcp_rr_t rr;
  rr.ssrc = 1;
  rr.report_count = 1;
  rr.report_blocks[0].ssrc = 2;
  rtcp_packet_add_rr(&b, &rr);
  static rtcp_sdes_t sdes;
  sdes.chunk_count = 1;
  sdes.chunks[0].ssrc = 1;
  sdes.chunks[0].item_count = 1;
  sdes.chunks[0].items[0].type = RTCP_SDES_CNAME;
  sdes.chunks[0].items[0].length = 33;
  std::memset(sdes.chunks[0].items[0].text, 'c', 33);
  rtcp_packet_add_sdes(&b, &sdes);
  buf.resize(static_cast<size_t>(b.length));
  return buf;
}

std::vector<uint8_t> big_report() {  // RR with 31 blocks, SDES of 10 chunks of 10 items
  std::vector<uint8_t> buf(40000);
  rtcp_builder_t b{buf.data(), buf.size(), 0};
  static rtcp_rr_t rr;
  rr.report_count = 31;
  rtcp_packet_add_rr(&b, &rr);
  static rtcp_sdes_t sdes;
  sdes.chunk_count = 10;
  for (auto &c : sdes.chunks) {
    c.item_count = 10;
    for (auto &i : c.items) {
      i.type = RTCP_SDES_NOTE;
      i.length = 20;
      std::memset(i.text, 'n', 20);
    }
  }
  rtcp_packet_add_sdes(&b, &sdes);
  buf.resize(static_cast<size_t>(b.length));
  return buf;
}

void parse_ours(benchmark::State &state, const std::vector<uint8_t> &data) {
  static rtcp_parse_state_t ps;
  for (auto _ : state) {
    std::memset(&ps, 0, offsetof(rtcp_parse_state_t, body));
    do benchmark::DoNotOptimize(rtcp_parse(data.data(), data.size(), false, &ps));
    while (ps.more);
    benchmark::ClobberMemory();
  }
}

void parse_libre(benchmark::State &state, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> copy = data;
  for (auto _ : state) benchmark::DoNotOptimize(libre_rtcp_decode_all(copy.data(), copy.size()));
}

void BM_rtcp_parse_core_ours(benchmark::State &state) { parse_ours(state, core_report()); }
void BM_rtcp_parse_core_libre(benchmark::State &state) { parse_libre(state, core_report()); }
void BM_rtcp_parse_big_ours(benchmark::State &state) { parse_ours(state, big_report()); }
void BM_rtcp_parse_big_libre(benchmark::State &state) { parse_libre(state, big_report()); }
BENCHMARK(BM_rtcp_parse_core_ours);
BENCHMARK(BM_rtcp_parse_core_libre);
BENCHMARK(BM_rtcp_parse_big_ours);
BENCHMARK(BM_rtcp_parse_big_libre);

// ---- receiver statistics

void BM_recv_stats_update(benchmark::State &state) {
  rtcp_recv_stats_t stats;
  rtcp_recv_stats_reset(&stats, 8000);
  rtp_header_t h{};
  h.ssrc = 1;
  for (auto _ : state) {
    h.sequence_number++;
    h.timestamp += 160;
    benchmark::DoNotOptimize(rtcp_recv_stats_update_rtp(&stats, &h, false));
  }
}
BENCHMARK(BM_recv_stats_update);

}  // namespace

BENCHMARK_MAIN();
