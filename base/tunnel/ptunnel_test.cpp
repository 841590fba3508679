// The tunnel endpoint end to end in one process: handshake of both types,
// path-MTU walk, data in whole packets and parts, loss and reorder
// accounting, heartbeats, resets and back-off, on a test clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/tunnel/ptunnel_checksum.h"
#include "tests/support/log_capture.h"
#include "tests/support/ptunnel_test_pair.h"

namespace {

size_t payload_offset(const bytes &p) {
  size_t ip = (p[0] & 15) * 4u;
  return p[9] == 6 ? ip + (p[ip + 12] >> 4) * 4u : ip + 17;
}
uint8_t flags_of(const bytes &p) {
  size_t ip = (p[0] & 15) * 4u;
  return p[9] == 6 ? p[ip + 13] : p[ip + 16];
}

class Endpoint : public ::testing::TestWithParam<uint32_t> {
 protected:
  void TearDown() override { EXPECT_TRUE(test_buffers::live.empty()) << test_buffers::live.size() << " buffers kept"; }
};

TEST_P(Endpoint, HandshakeReachesDataAndEchoesEverySize) {
  {
    test_pair t(GetParam());
    t.connect();
    ASSERT_TRUE(t.connected());
    EXPECT_STREQ(ptunnel_get_peer_id(t.client.ps), "server-id-9876543210");
    EXPECT_STREQ(ptunnel_get_peer_id(t.server.ps), "client-id-0123456789");
    EXPECT_EQ(ptunnel_get_mtu(t.client.ps), 1500);
    EXPECT_EQ(ptunnel_get_mtu(t.server.ps), 1500);
    if (GetParam() == PTUNNEL_TYPE_UDP) {
      // The client's hello walks the probe sizes; its first copy counts 152.
      std::vector<size_t> hello_sizes;
      for (auto &[from_client, p] : t.sent)
        if (from_client && p.size() > payload_offset(p) && p[payload_offset(p)] == 0x16) hello_sizes.push_back(p.size());
      EXPECT_EQ(hello_sizes, (std::vector<size_t>{576, 850, 1124, 1400, 1500}));
    }
    for (size_t size : {20, 21, 100, 576, 1000, 1460, 1497, 1500, 1600}) {
      bytes b = inner_packet(size, (uint8_t)size);
      t.queue(t.client, b);
      t.queue(t.server, b);
      t.run(qz_dur_from_ms(50));
      ASSERT_EQ(t.server.received.size(), 1u) << size;
      ASSERT_EQ(t.client.received.size(), 1u) << size;
      EXPECT_EQ(t.server.received[0], b);
      EXPECT_EQ(t.client.received[0], b);
      t.server.received.clear();
      t.client.received.clear();
    }
    ptunnel_stats stats;
    ptunnel_get_stats(t.client.ps, &stats);
    EXPECT_EQ(stats.loss_count, 0);
    EXPECT_GT(stats.rx_packets, 0);
  }
}

// A peer whose acknowledgements are slow to come fills the 512 KB send
// window: the data waits in the caller's chain and the connection stays up
// (no RST, nothing dropped); the client still acknowledges what it receives,
// and once the peer's acknowledgements arrive the rest follows in order.
TEST_P(Endpoint, AFullSendWindowHoldsTheDataUntilThePeerAcknowledges) {
  {
    // No log capture here: a process opens at most 32 log outputs, and the
    // suite's other tests use them up.
    test_pair t(GetParam());
    t.connect();
    ASSERT_TRUE(t.connected());
    std::vector<bytes> late;  // the server's packets, held back
    t.wire = [&](bool from_client, bytes &p) {
      if (!from_client) late.push_back(p);
      return from_client;
    };
    t.queue(t.server, inner_packet(100, 1));
    t.run(qz_dur_from_ms(50));
    ASSERT_EQ(late.size(), 1u);

    constexpr size_t COUNT = 450, SIZE = 1400;  // 630,000 bytes: more than the window
    static_assert(COUNT * SIZE > PTUNNEL_WINDOW_SIZE);
    for (size_t i = 0; i < COUNT; i++) t.queue(t.client, inner_packet(SIZE, (uint8_t)i));
    t.run(qz_dur_from_ms(500), qz_dur_from_ms(100));
    EXPECT_TRUE(ptunnel_window_full(t.client.ps));
    EXPECT_TRUE(ptunnel_is_connected(t.client.ps));
    EXPECT_EQ(t.client.resets, 0);
    EXPECT_EQ(t.server.resets, 0);
    const size_t held = t.client.waiting.size();
    EXPECT_GT(held, 0u);
    EXPECT_EQ(t.server.received.size() + held, COUNT) << "nothing dropped";
    EXPECT_LE(t.server.received.size() * SIZE, (size_t)PTUNNEL_WINDOW_SIZE);
    // Waiting data makes the client busy no more than an idle one.
    EXPECT_GT(ptunnel_next_send_time(t.client.ps), t.clock.now);

    // The server's data (with an acknowledgement the client has had) is
    // acknowledged though the client's own data waits.
    size_t before = t.sent.size();
    EXPECT_EQ(t.deliver(t.client, late[0]), 1);
    EXPECT_EQ(t.client.received.size(), 1u);
    t.run(qz_dur_from_ms(300));
    int pure_acks = 0;
    for (size_t i = before; i < t.sent.size(); i++) {
      const auto &[from_client, p] = t.sent[i];
      if (!from_client) continue;
      EXPECT_EQ(p.size(), payload_offset(p)) << "only acknowledgements leave";
      pure_acks += flags_of(p) == PTUNNEL_ACK;
    }
    EXPECT_EQ(pure_acks, 1);
    EXPECT_EQ(t.client.waiting.size(), held);

    t.wire = [](bool, bytes &) { return true; };
    for (size_t i = 1; i < late.size(); i++) t.deliver(t.client, late[i]);
    t.run(qz_dur_from_secs(5));
    EXPECT_TRUE(t.client.waiting.empty());
    ASSERT_EQ(t.server.received.size(), COUNT);
    for (size_t i = 0; i < COUNT; i++) ASSERT_EQ(t.server.received[i], inner_packet(SIZE, (uint8_t)i)) << i;
    EXPECT_FALSE(ptunnel_window_full(t.client.ps));
    EXPECT_EQ(t.client.resets, 0);
    for (auto &[from_client, p] : t.sent) EXPECT_FALSE(flags_of(p) & PTUNNEL_RST);
  }
}

// A peer that acknowledges nothing at all while the window is full: a
// type-2 client probes it with a heartbeat every second; after 10 s without
// an acknowledgement the connection is reset, as a dead peer's must be.
TEST_P(Endpoint, AWindowShutForTenSecondsIsReset) {
  {
    test_pair t(GetParam());
    t.connect();
    ASSERT_TRUE(t.connected());
    t.wire = [](bool from_client, bytes &) { return from_client; };
    for (int i = 0; i < 450; i++) t.queue(t.client, inner_packet(1400, (uint8_t)i));
    t.run(qz_dur_from_ms(100));
    ASSERT_TRUE(ptunnel_window_full(t.client.ps));
    size_t full_at = t.sent.size();
    t.run(qz_dur_from_ms(9500), qz_dur_from_ms(50));
    EXPECT_EQ(t.client.resets, 0);
    int probes = 0;
    for (size_t i = full_at; i < t.sent.size(); i++)
      probes += t.sent[i].first && t.sent[i].second.size() == payload_offset(t.sent[i].second) + 23;
    EXPECT_EQ(probes, GetParam() == PTUNNEL_TYPE_UDP ? 9 : 0);
    t.run(qz_dur_from_secs(1), qz_dur_from_ms(50));
    EXPECT_EQ(t.client.resets, 1);
    EXPECT_FALSE(ptunnel_window_full(t.client.ps));
  }
}

INSTANTIATE_TEST_SUITE_P(BothTypes, Endpoint, ::testing::Values(PTUNNEL_TYPE_TCP, PTUNNEL_TYPE_UDP),
                         [](const auto &info) { return info.param == PTUNNEL_TYPE_TCP ? "Tcp" : "Udp"; });

class Tunnel : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(test_buffers::live.empty()) << test_buffers::live.size() << " buffers kept"; }
};

TEST_F(Tunnel, FragmentsAtMtu576AndMtu1500) {
  {
    test_pair t(PTUNNEL_TYPE_UDP);
    // Probes above 576 never arrive: the client settles at 576.
    t.wire = [](bool, bytes &p) { return p.size() <= 576; };
    t.connect();
    ASSERT_TRUE(t.connected());
    EXPECT_EQ(ptunnel_get_mtu(t.client.ps), 576);
    size_t first = t.sent.size();
    bytes b = inner_packet(1500, 9);
    t.queue(t.client, b);
    t.run(qz_dur_from_ms(50));
    ASSERT_EQ(t.server.received.size(), 1u);
    EXPECT_EQ(t.server.received[0], b);
    std::vector<std::vector<int>> parts;
    for (size_t i = first; i < t.sent.size(); i++) {
      auto &[from_client, p] = t.sent[i];
      size_t at = payload_offset(p);
      if (from_client && p.size() > at + 3 && p[at] == 3)
        parts.push_back({(int)(p.size() - at - 3), p[at], p[at + 2]});
    }
    EXPECT_EQ(parts, (std::vector<std::vector<int>>{{536, 3, 0}, {536, 3, 1}, {428, 3, 2}}));
  }
  {
    test_pair t(PTUNNEL_TYPE_UDP);
    t.connect();
    size_t first = t.sent.size();
    t.queue(t.client, inner_packet(1500, 1));
    t.run(qz_dur_from_ms(50));
    int parts = 0;
    for (size_t i = first; i < t.sent.size(); i++) parts += t.sent[i].first && t.sent[i].second.size() == 1500;
    EXPECT_EQ(parts, 1) << "1,500 bytes take two parts at MTU 1,500";
    ASSERT_EQ(t.server.received.size(), 1u);
  }
}

TEST_F(Tunnel, FortySmallPacketsThirtyTwoInTheFirst) {
  test_pair t(PTUNNEL_TYPE_TCP);
  t.connect();
  ASSERT_TRUE(t.connected());
  size_t first = t.sent.size();
  for (int i = 0; i < 40; i++) t.queue(t.client, inner_packet(20, (uint8_t)i));
  t.run(qz_dur_from_ms(50));
  ASSERT_EQ(t.server.received.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(t.server.received[(size_t)i], inner_packet(20, (uint8_t)i));
  ASSERT_GT(t.sent.size(), first);
  EXPECT_EQ(t.sent[first].second.size(), 936u);
}

// The engine gives the endpoint the same chain for every outer packet and
// reads it up to the first empty handle, leaving the handles as they are:
// what a longer delivery left must not show behind a shorter one.
TEST_F(Tunnel, AKeptChainShowsOnlyTheLatestDelivery) {
  for (uint32_t type : {PTUNNEL_TYPE_TCP, PTUNNEL_TYPE_UDP}) {
    SCOPED_TRACE(type == PTUNNEL_TYPE_TCP ? "tcp" : "udp");
    test_pair t(type);
    t.connect();
    ASSERT_TRUE(t.connected());
    std::vector<bytes> held;
    t.wire = [&](bool from_client, bytes &p) {
      if (from_client) held.push_back(p);
      return !from_client;
    };
    const size_t counts[] = {3, 1, 2};
    uint8_t mark = 0;
    for (size_t n : counts) {
      for (size_t i = 0; i < n; i++) t.queue(t.client, inner_packet(40, mark++));
      ASSERT_TRUE(t.send_one(t.client));
    }
    ASSERT_EQ(held.size(), 3u);
    std::vector<ptunnel_packet> chain(8);
    for (size_t i = 0; i + 1 < chain.size(); i++) chain[i].next = &chain[i + 1];
    mark = 0;
    for (size_t k = 0; k < held.size(); k++) {
      ptunnel_packet *outer = test_buffers::packet(held[k]);
      ASSERT_EQ(ptunnel_received(t.server.ps, outer, chain.data()), 1);
      delete outer;
      std::vector<bytes> seen;
      for (ptunnel_packet *h = chain.data(); h && h->data; h = h->next) {
        seen.emplace_back(h->data, h->data + h->size);
        ptunnel_packet copy = *h;  // the buffer is released, the handle kept
        test_buffers::free(nullptr, &copy);
      }
      ASSERT_EQ(seen.size(), counts[k]) << "delivery " << k;
      for (const bytes &b : seen) EXPECT_EQ(b, inner_packet(40, mark++));
    }
  }
}

TEST_F(Tunnel, WholePacketsFollowTheLastPartOnTcpOnly) {
  for (uint32_t type : {PTUNNEL_TYPE_TCP, PTUNNEL_TYPE_UDP}) {
    test_pair t(type);
    t.connect();
    size_t first = t.sent.size();
    t.queue(t.client, inner_packet(1600, 1));
    t.queue(t.client, inner_packet(100, 2));
    t.run(qz_dur_from_ms(50));
    ASSERT_EQ(t.server.received.size(), 2u);
    EXPECT_EQ(t.server.received[0], inner_packet(1600, 1));
    EXPECT_EQ(t.server.received[1], inner_packet(100, 2));
    int data_packets = 0;
    for (size_t i = first; i < t.sent.size(); i++)
      data_packets += t.sent[i].first && t.sent[i].second.size() > payload_offset(t.sent[i].second);
    EXPECT_EQ(data_packets, type == PTUNNEL_TYPE_TCP ? 2 : 3) << "type " << type;
  }
}

// A wire that keeps the client's data packets back.
std::function<bool(bool, bytes &)> hold_data(std::vector<bytes> &held) {
  return [&held](bool from_client, bytes &p) {
    if (from_client && p.size() > 100) {
      held.push_back(p);
      return false;
    }
    return true;
  };
}

TEST_F(Tunnel, LossRecordsFreedSplitAndExpired) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  ASSERT_TRUE(t.connected());
  // Hold back the client's data packets, then hand them over out of order.
  std::vector<bytes> held;
  t.wire = hold_data(held);
  for (int i = 0; i < 3; i++) {
    t.queue(t.client, inner_packet(997, (uint8_t)i));  // 1000 bytes of payload each
    t.run(qz_dur_from_ms(20));
  }
  ASSERT_EQ(held.size(), 3u);
  t.wire = [](bool, bytes &) { return true; };
  t.deliver(t.server, held[2]);  // a 2000-byte gap
  ptunnel_stats s;
  t.deliver(t.server, held[1]);  // its end: the record shrinks
  t.deliver(t.server, held[0]);  // the rest: freed
  ptunnel_get_stats(t.server.ps, &s);
  EXPECT_EQ(s.reorder_count, 2);
  EXPECT_EQ(s.loss_count, 0);
  EXPECT_EQ(t.server.received.size(), 3u);

  // A middle piece splits the record; the two ends expire as two losses.
  held.clear();
  t.wire = hold_data(held);
  for (int i = 0; i < 4; i++) {
    t.queue(t.client, inner_packet(997, (uint8_t)i));
    t.run(qz_dur_from_ms(20));
  }
  t.wire = [](bool, bytes &) { return true; };
  t.deliver(t.server, held[3]);
  t.deliver(t.server, held[1]);
  t.clock.advance(qz_dur_from_ms(2100));
  t.queue(t.client, inner_packet(20, 1));
  t.run(qz_dur_from_ms(20));
  ptunnel_get_stats(t.server.ps, &s);
  EXPECT_EQ(s.reorder_count, 3);
  EXPECT_EQ(s.loss_count, 2);
  EXPECT_EQ(s.lost_bytes, 2000);
  EXPECT_EQ(s.loss_by_size[0] + s.loss_by_size[1], 2);
}

TEST_F(Tunnel, IdleClientSendsHeartbeats) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.client_config.heartbeat_interval = qz_dur_from_secs(1);
  t.connect();
  ASSERT_TRUE(t.connected());
  size_t first = t.sent.size();
  t.run(qz_dur_from_ms(3050));
  int heartbeats = 0;
  for (size_t i = first; i < t.sent.size(); i++)
    if (t.sent[i].first) {
      EXPECT_EQ(t.sent[i].second.size(), 60u);
      heartbeats++;
    }
  EXPECT_EQ(heartbeats, 3);
  EXPECT_TRUE(t.server.received.empty());
}

// The idle heartbeat counts from the packet that split an inner packet, not
// from its last part; a whole packet counts from itself.
TEST_F(Tunnel, HeartbeatCountsFromTheSplitPacket) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.client_config.heartbeat_interval = qz_dur_from_secs(1);
  t.wire = [](bool, bytes &p) { return p.size() <= 576; };
  t.connect();
  ASSERT_TRUE(t.connected());
  ASSERT_EQ(ptunnel_get_mtu(t.client.ps), 576);
  t.run(qz_dur_from_ms(50));
  const qz_time split = t.clock.now;
  t.queue(t.client, inner_packet(1500, 4));
  for (int part = 0; part < 3; part++) {
    ASSERT_TRUE(t.send_one(t.client)) << part;
    EXPECT_EQ(ptunnel_next_send_time(t.client.ps), split + qz_dur_from_secs(1)) << part;
    t.clock.advance(qz_dur_from_ms(30));
  }
  EXPECT_FALSE(ptunnel_have_buffered_fragment(t.client.ps));
  ASSERT_EQ(t.server.received.size(), 1u);
  const qz_time whole = t.clock.now;
  t.queue(t.client, inner_packet(100, 5));
  ASSERT_TRUE(t.send_one(t.client));
  EXPECT_EQ(ptunnel_next_send_time(t.client.ps), whole + qz_dur_from_secs(1));
}

// Acknowledgements lost while the window is full: the client's probe (a
// heartbeat) makes the server acknowledge again, and the data goes on.
TEST_F(Tunnel, AProbeRecoversLostAcknowledgements) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  ASSERT_TRUE(t.connected());
  bool lose = true;
  t.wire = [&](bool from_client, bytes &) { return from_client || !lose; };
  for (int i = 0; i < 450; i++) t.queue(t.client, inner_packet(1400, (uint8_t)i));
  t.run(qz_dur_from_ms(300));
  ASSERT_TRUE(ptunnel_window_full(t.client.ps));
  lose = false;
  t.run(qz_dur_from_secs(3));
  EXPECT_TRUE(t.client.waiting.empty());
  EXPECT_EQ(t.server.received.size(), 450u);
  EXPECT_EQ(t.client.resets, 0);
}

// An old packet replayed to the client makes it owe an acknowledgement at
// once; with its idle heartbeat already overdue, the endpoint's next time is
// the earlier of the two (it ended the process with an assertion).
TEST_F(Tunnel, AnAcknowledgementForcedWhileTheHeartbeatIsOverdueIsScheduled) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.client_config.heartbeat_interval = qz_dur_from_secs(1);
  t.connect();
  ASSERT_TRUE(t.connected());
  bytes old;
  t.wire = [&](bool from_client, bytes &p) {
    if (!from_client && old.empty() && p.size() > payload_offset(p)) old = p;
    return true;
  };
  t.queue(t.server, inner_packet(100, 1));
  t.run(qz_dur_from_ms(300));
  ASSERT_FALSE(old.empty());
  t.clock.advance(qz_dur_from_secs(2));  // no send in between: the heartbeat is overdue
  EXPECT_EQ(t.deliver(t.client, old), 0);
  EXPECT_LE(ptunnel_next_send_time(t.client.ps), t.clock.now);
  size_t before = t.sent.size();
  t.run(qz_dur_from_ms(50));
  int acks = 0, heartbeats = 0;
  for (size_t i = before; i < t.sent.size(); i++) {
    const auto &[from_client, p] = t.sent[i];
    if (!from_client) continue;
    acks += p.size() == payload_offset(p);
    heartbeats += p.size() == payload_offset(p) + 23;
  }
  EXPECT_GE(acks + heartbeats, 1);
  EXPECT_TRUE(ptunnel_is_connected(t.client.ps));
}

TEST_F(Tunnel, RstResetsAndTheClientBacksOff) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  ASSERT_TRUE(t.connected());
  t.clock.advance(qz_dur_from_secs(2));
  ptunnel_packet rst{};
  ASSERT_EQ(ptunnel_create_rst(t.server.ps, &rst), 1);
  bytes b(rst.data, rst.data + rst.size);
  test_buffers::free(nullptr, &rst);
  EXPECT_EQ(b.size(), 37u);
  EXPECT_EQ(t.deliver(t.client, b), 1);
  EXPECT_EQ(ptunnel_get_state(t.client.ps), TUNNEL_STATE_CONNECTING);
  EXPECT_EQ(t.client.resets, 1);
  // The connection lived longer than the back-off: the SYN goes at once.
  EXPECT_LE(ptunnel_next_send_time(t.client.ps), t.clock.now);
  // Each SYN refused at once: 1 s, 2 s, ... up to 10 s.
  std::vector<int64_t> waits;
  t.wire = [](bool, bytes &) { return false; };
  for (int i = 0; i < 12; i++) {
    ptunnel_packet out{};
    ptunnel_packet *none = nullptr;
    while (!ptunnel_send(t.client.ps, &none, &out)) t.clock.advance(qz_dur_from_ms(10));
    test_buffers::free(nullptr, &out);
    ptunnel_reset_tunnel(t.client.ps);
    waits.push_back(qz_dur_to_ms(ptunnel_next_send_time(t.client.ps) - t.clock.now));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 10000, 10000}));
}

TEST_F(Tunnel, FourUnansweredRetransmissionsReset) {
  test_pair t(PTUNNEL_TYPE_TCP);
  t.wire = [](bool, bytes &) { return false; };
  t.start();
  t.run(qz_dur_from_secs(15), qz_dur_from_ms(100));
  int syns = 0;
  for (auto &[from_client, p] : t.sent) syns += from_client && (flags_of(p) & PTUNNEL_SYN);
  EXPECT_GE(syns, 5) << "one SYN and four retransmissions before the reset";
  EXPECT_GE(t.client.resets, 1);
}

TEST_F(Tunnel, BadHelloMakesTheNextSynWaitFifteenSeconds) {
  test_pair t(PTUNNEL_TYPE_TCP);
  t.wire = [](bool from_client, bytes &p) {
    size_t at = payload_offset(p);
    if (!from_client && p.size() > at + 10 && p[at] == 0x16) {
      p[at + 44] ^= 1;  // the session id
      ptunnel_checksum_update_raw(p.data(), p.size());
    }
    return true;
  };
  log_capture logs(DEBUG_LEVEL_WARNING);
  t.start();
  t.run(qz_dur_from_ms(500));
  EXPECT_TRUE(logs.has("TLS session ID differs from our Client Hello"));
  // The RST is sent once and the connection resets.
  int rsts = 0;
  for (auto &[from_client, p] : t.sent) rsts += from_client && flags_of(p) == PTUNNEL_RST;
  EXPECT_EQ(rsts, 1);
  EXPECT_EQ(ptunnel_get_state(t.client.ps), TUNNEL_STATE_CONNECTING);
  EXPECT_GE(ptunnel_next_send_time(t.client.ps) - t.clock.now, qz_dur_from_secs(14));
}

TEST_F(Tunnel, AdmissionAndLateAcks) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  ASSERT_TRUE(t.connected());
  log_capture logs(DEBUG_LEVEL_WARNING);
  // A pure ACK from the server, then the same one late by 100 and 20,000.
  t.run(qz_dur_from_ms(10));
  auto pure_ack = [&](uint32_t back) {
    ptunnel_packet rst{};
    ptunnel_create_rst(t.server.ps, &rst);
    bytes b(rst.data, rst.data + rst.size);
    test_buffers::free(nullptr, &rst);
    b[36] = PTUNNEL_ACK;
    ptunnel_debug_info info;
    ptunnel_get_debug_info(t.server.ps, &info);
    ptunnel_put32(b.data() + 28, info.next_seq_number - back);
    ptunnel_put32(b.data() + 32, info.ack_number);
    ptunnel_checksum_update_raw(b.data(), b.size());
    return b;
  };
  ptunnel_stats s;
  EXPECT_EQ(t.deliver(t.client, pure_ack(100)), 1);
  ptunnel_get_stats(t.client.ps, &s);
  EXPECT_EQ(s.reorder_count, 1);
  EXPECT_EQ(t.deliver(t.client, pure_ack(20000)), 0);
  EXPECT_TRUE(logs.has("Unexpected sequence number"));
  EXPECT_EQ(ptunnel_next_send_time(t.client.ps), t.clock.now) << "an ACK is forced";
  // The wrong destination port.
  bytes wrong = pure_ack(0);
  ptunnel_put16(wrong.data() + 22, (uint16_t)(ptunnel_get16(wrong.data() + 22) + 1));
  ptunnel_checksum_update_raw(wrong.data(), wrong.size());
  EXPECT_EQ(t.deliver(t.client, wrong), 0);
  EXPECT_TRUE(logs.has("Unexpected packet :: "));
}

// An ICMP "fragmentation needed" naming the next hop's MTU.
bytes icmp(uint16_t mtu) {
  bytes b(28 + 28, 0);
  b[0] = 0x45;
  b[3] = (uint8_t)b.size();
  b[8] = 64;
  b[9] = 1;
  b[20] = 3, b[21] = 4;
  ptunnel_put16(b.data() + 26, mtu);
  ptunnel_checksum_update_raw(b.data(), b.size());
  return b;
}

TEST_F(Tunnel, IcmpFragmentationNeeded) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  EXPECT_EQ(t.deliver(t.client, icmp(300)), 1);
  EXPECT_EQ(ptunnel_get_mtu(t.client.ps), 576);
  EXPECT_EQ(t.deliver(t.client, icmp(1500)), 1);
  EXPECT_EQ(ptunnel_get_mtu(t.client.ps), 576);
}

// While the MTU is probed the probes themselves find it: an ICMP then
// changes nothing, and the walk still reaches 1,500.
TEST_F(Tunnel, IcmpDuringProbingIsIgnored) {
  test_pair t(PTUNNEL_TYPE_UDP);
  bool sent_icmp = false;
  t.wire = [&](bool from_client, bytes &) {
    if (from_client && !sent_icmp && ptunnel_get_state(t.client.ps) == TUNNEL_STATE_CLIENT_HELLO_SENT) {
      sent_icmp = true;
      const int32_t before = ptunnel_get_mtu(t.client.ps);
      EXPECT_EQ(t.deliver(t.client, icmp(300)), 1);
      EXPECT_EQ(ptunnel_get_mtu(t.client.ps), before);
    }
    return true;
  };
  log_capture logs(DEBUG_LEVEL_DEBUG);
  t.connect();
  ASSERT_TRUE(t.connected());
  EXPECT_TRUE(sent_icmp);
  EXPECT_TRUE(logs.has("Ignoring ICMP during PMTU"));
  EXPECT_EQ(ptunnel_get_mtu(t.client.ps), 1500);
}

// A server in LISTENING takes its peer from the SYN; a SYN from the port of
// the connection before starts 5 s of ignoring unexpected packets. A client
// with one source port keeps it across a reset, one with a range never
// reuses it.
TEST_F(Tunnel, ListeningTakesItsPeerAndIgnoresTheOldPortFiveSeconds) {
  for (uint16_t range : {uint16_t{1}, uint16_t{4096}}) {
    SCOPED_TRACE(range);
    test_pair t(PTUNNEL_TYPE_UDP);
    t.client_config.src_port_range = range;
    t.connect();
    ASSERT_TRUE(t.connected());
    const uint16_t old_port = ptunnel_get_src_port(t.client.ps);
    EXPECT_EQ(ptunnel_get_dst_port(t.server.ps), old_port);
    EXPECT_EQ(ptunnel_get_daddr(t.server.ps), ip4("169.254.192.192"));

    // The client resets and tells the server, which listens again.
    ptunnel_packet rst{};
    ASSERT_EQ(ptunnel_create_rst(t.client.ps, &rst), 1);
    bytes b(rst.data, rst.data + rst.size);
    test_buffers::free(nullptr, &rst);
    EXPECT_EQ(t.deliver(t.server, b), 1);
    ASSERT_EQ(ptunnel_get_state(t.server.ps), TUNNEL_STATE_LISTENING);
    EXPECT_EQ(ptunnel_get_dst_port(t.server.ps), 0);
    ptunnel_reset_tunnel(t.client.ps);
    const uint16_t new_port = ptunnel_get_src_port(t.client.ps);
    if (range == 1)
      EXPECT_EQ(new_port, old_port);
    else
      EXPECT_NE(new_port, old_port);

    // The client's next ClientHello is held back; the server is then in
    // SYN_ACK_SENT with the client as its peer.
    log_capture logs(DEBUG_LEVEL_INFO);
    bytes hello;
    t.wire = [&](bool from_client, bytes &p) {
      size_t at = payload_offset(p);
      if (from_client && hello.empty() && p.size() > at && p[at] == 0x16) {
        hello = p;
        return false;
      }
      return true;
    };
    for (int i = 0; i < 300 && hello.empty(); i++) t.run(qz_dur_from_ms(10));
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(ptunnel_get_state(t.server.ps), TUNNEL_STATE_SYN_ACK_SENT);
    EXPECT_EQ(ptunnel_get_dst_port(t.server.ps), new_port);
    EXPECT_EQ(logs.has("New destination tunnel port is unchanged, ignoring invalid pkts until timeout"),
              range == 1);

    // The hello acknowledging what the server never sent.
    ptunnel_put32(hello.data() + 32, ptunnel_get32(hello.data() + 32) + 1000);
    ptunnel_checksum_update_raw(hello.data(), hello.size());
    EXPECT_EQ(t.deliver(t.server, hello), 0);
    if (range == 1) {
      EXPECT_TRUE(logs.has("Ignoring packet!"));
      EXPECT_EQ(ptunnel_get_state(t.server.ps), TUNNEL_STATE_SYN_ACK_SENT);
      // After 5 s the same fault, in sequence after the one ignored, resets.
      t.clock.advance(qz_dur_from_ms(5100));
      ptunnel_put32(hello.data() + 28, ptunnel_get32(hello.data() + 28) + 152);
      ptunnel_checksum_update_raw(hello.data(), hello.size());
      EXPECT_EQ(t.deliver(t.server, hello), 0);
    } else {
      EXPECT_FALSE(logs.has("Ignoring packet!"));
    }
    EXPECT_TRUE(logs.has("Invalid ACK"));
    EXPECT_EQ(ptunnel_get_state(t.server.ps), TUNNEL_STATE_RESET);
  }
}

// A server answers a repeated ClientHello by repeating its reply once its
// retransmission time has come, never at once and never unprompted.
TEST_F(Tunnel, RepeatedClientHelloIsAnsweredWhenDue) {
  test_pair t(PTUNNEL_TYPE_TCP);
  bytes hello;
  std::vector<bytes> replies;
  t.wire = [&](bool from_client, bytes &p) {
    size_t at = payload_offset(p);
    if (p.size() <= at || p[at] != 0x16) return true;
    if (from_client)
      hello = p;
    else
      replies.push_back(p);
    return from_client;  // the server's reply is lost
  };
  t.start();
  for (int i = 0; i < 100 && replies.empty(); i++) t.run(qz_dur_from_ms(10));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(ptunnel_get_state(t.server.ps), TUNNEL_STATE_SERVER_HELLO_SENT);
  EXPECT_EQ(ptunnel_next_send_time(t.server.ps), -1) << "no repeat of its own";

  EXPECT_EQ(t.deliver(t.server, hello), 0);
  const qz_time due = ptunnel_next_send_time(t.server.ps);
  EXPECT_GT(due, t.clock.now);
  EXPECT_FALSE(t.send_one(t.server));
  ASSERT_EQ(replies.size(), 1u);
  t.clock.advance(due - t.clock.now);
  ASSERT_TRUE(t.send_one(t.server));
  ASSERT_EQ(replies.size(), 2u);
  const size_t at = payload_offset(replies[0]);
  EXPECT_EQ(bytes(replies[1].begin() + (long)at, replies[1].end()),
            bytes(replies[0].begin() + (long)at, replies[0].end()));
  EXPECT_EQ(ptunnel_get32(replies[1].data() + 24), ptunnel_get32(replies[0].data() + 24)) << "same sequence number";
}

TEST_F(Tunnel, UpdateDstPortInSynSentRestartsWithoutNotifying) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.wire = [](bool, bytes &) { return false; };
  t.start();
  t.send_one(t.client);
  ASSERT_EQ(ptunnel_get_state(t.client.ps), TUNNEL_STATE_SYN_SENT);
  EXPECT_TRUE(ptunnel_update_dst_port(t.client.ps, 4443));
  EXPECT_EQ(ptunnel_get_state(t.client.ps), TUNNEL_STATE_CONNECTING);
  EXPECT_EQ(t.client.resets, 0);
  ASSERT_TRUE(t.send_one(t.client));
  EXPECT_EQ(ptunnel_get16(t.sent.back().second.data() + 22), 4443);
  EXPECT_EQ(flags_of(t.sent.back().second), PTUNNEL_SYN);
}

// The inner packets unpacked from a type-2 outer packet holding `items`,
// whose first item has sequence number `seq`.
std::vector<bytes> untunnel_items(ptunnel *ps, const bytes &items, uint32_t seq = 0) {
  bytes b(37, 0);
  b[0] = 0x45;
  b[9] = 17;
  ptunnel_put32(b.data() + 28, seq);
  b.insert(b.end(), items.begin(), items.end());
  ptunnel_put16(b.data() + 2, (uint16_t)b.size());
  ptunnel_packet *p = test_buffers::packet(b);
  std::vector<ptunnel_packet> outs(4);
  for (size_t i = 0; i + 1 < outs.size(); i++) outs[i].next = &outs[i + 1];
  ptunnel_DEBUG_ONLY_untunnel_data(ps, p, outs.data());
  delete p;
  std::vector<bytes> delivered;
  for (auto &o : outs)
    if (o.data) delivered.emplace_back(o.data, o.data + o.size), test_buffers::free(nullptr, &o);
  return delivered;
}

bytes item(uint8_t fragments, uint8_t id, uint8_t part, const bytes &b) {
  bytes i{fragments, id, part};
  i.insert(i.end(), b.begin(), b.end());
  return i;
}

TEST_F(Tunnel, MalformedItemsEndTheUnpacking) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  log_capture logs(DEBUG_LEVEL_TRACE);
  auto with_items = [&](const bytes &items, uint32_t seq = 0) { return untunnel_items(t.client.ps, items, seq).size(); };
  bytes whole = inner_packet(40, 1);
  bytes two = item(0, 0, 0, whole);
  bytes both = two;
  both.insert(both.end(), two.begin(), two.end());
  EXPECT_EQ(with_items(both), 2u);
  EXPECT_EQ(with_items(item(4, 1, 0, whole)), 0u);
  EXPECT_TRUE(logs.has("Invalid fragmentation header (fragments=4, id=1, part=0)"));
  EXPECT_EQ(with_items(item(2, 1, 2, whole)), 0u);
  EXPECT_EQ(with_items(bytes{0, 0}), 0u);
  EXPECT_TRUE(logs.has("Incomplete fragmentation header"));
  // A part longer than a slot, and parts adding up past 1,600 bytes.
  EXPECT_EQ(with_items(item(2, 5, 0, bytes(1501, 0x45))), 0u);
  EXPECT_EQ(with_items(item(2, 6, 0, bytes(1000, 0x45))), 0u);
  EXPECT_EQ(with_items(item(2, 6, 1, bytes(700, 1)), 1003), 0u);
  EXPECT_TRUE(logs.has("Fragmented packet too long"));
  // Parts that join into less than an IPv4 header (a fuzzer's find).
  EXPECT_EQ(with_items(item(2, 8, 0, bytes(5, 0x45))), 0u);
  EXPECT_EQ(with_items(item(2, 8, 1, bytes(5, 1)), 8), 0u);
  EXPECT_TRUE(logs.has("Fragmented packet too short, dropping (id=8, size=10)"));
}

// Three parts of 100, 100 and 100 bytes: the part's item and its sequence
// number when the packet's first item has `start`.
struct part_item {
  bytes items;
  uint32_t seq;
};
part_item part_of(const bytes &packet, uint8_t id, uint8_t part, uint32_t start) {
  return {item(3, id, part, bytes(packet.begin() + part * 100, packet.begin() + part * 100 + 100)), start + part * 103u};
}

TEST_F(Tunnel, SplitPacketsJoinInEveryOrder) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  const bytes packet = inner_packet(300, 3);
  // Every order of the parts, with a repeat of the first part to arrive.
  std::vector<uint8_t> order{0, 1, 2};
  uint8_t id = 10;
  do {
    id++;
    uint32_t start = id * 1000u;
    SCOPED_TRACE(::testing::Message() << "order " << +order[0] << +order[1] << +order[2]);
    for (uint8_t part : {order[0], order[0], order[1]}) {
      part_item p = part_of(packet, id, part, start);
      EXPECT_TRUE(untunnel_items(t.client.ps, p.items, p.seq).empty());
    }
    part_item last = part_of(packet, id, order[2], start);
    auto delivered = untunnel_items(t.client.ps, last.items, last.seq);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], packet);
  } while (std::next_permutation(order.begin(), order.end()));
  // The last part after a whole packet in the same outer packet.
  part_item p0 = part_of(packet, 40, 0, 0), p1 = part_of(packet, 40, 1, 0), p2 = part_of(packet, 40, 2, 0);
  EXPECT_TRUE(untunnel_items(t.client.ps, p0.items, p0.seq).empty());
  EXPECT_TRUE(untunnel_items(t.client.ps, p1.items, p1.seq).empty());
  bytes whole = item(0, 0, 0, inner_packet(40, 1));
  bytes both = whole;
  both.insert(both.end(), p2.items.begin(), p2.items.end());
  auto delivered = untunnel_items(t.client.ps, both, p2.seq - (uint32_t)whole.size());
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], packet);
}

TEST_F(Tunnel, HeldPartsExpireAndTheOldestMakesRoom) {
  test_pair t(PTUNNEL_TYPE_UDP);
  t.connect();
  log_capture logs(DEBUG_LEVEL_TRACE);
  const bytes packet = inner_packet(300, 3);
  auto give = [&](uint8_t id, uint8_t part) {
    part_item p = part_of(packet, id, part, id * 1000u);
    return untunnel_items(t.client.ps, p.items, p.seq).size();
  };
  // Parts held longer than 2 s are dropped when the next part arrives.
  EXPECT_EQ(give(1, 0), 0u);
  EXPECT_EQ(give(1, 1), 0u);
  t.clock.advance(qz_dur_from_ms(2001));
  EXPECT_EQ(give(1, 2), 0u);
  EXPECT_TRUE(logs.has("Dropping stale fragment (id=1, part=0/3"));
  // Sixteen parts of other ids fill the slots; a new part replaces the oldest.
  for (uint8_t id = 20; id < 36; id++) {
    EXPECT_EQ(give(id, 0), 0u);
    t.clock.advance(qz_dur_from_ms(1));
  }
  EXPECT_EQ(give(50, 0), 0u);
  EXPECT_TRUE(logs.has("Dropping oldest fragment (id=20, part=0/3"));
  EXPECT_EQ(give(50, 1), 0u);
  EXPECT_TRUE(logs.has("Dropping oldest fragment (id=21, part=0/3"));
  EXPECT_EQ(give(50, 2), 1u);
  EXPECT_EQ(give(22, 1), 0u);
  EXPECT_EQ(give(22, 2), 1u) << "the other held parts stay";
  EXPECT_EQ(give(20, 1), 0u);
  EXPECT_EQ(give(20, 2), 0u) << "the replaced part is gone";
}

}  // namespace
