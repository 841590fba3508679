// The transmit queues on a test clock: overflow, back-pressure towards the
// stack, send order, pacing and the minimum-bandwidth filler.
#include "phone/net/tunnel/tunnel_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/os_socket.h"
#include "tests/support/tunnelif/tunnelif_recorder.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"

namespace {

struct QueueTest : ::testing::Test {
  internal_test_clock clock;
  void SetUp() override {
    tunnel_pktbuf_setup();
    tx_queues_create();
    tunnel_queue_event_fd = os_eventfd(0, QZ_EFD_NONBLOCK);
    debug_ratelimit_init(&tunnel_engine.log_limiter, qz_dur_from_ms(2500));
    tunnel_engine.tunnel_state = TUNNEL_STATE_CONNECTED;
    tunnel_engine.wan.rate = tunnel_engine.wan.requested_rate = -1;
    tunnel_engine.lan.rate = tunnel_engine.lan.requested_rate = -1;
    tunnelif_recorder_clear();
  }
  void TearDown() override {
    drain_tx_queues();
    tx_queues_destroy();
    os_close_eventfd(tunnel_queue_event_fd);
    tunnel_queue_event_fd = -1;
    tunnel_engine.tunnel_state = TUNNEL_STATE_IDLE;
    tunnel_engine.min_bw = {};
  }
  // An inner packet marked with its number.
  static void queue(int type, int mark, size_t size = 100) {
    pktbuf *p = tunnel_pktbuf_alloc(size, true);
    ASSERT_NE(p, nullptr);
    uint8_t *d = pktbuf_put(p, size);
    memset(d, 0, size);
    d[0] = 0x45;
    d[3] = (uint8_t)size;
    d[2] = (uint8_t)(size >> 8);
    d[9] = 6;
    d[19] = (uint8_t)mark;
    tunnel_pktbuf_send(type, p, 0);
  }
  // Takes the next entry the send step would serve, as the endpoint would.
  static int take(int *rr, bool min_bw = false, int *type = nullptr) {
    tx_entry *e = tunnel_queue_next_entry(false, min_bw, rr);
    if (!e) return -1;
    int mark = e->packet.data[19];
    if (type) *type = e->queue->queue_num - 1;
    ptunnel_packet copy = e->packet;
    free_packet(nullptr, &copy);
    return mark;
  }
};

TEST_F(QueueTest, The51stDataPacketDrainsBothDataQueuesAndA51stBwTestIsDropped) {
  log_capture log;
  for (int i = 0; i < 50; i++) queue(TUNNEL_PACKET_DATA, i);
  for (int i = 0; i < 50; i++) queue(TUNNEL_PACKET_BW_TEST, 100 + i);
  EXPECT_EQ(tx_queue_length(&tx_queues[0]), 50);
  queue(TUNNEL_PACKET_DATA, 50);
  EXPECT_TRUE(log.has("Drop queueing WAN packets (queue=1)"));
  EXPECT_TRUE(log.has("Drop queueing LAN packets (queue=8)"));
  EXPECT_EQ(tx_queue_length(&tx_queues[0]), 1);
  queue(TUNNEL_PACKET_BW_TEST, 150);
  EXPECT_EQ(tx_queue_length(&tx_queues[1]), 50);
  int rr = 1;
  EXPECT_EQ(take(&rr), 50);  // the new data packet survived the drain
  EXPECT_EQ(take(&rr), 100);  // the bw-test queue kept its first packets
}

// Another thread's first packet into empty queues wakes the Tunnel thread,
// once; what the Tunnel thread queues itself (the stack's answers to what
// it just handed in) needs no wake-up: its next pass sees it.
TEST_F(QueueTest, OnlyAnotherThreadsFirstPacketWritesTheQueueDescriptor) {
  auto wakes = [] {
    uint64_t value = 0;
    return os_eventfd_read(tunnel_queue_event_fd, &value) == 0 ? value : 0;
  };
  struct {
    bool engine_thread;
    uint64_t wakes;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.engine_thread);
    tunnel_engine_thread = c.engine_thread;
    queue(TUNNEL_PACKET_DATA, 1);
    queue(TUNNEL_PACKET_VIDEO, 2);
    tunnel_engine_thread = false;
    EXPECT_EQ(wakes(), c.wakes);
    drain_tx_queues();
  }
}

TEST_F(QueueTest, AFullQueueIsToldOnceAndFreeAgainAtHalf) {
  for (int i = 0; i < 49; i++) queue(TUNNEL_PACKET_DATA, i);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][1], 0);
  queue(TUNNEL_PACKET_DATA, 49);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][1], 1);
  int rr = 1;
  for (int i = 0; i < 24; i++) take(&rr);
  EXPECT_EQ(tx_queue_length(&tx_queues[0]), 26);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][0], 0);
  take(&rr);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][0], 1);
  for (int i = 0; i < 20; i++) take(&rr);
  auto r = tunnelif_recorder_state();
  EXPECT_EQ(r.queue_full_calls[0][0], 1);
  EXPECT_EQ(r.queue_full_calls[0][1], 1);
}

// A packet sent in parts stays offered to the endpoint until its last part
// has left, holding one of the queue's 50 entries: the stack must hear
// "full" with 49 more queued, or its next packet finds no entry and the
// whole queue is dropped.
TEST_F(QueueTest, TheEntryOfferedToTheEndpointCountsTowardsFull) {
  log_capture log;
  queue(TUNNEL_PACKET_DATA, 0);
  int rr = 1;
  tx_entry *offered = tunnel_queue_next_entry(false, false, &rr);
  ASSERT_NE(offered, nullptr);
  for (int i = 1; i < 49; i++) queue(TUNNEL_PACKET_DATA, i);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][1], 0);
  queue(TUNNEL_PACKET_DATA, 49);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][1], 1);
  EXPECT_FALSE(log.has("Drop queueing WAN packets"));
  // Its last part sent, the entry is released; at half the stack may go on.
  ptunnel_packet copy = offered->packet;
  free_packet(nullptr, &copy);
  for (int i = 0; i < 23; i++) take(&rr);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][0], 0);
  take(&rr);
  EXPECT_EQ(tunnelif_recorder_state().queue_full_calls[0][0], 1);
  EXPECT_EQ(tx_queue_length(&tx_queues[0]), 25);
}

TEST_F(QueueTest, AudioGoesFirstThenDataVideoAndPcTwoFourOne) {
  for (int i = 0; i < 14; i++) {
    queue(TUNNEL_PACKET_DATA, i);
    queue(TUNNEL_PACKET_VIDEO, i);
    queue(TUNNEL_PACKET_PC, i);
  }
  queue(TUNNEL_PACKET_AUDIO, 0);
  queue(TUNNEL_PACKET_AUDIO, 1);
  int rr = 1, type = -1;
  take(&rr, false, &type);
  EXPECT_EQ(type, TUNNEL_PACKET_AUDIO);
  take(&rr, false, &type);
  EXPECT_EQ(type, TUNNEL_PACKET_AUDIO);
  std::string order;
  for (int i = 0; i < 14; i++) {
    take(&rr, false, &type);
    order += type == TUNNEL_PACKET_DATA ? 'D' : type == TUNNEL_PACKET_VIDEO ? 'V' : type == TUNNEL_PACKET_PC ? 'P' : '?';
  }
  // Turns 1 to 7 start at types 0 to 6: data, video x4, pc, data.
  EXPECT_EQ(order, "DVVVVPDDVVVVPD");
}

TEST_F(QueueTest, PacketsWhileNotConnectedAreDroppedWithARateLimitedLine) {
  log_capture log;
  tunnel_engine.tunnel_state = TUNNEL_STATE_HANDSHAKE;
  size_t free_before = tunnel_pktbuf_free_blocks(true);
  for (int i = 0; i < 5; i++) queue(TUNNEL_PACKET_DATA, i);
  EXPECT_EQ(tx_queue_length(&tx_queues[0]), 0);
  EXPECT_EQ(tunnel_pktbuf_free_blocks(true), free_before);
  EXPECT_EQ(log.count("Cannot send, waiting for STBC tunnel to connect"), 1);
}

// Sends 1500-byte packets whenever pacing allows, until `until`.
std::vector<qz_time> paced_sends(pacing_rec *p, internal_test_clock &clock, qz_time until) {
  std::vector<qz_time> sent;
  while (clock.now < until) {
    qz_time next = calculate_next_paced_send(p, clock.now);
    if (next <= clock.now) {
      sent.push_back(clock.now);
      p->bytes_sent += 1500;
    } else {
      clock.now = next;
    }
  }
  return sent;
}

TEST_F(QueueTest, PacingAtOneMegabitSendsEvery12MsAndBurstsAtMost100MsAfterIdle) {
  pacing_rec p{1000000, -1, 0, 0, 0, 0, 1000000};
  qz_time start = clock.now;
  auto sent = paced_sends(&p, clock, start + qz_dur_from_secs(1));
  ASSERT_GT(sent.size(), 40u);
  EXPECT_EQ(sent[0], start);
  for (size_t i = 2; i < sent.size(); i++) EXPECT_EQ(qz_dur_to_us(sent[i] - sent[i - 1]), 12000) << i;

  clock.now += qz_dur_from_secs(10);
  qz_time burst_at = clock.now;
  int64_t burst = 0;
  while (calculate_next_paced_send(&p, clock.now) <= clock.now) {
    p.bytes_sent += 1500;
    burst += 1500;
  }
  EXPECT_LE(burst, 12500);
  EXPECT_GE(burst, 12000);
  EXPECT_EQ(clock.now, burst_at);
}

TEST_F(QueueTest, AMinimumOf100KbitReleasesAFillerEvery80MsOnAnIdleTunnel) {
  tunnel_set_min_bw(100000, 0);
  for (int i = 0; i < 40; i++) queue(TUNNEL_PACKET_MIN_BW, i, 1000);
  std::vector<qz_time> fillers;
  int rr = 1;
  qz_time end = clock.now + qz_dur_from_secs(2);
  while (clock.now < end) {
    tx_schedule s;
    tunnel_queue_schedule(&s, -1, clock.now);
    ASSERT_TRUE(s.paced_send);
    if (s.deadline > clock.now) {
      clock.now = s.deadline;
      continue;
    }
    ASSERT_TRUE(s.min_bw);
    ASSERT_GE(take(&rr, true), 0);
    tunnel_engine.min_bw.bytes += 1000;
    fillers.push_back(clock.now);
  }
  ASSERT_GT(fillers.size(), 10u);
  for (size_t i = 2; i < fillers.size(); i++) EXPECT_EQ(qz_dur_to_ms(fillers[i] - fillers[i - 1]), 80) << i;

  // Traffic of its own above the minimum leaves no room for fillers.
  tunnel_engine.min_bw.bytes += 1000000;
  tx_schedule s;
  tunnel_queue_schedule(&s, -1, clock.now);
  EXPECT_GT(s.deadline, clock.now);
}

TEST_F(QueueTest, SettersRefuseValuesThatWouldBreakTheScheduler) {
  log_capture log;
  tunnel_set_wan_pacing_bit_rate(0);
  tunnel_set_lan_pacing_bit_rate(-7);
  tunnel_set_min_bw(60 * 1024 * 1024, 0);
  tunnel_set_min_bw(100000, 10);
  EXPECT_EQ(tunnel_engine.wan.requested_rate, -1);
  EXPECT_EQ(tunnel_engine.lan.requested_rate, -1);
  EXPECT_EQ(tunnel_engine.min_bw.requested_rate, 0);
  EXPECT_EQ(log.count("Refused"), 4);
  tunnel_set_wan_pacing_bit_rate(1000000);
  EXPECT_TRUE(log.has("New tunnel pacing target of 1000kbit/s (WAN)"));
  EXPECT_EQ(tunnel_engine.wan.requested_rate, 1000000);
  tunnel_engine.wan.requested_rate = -1;
}

}  // namespace
