#pragma once
// A client and a server endpoint in one process, on a test clock, with
// counted packet buffers: what the engine would do, packet by packet.

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/tunnel/ptunnel.h"
#include "tests/support/test_clock.h"

using bytes = std::vector<uint8_t>;

// Buffers of 1600 bytes with 64 bytes of headroom, counted so that a test
// sees every buffer come back.
struct test_buffers {
  static inline std::set<uint8_t *> live;
  static inline int refuse = 0;  // the next n allocations fail
  static void alloc(ptunnel_packet *out, ptunnel *, int32_t size) {
    out->data = nullptr;
    out->size = 0;
    if (refuse > 0) {
      refuse--;
      return;
    }
    if (size > TUNNELLED_PACKET_SIZE) return;
    auto *mem = new uint8_t[TUNNELLED_PACKET_SIZE + 64];
    live.insert(mem);
    out->mem.ptr = mem;
    out->mem.size = TUNNELLED_PACKET_SIZE + 64;
    out->data = mem + 64;
    out->size = size;
  }
  static void free(ptunnel *, ptunnel_packet *p) {
    if (!p->mem.ptr) return;
    if (live.erase(p->mem.ptr)) delete[] p->mem.ptr;
    p->data = nullptr;
    p->mem.ptr = nullptr;
  }
  // A handle holding the bytes.
  static ptunnel_packet *packet(const bytes &b) {
    auto *p = new ptunnel_packet{};
    alloc(p, nullptr, (int32_t)b.size());
    if (p->data && !b.empty()) memcpy(p->data, b.data(), b.size());
    return p;
  }
};

// An inner IPv4 packet of `size` bytes whose bytes tell it apart.
inline bytes inner_packet(size_t size, uint8_t mark) {
  bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(mark + i * 7);
  b[0] = 0x45;
  b[2] = (uint8_t)(size >> 8);
  b[3] = (uint8_t)size;
  b[9] = 6;
  return b;
}

inline uint32_t ip4(const char *text) {
  uint32_t a;
  inet_pton(AF_INET, text, &a);
  return a;
}

struct test_endpoint {
  ptunnel *ps;
  std::deque<ptunnel_packet *> waiting;  // inner packets to send
  std::vector<bytes> received;            // inner packets delivered
  int resets = 0;
};

struct test_pair {
  internal_test_clock clock;
  test_endpoint client{}, server{};
  // What passes between them; return false to drop, change the bytes freely.
  std::function<bool(bool from_client, bytes &packet)> wire = [](bool, bytes &) { return true; };
  std::vector<std::pair<bool, bytes>> sent;  // every outer packet, in order

  static void on_reset(ptunnel *ps) { current->of(ps).resets++; }
  static inline test_pair *current;
  test_endpoint &of(ptunnel *ps) { return ps == client.ps ? client : server; }

  explicit test_pair(uint32_t type, bool reassembly = true) {
    current = this;
    ptunnel_callbacks cbs{test_buffers::alloc, test_buffers::free, on_reset};
    client.ps = reassembly ? ptunnel_create(&cbs) : ptunnel_create_no_reassembly(&cbs);
    server.ps = reassembly ? ptunnel_create(&cbs) : ptunnel_create_no_reassembly(&cbs);
    ptunnel_config c{};
    strcpy(c.debug_prefix, "CLIENT");
    c.tunnel_type = type;
    strcpy(c.id, "client-id-0123456789");
    c.local_addr = ip4("169.254.192.192");
    c.src_port_base = 21000;
    c.src_port_range = 4096;
    qz_sock_addr_construct_addr4_port(&c.peer_addr, ip4("169.254.192.193"), 443);
    ptunnel_config s = c;
    strcpy(s.debug_prefix, "SERVER");
    strcpy(s.id, "server-id-9876543210");
    s.is_server = true;
    s.local_addr = ip4("169.254.192.193");
    s.src_port_base = 443;
    s.src_port_range = 1;
    qz_sock_addr_clear(&s.peer_addr);
    client_config = c;
    server_config = s;
  }
  ~test_pair() {
    for (auto *e : {&client, &server}) {
      for (auto *p : e->waiting) {
        test_buffers::free(nullptr, p);
        delete p;
      }
      ptunnel_destroy(e->ps);
    }
    current = nullptr;
  }
  ptunnel_config client_config, server_config;
  void start() {
    ptunnel_init(client.ps, &client_config);
    ptunnel_init(server.ps, &server_config);
  }

  void queue(test_endpoint &e, const bytes &b) { e.waiting.push_back(test_buffers::packet(b)); }

  // One outer packet from `from`, if it wants to send now; true when sent.
  bool send_one(test_endpoint &from) {
    qz_time next = ptunnel_next_send_time(from.ps);
    bool have_data = !from.waiting.empty() && ptunnel_is_connected(from.ps);
    if (!have_data && !ptunnel_have_buffered_fragment(from.ps) && (next == -1 || next > clock.now)) return false;
    ptunnel_packet *chain = nullptr;
    for (size_t i = from.waiting.size(); i-- > 0;) {
      from.waiting[i]->next = chain;
      chain = from.waiting[i];
    }
    std::vector<ptunnel_packet *> handles(from.waiting.begin(), from.waiting.end());
    ptunnel_packet out{};
    int produced = ptunnel_send(from.ps, chain ? &chain : nullptr, &out);
    // Handles that left the chain were emptied or released by the endpoint.
    from.waiting.clear();
    for (ptunnel_packet *p = chain; p; p = p->next) from.waiting.push_back(p);
    for (auto *h : handles) {
      bool kept = false;
      for (auto *w : from.waiting) kept |= w == h;
      if (!kept) delete h;
    }
    if (!produced) return false;
    bytes b(out.data, out.data + out.size);
    test_buffers::free(nullptr, &out);
    bool from_client = &from == &client;
    sent.emplace_back(from_client, b);
    if (wire(from_client, b)) deliver(from_client ? server : client, b);
    return true;
  }

  int deliver(test_endpoint &to, const bytes &b) {
    ptunnel_packet *p = test_buffers::packet(b);
    std::vector<ptunnel_packet> outs(40);
    for (size_t i = 0; i + 1 < outs.size(); i++) outs[i].next = &outs[i + 1];
    int r = ptunnel_received(to.ps, p, outs.data());
    if (!r) test_buffers::free(nullptr, p);
    delete p;
    for (auto &o : outs)
      if (o.data) {
        to.received.emplace_back(o.data, o.data + o.size);
        test_buffers::free(nullptr, &o);
      }
    return r;
  }

  // Each end sends once if it wants to; true when either did.
  bool step() {
    bool a = send_one(client);
    bool b = send_one(server);
    return a || b;
  }
  // Runs both ends until nothing is due, moving the clock by `step` when idle.
  void run(qz_dur for_how_long, qz_dur idle_step = qz_dur_from_ms(10)) {
    qz_time end = clock.now + for_how_long;
    while (clock.now < end) {
      bool any = false;
      for (int i = 0; i < 64 && step(); i++) any = true;
      if (!any) clock.advance(idle_step);
    }
  }
  bool connected() { return ptunnel_is_connected(client.ps) && ptunnel_is_connected(server.ps); }
  void connect() {
    start();
    for (int i = 0; i < 1000 && !connected(); i++) run(qz_dur_from_ms(10));
  }
};
