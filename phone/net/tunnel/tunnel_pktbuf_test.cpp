// The engine's packet buffers: sizes, origins and release by tag, and what
// happens when a free list runs dry.
#include "phone/net/tunnel/tunnel_pktbuf.h"

#include <gtest/gtest.h>

#include <vector>

#include "phone/net/tunnel/tunnel_internal.h"
#include "tests/support/log_capture.h"

namespace {

// The pools are set up once and shared by the tests, so a test has to give back the blocks it
// takes or later counts go wrong. The engine's limiter starts afresh each time, so a warning from
// one test cannot silence one expected in the next.
struct PktbufTest : ::testing::Test {
  void SetUp() override {
    tunnel_pktbuf_setup();
    debug_ratelimit_init(&tunnel_engine.log_limiter, qz_dur_from_ms(2500));
  }
};

// Tries both edges from inside and outside: 20 and 1600 pass, 19 and 1601 do not, and a refusal
// must also log the size.
TEST_F(PktbufTest, SizesOutside20To1600AreRefused) {
  struct {
    size_t size;
    bool ok;
  } cases[] = {{19, false}, {20, true}, {1600, true}, {1601, false}, {0, false}};
  for (auto c : cases) {
    log_capture log;
    pktbuf *p = tunnel_pktbuf_alloc(c.size, true);
    EXPECT_EQ(p != nullptr, c.ok) << c.size;
    EXPECT_EQ(log.has("Invalid packet size (" + std::to_string(c.size) + " bytes)"), !c.ok) << c.size;
    if (!p) continue;
    EXPECT_EQ(pktbuf_headroom(p), 64u);
    EXPECT_EQ(pktbuf_tailroom(p), c.size);
    // Only the largest size reaches the block's end exactly: 64 + 64 + 1600 = 1728.
    if (c.size == 1600) {
      EXPECT_EQ(p->end, reinterpret_cast<uint8_t *>(p) + TUNNEL_TX_BLOCK_SIZE);
    }
    tunnel_pktbuf_free(p);
  }
}

TEST_F(PktbufTest, EachBufferReturnsWhereItCameFrom) {
  size_t tx = tunnel_pktbuf_free_blocks(true);
  pktbuf *from_list = tunnel_pktbuf_alloc_qzinki(nullptr, 100);
  pktbuf *from_heap = tunnel_pktbuf_alloc_qzinki_tcp(nullptr, 100);
  ASSERT_TRUE(from_list && from_heap);
  EXPECT_EQ(tunnel_pktbuf_tag(from_list), (uint32_t)TUNNEL_PKTBUF_TAG_TX);
  EXPECT_EQ(tunnel_pktbuf_tag(from_heap), (uint32_t)TUNNEL_PKTBUF_TAG_HEAP);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(true), tx - 1);
  tunnel_pktbuf_free_qzinki(nullptr, from_heap);
  // Releasing the heap buffer must leave the list's count alone; only the buffer tagged as a TX
  // block raises it again.
  EXPECT_EQ(tunnel_pktbuf_free_blocks(true), tx - 1);
  tunnel_pktbuf_free_qzinki(nullptr, from_list);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(true), tx);

  // The raw data pointer takes and returns a block of the same list, found again by its fixed
  // distance from the record.
  uint8_t *data = tunnel_packet_alloc(40);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(true), tx - 1);
  tunnel_packet_free(data);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(true), tx);
}

TEST_F(PktbufTest, AnInnerPacketHandedToTheStackReturnsItsEndpointBlock) {
  size_t endpoint = tunnel_pktbuf_free_blocks(false);
  ptunnel_packet p{};
  alloc_packet(&p, nullptr, 60);
  ASSERT_NE(p.data, nullptr);
  // The pattern shows that the wrapped pktbuf sees the very bytes written through the handle, up
  // to the last one at index 59.
  for (int i = 0; i < 60; i++) p.data[i] = (uint8_t)i;
  EXPECT_EQ(tunnel_pktbuf_free_blocks(false), endpoint - 1);
  pktbuf *wrapped = tunnel_pktbuf_wrap_endpoint_packet(&p);
  EXPECT_EQ(wrapped->data, p.data);
  ASSERT_EQ(pktbuf_size(wrapped), 60u);
  EXPECT_EQ(wrapped->data[59], 59);
  EXPECT_EQ(tunnel_pktbuf_tag(wrapped), (uint32_t)TUNNEL_PKTBUF_TAG_ENDPOINT);
  tunnel_pktbuf_free(wrapped);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(false), endpoint);
}

TEST_F(PktbufTest, EmptyListsGiveNoBufferAndARateLimitedLine) {
  log_capture log;
  std::vector<pktbuf *> tx;
  while (pktbuf *p = tunnel_pktbuf_alloc(1500, true)) tx.push_back(p);
  EXPECT_EQ(tx.size(), (size_t)TUNNEL_TX_BLOCKS);
  // The allocation that ended the loop failed first, so this is the second failure, yet one line
  // is expected in the log.
  EXPECT_EQ(tunnel_pktbuf_alloc(1500, true), nullptr);
  EXPECT_EQ(log.count("packet alloc failed"), 1);
  for (pktbuf *p : tx) tunnel_pktbuf_free(p);

  std::vector<ptunnel_packet> endpoint;
  for (;;) {
    ptunnel_packet p{};
    alloc_packet(&p, nullptr, 1500);
    if (!p.data) break;
    endpoint.push_back(p);
  }
  EXPECT_EQ(endpoint.size(), (size_t)TUNNEL_ENDPOINT_BLOCKS);
  // With the one that ended the loop this makes six failures within the limiter's interval, and
  // still a single line.
  for (int i = 0; i < 5; i++) {
    ptunnel_packet p{};
    alloc_packet(&p, nullptr, 100);
    EXPECT_EQ(p.data, nullptr);
  }
  EXPECT_EQ(log.count("alloc packet failed"), 1);
  // These packets were not wrapped, so they go back through their handles, which is enough for
  // free_packet.
  for (auto &p : endpoint) free_packet(nullptr, &p);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(false), (size_t)TUNNEL_ENDPOINT_BLOCKS);
}

}  // namespace
