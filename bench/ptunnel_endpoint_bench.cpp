// Packing and unpacking per inner packet on a connected type-2 endpoint
// (one 1,000-byte packet, 32 packets of 20 bytes, 1,500 bytes in three parts
// at MTU 576), each beside memcpy of the same bytes from the same buffers.
// Buffers come from a fixed pool; the allocations counter is alloc_packet's
// calls per iteration.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/tunnel/ptunnel.h"

namespace {

constexpr size_t kHeadroom = 64, kBuffer = TUNNELLED_PACKET_SIZE + kHeadroom;

struct pool {
  std::vector<uint8_t *> free_list;
  int64_t allocs = 0;
  pool() {
    for (int i = 0; i < 256; i++) free_list.push_back(static_cast<uint8_t *>(aligned_alloc(64, kBuffer)));
  }
  ~pool() {
    for (auto *b : free_list) ::free(b);
  }
} buffers;

void alloc_packet(ptunnel_packet *out, ptunnel *, int32_t size) {
  out->data = nullptr;
  if (size > TUNNELLED_PACKET_SIZE || buffers.free_list.empty()) return;
  buffers.allocs++;
  out->mem.ptr = buffers.free_list.back();
  buffers.free_list.pop_back();
  out->mem.size = kBuffer;
  out->data = out->mem.ptr + kHeadroom;
  out->size = size;
}

void free_packet(ptunnel *, ptunnel_packet *p) {
  if (p->mem.ptr) buffers.free_list.push_back(p->mem.ptr);
  p->data = nullptr;
  p->mem.ptr = nullptr;
}

std::vector<uint8_t> inner(size_t size, uint8_t mark) {
  std::vector<uint8_t> b(size, mark);
  b[0] = 0x45;
  b[2] = (uint8_t)(size >> 8);
  b[3] = (uint8_t)size;
  b[9] = 6;
  return b;
}

// Two endpoints brought to DATA through the pool, packets passed directly.
struct connected_pair {
  ptunnel *client, *server;
  explicit connected_pair(bool probe) {
    debug_set_all(debug_stderr, DEBUG_LEVEL_NONE);  // the handshake's lines are not measured
    ptunnel_callbacks cbs{alloc_packet, free_packet, nullptr};
    client = ptunnel_create(&cbs);
    server = ptunnel_create(&cbs);
    ptunnel_config c{};
    c.tunnel_type = PTUNNEL_TYPE_UDP;
    strcpy(c.id, "bench-client");
    inet_pton(AF_INET, "169.254.192.192", &c.local_addr);
    c.src_port_base = 21000;
    c.src_port_range = 4096;
    c.no_checksum = true;
    c.no_window_limit = true;  // nothing acknowledges the bench's data
    uint32_t server_addr;
    inet_pton(AF_INET, "169.254.192.193", &server_addr);
    qz_sock_addr_construct_addr4_port(&c.peer_addr, server_addr, 443);
    ptunnel_config s = c;
    s.is_server = true;
    s.local_addr = server_addr;
    s.src_port_base = 443;
    s.src_port_range = 1;
    qz_sock_addr_clear(&s.peer_addr);
    ptunnel_init(client, &c);
    ptunnel_init(server, &s);
    // Without probing answers above 576 the MTU stays 576.
    for (int round = 0; round < 2000 && !(ptunnel_is_connected(client) && ptunnel_is_connected(server)); round++) {
      for (ptunnel *from : {client, server}) {
        ptunnel_packet out{};
        if (!ptunnel_send(from, nullptr, &out)) continue;
        if (!probe && out.size > 576) {
          free_packet(from, &out);
          continue;
        }
        ptunnel_packet none{};
        if (!ptunnel_received(from == client ? server : client, &out, &none)) free_packet(from, &out);
        if (none.data) free_packet(nullptr, &none);
      }
      time_sleep(qz_dur_from_ms(1));
    }
  }
  ~connected_pair() {
    ptunnel_destroy(client);
    ptunnel_destroy(server);
  }
};

// N handles over pool buffers that hold the inner packet at the headroom;
// the endpoint writes only in front of and behind those bytes.
struct inputs {
  std::vector<ptunnel_packet> handles;
  std::vector<uint8_t> bytes;
  inputs(size_t n, size_t size) : handles(n), bytes(inner(size, 7)) {}
  ptunnel_packet *chain() {
    for (size_t i = 0; i < handles.size(); i++) {
      alloc_packet(&handles[i], nullptr, (int32_t)bytes.size());
      handles[i].next = i + 1 < handles.size() ? &handles[i + 1] : nullptr;
    }
    return &handles[0];
  }
  void prime() {
    ptunnel_packet *c = chain();
    for (ptunnel_packet *p = c; p; p = p->next) memcpy(p->data, bytes.data(), bytes.size());
    for (ptunnel_packet *p = c; p; p = p->next) free_packet(nullptr, p);
  }
};

struct shape {
  size_t count, size;
  bool probe;
};
const shape shapes[] = {{1, 1000, true}, {32, 20, true}, {1, 1500, false}};

void BM_Pack(benchmark::State &state) {
  const shape &s = shapes[state.range(0)];
  connected_pair pair(s.probe);
  inputs in(s.count, s.size);
  for (int i = 0; i < 300; i++) in.prime();
  int64_t before = buffers.allocs;
  for (auto _ : state) {
    ptunnel_packet *chain = in.chain();
    while (chain || ptunnel_have_buffered_fragment(pair.client)) {
      ptunnel_packet out{};
      if (!ptunnel_send(pair.client, &chain, &out)) state.SkipWithError("nothing packed");
      benchmark::DoNotOptimize(out.data);
      free_packet(nullptr, &out);
    }
  }
  state.counters["alloc_packet"] = benchmark::Counter((double)(buffers.allocs - before) / (double)state.iterations());
  state.counters["per_inner_ns"] =
      benchmark::Counter((double)(s.count) * (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same buffers taken and given back, and the same bytes copied once.
void BM_PackMemcpy(benchmark::State &state) {
  const shape &s = shapes[state.range(0)];
  inputs in(s.count, s.size);
  in.prime();
  static uint8_t out[4096];
  for (auto _ : state) {
    ptunnel_packet *chain = in.chain();
    size_t at = 0;
    for (ptunnel_packet *p = chain; p; p = p->next) {
      if (at + (size_t)p->size > sizeof out) at = 0;
      memcpy(out + at, p->data, (size_t)p->size);
      at += (size_t)p->size;
    }
    benchmark::ClobberMemory();
    for (ptunnel_packet *p = chain; p; p = p->next) free_packet(nullptr, p);
  }
  state.counters["per_inner_ns"] =
      benchmark::Counter((double)(s.count) * (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The outer packets of one shape, as packed by the endpoint.
std::vector<std::vector<uint8_t>> packed(connected_pair &pair, const shape &s) {
  inputs in(s.count, s.size);
  in.prime();
  std::vector<std::vector<uint8_t>> outers;
  ptunnel_packet *chain = in.chain();
  while (chain || ptunnel_have_buffered_fragment(pair.client)) {
    ptunnel_packet out{};
    if (!ptunnel_send(pair.client, &chain, &out)) break;
    outers.emplace_back(out.data, out.data + out.size);
    free_packet(nullptr, &out);
  }
  return outers;
}

void BM_Unpack(benchmark::State &state) {
  const shape &s = shapes[state.range(0)];
  connected_pair pair(s.probe);
  auto outers = packed(pair, s);
  std::vector<ptunnel_packet> outs(40);
  for (size_t i = 0; i + 1 < outs.size(); i++) outs[i].next = &outs[i + 1];
  int64_t before = buffers.allocs;
  size_t delivered = 0;
  for (auto _ : state) {
    for (auto &o : outers) {
      ptunnel_packet p{};
      alloc_packet(&p, nullptr, (int32_t)o.size());
      memcpy(p.data, o.data(), o.size());
      ptunnel_DEBUG_ONLY_untunnel_data(pair.server, &p, outs.data());
      // Handles are filled in order from the first: the delivered ones are a
      // prefix, and freeing them leaves the chain empty for the next packet.
      for (ptunnel_packet *h = outs.data(); h && h->data; h = h->next) delivered++, free_packet(nullptr, h);
    }
  }
  if (delivered != s.count * (size_t)state.iterations()) state.SkipWithError("packets lost");
  state.counters["alloc_packet"] = benchmark::Counter((double)(buffers.allocs - before) / (double)state.iterations());
  state.counters["per_inner_ns"] =
      benchmark::Counter((double)(s.count) * (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same outer packets copied into pool buffers, and their inner bytes copied once.
void BM_UnpackMemcpy(benchmark::State &state) {
  const shape &s = shapes[state.range(0)];
  connected_pair pair(s.probe);
  auto outers = packed(pair, s);
  static uint8_t out[4096];
  for (auto _ : state) {
    for (auto &o : outers) {
      ptunnel_packet p{};
      alloc_packet(&p, nullptr, (int32_t)o.size());
      memcpy(p.data, o.data(), o.size());
      memcpy(out, p.data + 37, o.size() - 37);
      benchmark::ClobberMemory();
      free_packet(nullptr, &p);
    }
  }
  state.counters["per_inner_ns"] =
      benchmark::Counter((double)(s.count) * (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void shapes_args(benchmark::internal::Benchmark *b) {
  b->ArgName("shape")->Arg(0)->Arg(1)->Arg(2);
}

BENCHMARK(BM_Pack)->Apply(shapes_args);
BENCHMARK(BM_PackMemcpy)->Apply(shapes_args);
BENCHMARK(BM_Unpack)->Apply(shapes_args);
BENCHMARK(BM_UnpackMemcpy)->Apply(shapes_args);

}  // namespace

BENCHMARK_MAIN();
