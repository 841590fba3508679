// The tunnel's RFC 1071 sum beside lwIP's inet_chksum, and byte-stream
// reassembly per record: a whole record at the read offset, and a record
// split over two segments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include "lwip/inet_chksum.h"
}

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_reassembly.h"

namespace {

// The byte at i is i * 131 + 7 cut to eight bits: 7, 138, 13 and so on. As 131 is odd, the values
// repeat only after 256 bytes. The buffer is one byte longer than n; the benchmarks below sum only
// the first n.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n + 1);
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 131 + 7);
  return b;
}

void BM_ChecksumOurs(benchmark::State &state) {
  auto b = pattern((size_t)state.range(0));
  // The complement is taken here because inet_chksum returns its result already complemented; both
  // rows then time a finished checksum. The cast keeps the low 16 bits.
  for (auto _ : state) benchmark::DoNotOptimize((uint16_t)~ptunnel_checksum_sum(b.data(), (size_t)state.range(0), 0));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_ChecksumLwip(benchmark::State &state) {
  auto b = pattern((size_t)state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(inet_chksum(b.data(), (u16_t)state.range(0)));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

BENCHMARK(BM_ChecksumOurs)->Arg(20)->Arg(40)->Arg(576)->Arg(1500);
BENCHMARK(BM_ChecksumLwip)->Arg(20)->Arg(40)->Arg(576)->Arg(1500);

// A 600-byte record: record header, fragmentation header, inner IPv4 packet.
std::vector<uint8_t> record() {
  std::vector<uint8_t> r(600, 0);
  // The length leaves out the 5-byte record header: 595 is 0x0253, stored high byte first as 0x02,
  // 0x53. The inner packet starts at 8, after 3 more bytes, so its own total length at offset 10
  // is 592.
  uint16_t length = 600 - 5;
  r[0] = 0x17, r[1] = 0x03, r[2] = 0x01, r[3] = (uint8_t)(length >> 8), r[4] = (uint8_t)length;
  r[8] = 0x45;
  r[10] = (uint8_t)((length - 3) >> 8), r[11] = (uint8_t)(length - 3);
  return r;
}

void BM_ReassemblyWholeRecord(benchmark::State &state) {
  ptunnel_reassembly *ctx = ptunnel_reassembly_create();
  ptunnel_reassembly_reset(ctx, nullptr);
  auto r = record();
  ptunnel_packet p{r.data(), (int32_t)r.size(), {r.data(), (uint32_t)r.size()}, nullptr, nullptr};
  for (auto _ : state) {
    int32_t offset = 0, length = 0;
    benchmark::DoNotOptimize(ptunnel_reassembly_handle_byte_stream(ctx, &p, &offset, 1000, &length));
  }
  ptunnel_reassembly_destroy(ctx);
}

void BM_ReassemblySplitRecord(benchmark::State &state) {
  ptunnel_reassembly *ctx = ptunnel_reassembly_create();
  ptunnel_reassembly_reset(ctx, nullptr);
  auto r = record();
  std::vector<uint8_t> a(r.begin(), r.begin() + 250), b(r.begin() + 250, r.end()), out(r.size());
  ptunnel_packet pa{a.data(), (int32_t)a.size(), {a.data(), (uint32_t)a.size()}, nullptr, nullptr};
  ptunnel_packet pb{b.data(), (int32_t)b.size(), {b.data(), (uint32_t)b.size()}, nullptr, nullptr};
  uint32_t seq = 1000;
  for (auto _ : state) {
    int32_t offset = 0, length = 0, size = 0;
    ptunnel_reassembly_handle_byte_stream(ctx, &pa, &offset, seq, &length);
    offset = 0;
    ptunnel_reassembly_handle_byte_stream(ctx, &pb, &offset, seq + 250, &length);
    ptunnel_packet h{out.data(), (int32_t)out.size(), {out.data(), (uint32_t)out.size()}, nullptr, nullptr};
    uint32_t at;
    if (ptunnel_reassembly_have_packet(ctx, &size)) ptunnel_reassembly_fetch_packet(ctx, &h, &at);
    // Each pass hands in 250 bytes at seq and 350 at seq + 250, then moves on by 600: 1000 and
    // 1250, then 1600 and 1850. The next record so follows the last without a gap, and seq wraps
    // modulo 2^32.
    seq += (uint32_t)r.size();
  }
  ptunnel_reassembly_destroy(ctx);
}

BENCHMARK(BM_ReassemblyWholeRecord);
BENCHMARK(BM_ReassemblySplitRecord);

}  // namespace

BENCHMARK_MAIN();
