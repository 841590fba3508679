// The service's bandwidth test: a rate-limited stream of UDP packets of
// random size and content through a tunnel for a given time. The stream's
// rate limit paces it; the sender writes until the stream pushes back.
#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/controller/bandwidth/controller_bandwidth.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnelif/net_tunnelif.h"

namespace {

constexpr uint32_t TUNNEL_COUNT = 10;
constexpr uint32_t SMALLEST_BUFFER = 64;
constexpr uint32_t QUEUE_BANDWIDTH_TEST = 1;
constexpr uint32_t SOCKET_ATTRIBUTES[3] = {0, 32768, 131072};

// The tunnel's packet pool is shared, and the stream's own queue may hold
// most of it (small packets under a rate limit): an allocation that fails
// is tried again a while before the test gives up.
constexpr int64_t ALLOC_RETRY_MS = 20;
constexpr int ALLOC_RETRIES = 50;

struct bandwidth_test {
  qzloop_luff *luff;
  pktbuf *packet;
  uint32_t bytes_sent;
  qz_time start;
  uint32_t duration, rate, smallest, largest;
  bool timer_made;
  qzloop_timer finish;
  qzloop_timer retry;
  int alloc_failures;
  bool size_drawn;
  uint32_t next_size;
  bandwidth_rand rand;
  bool rand_ready;
};

bandwidth_test bt;

void stop() {
  if (bt.packet) net_pktbuf_free(bt.packet);
  bt.packet = nullptr;
  // A packet sized but never allocated goes as a waiting packet would: its
  // bytes are drawn too.
  if (bt.size_drawn) {
    for (uint32_t i = 0; i < bt.next_size; i++) bandwidth_rand_next(&bt.rand);
    bt.size_drawn = false;
  }
  if (bt.luff) qzloop_luff_destroy(bt.luff);
  bt.luff = nullptr;
  if (bt.timer_made) {
    qzloop_timer_cancel(&bt.finish);
    qzloop_timer_cancel(&bt.retry);
  }
}

bool next_packet() {
  // A size drawn for a packet that could not be allocated is kept for the
  // retry, so that the sequence stays the model's.
  if (!bt.size_drawn) {
    uint32_t span = bt.largest - bt.smallest + 1;  // refused requests keep this from wrapping to 0
    bt.next_size = bt.smallest + bandwidth_rand_next(&bt.rand) % span;
    bt.size_drawn = true;
  }
  uint32_t size = bt.next_size;
  // The tunnel's allocator sizes whole inner packets and takes none under
  // 20 bytes, though the UDP and IP headers come on top of the payload.
  bt.packet = net_pktbuf_alloc(size < SMALLEST_BUFFER ? SMALLEST_BUFFER : size);
  if (!bt.packet) return false;
  bt.packet->tail = bt.packet->data + size;
  bt.size_drawn = false;
  bandwidth_rand_fill(&bt.rand, bt.packet->data, size);
  return true;
}

void discard(qzloop_luff *luff, void *) {
  uint8_t sink[2048];
  size_t n = 0;
  while (qzloop_luff_read(luff, sink, sizeof sink, &n) == ERROR_SUCCESS && n > 0) {
  }
}

void send(qzloop_luff *luff, void *);

void retry_send(qzloop_timer *, void *) {
  if (bt.luff) send(bt.luff, nullptr);
}

void send(qzloop_luff *luff, void *) {
  for (;;) {
    if (!bt.packet && !next_packet()) {
      if (++bt.alloc_failures <= ALLOC_RETRIES) {
        qzloop_timer_schedule_rel(&bt.retry, qz_dur_from_ms(ALLOC_RETRY_MS), retry_send, nullptr);
        return;
      }
      QZ_ERROR(DEBUG_PHONE, "Failed to allocate packet for bandwidth test!");
      stop();
      return;
    }
    bt.alloc_failures = 0;
    size_t size = pktbuf_size(bt.packet);
    bool sent = false;
    error_code err = qzloop_luff_write_pktbuf(luff, bt.packet, &sent);
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_PHONE, "Bandwidth test stream failed (res=%p{error})", &err);
      stop();
      return;
    }
    if (!sent) {
      qzloop_luff_set_want_write(luff, true);
      return;
    }
    bt.packet = nullptr;
    bt.bytes_sent += static_cast<uint32_t>(size);
  }
}

void finished(qzloop_timer *, void *) {
  int64_t us = qz_dur_to_us(time_internal_clock() - bt.start);
  long long kbps = us > 0 ? static_cast<long long>(static_cast<int64_t>(bt.bytes_sent) * 8000 / us) : 0;
  QZ_INFO(DEBUG_PHONE, "Bandwidth test complete (%u bytes sent @ %llikb/s)", bt.bytes_sent, kbps);
  stop();
}

}  // namespace

bool controller_bandwidth_test_request(uint32_t tunnel, uint16_t port, const qz_sock_addr *destination,
                                       uint32_t duration, uint32_t bit_rate, uint32_t smallest, uint32_t largest) {
  if (tunnel >= TUNNEL_COUNT) {
    QZ_ERROR(DEBUG_PHONE, "Invalid BANDWIDTH_TEST_TUNNEL_INDEX (%u)", tunnel);
    return false;
  }
  if (largest < smallest) {
    QZ_ERROR(DEBUG_PHONE, "BANDWIDTH_TEST_PKT_SIZE_MIN is larger than BANDWIDTH_TEST_PKT_SIZE_MAX (min=%i, max=%i)",
             static_cast<int>(smallest), static_cast<int>(largest));
    return false;
  }
  if (largest > BANDWIDTH_TEST_LARGEST_PACKET) {
    QZ_ERROR(DEBUG_PHONE, "BANDWIDTH_TEST_PKT_SIZE_MAX is larger than a UDP datagram (max=%u)", largest);
    return false;
  }
  if (bt.luff) {
    QZ_INFO(DEBUG_PHONE, "Stopping current bandwidth test");
    stop();
  }
  if (!bt.rand_ready) {
    bandwidth_rand_init(&bt.rand);
    bt.rand_ready = true;
  }
  if (!bt.timer_made) {
    if (qzloop_timer_create(ploop_get(), "bandwidth_test", &bt.finish) != ERROR_SUCCESS ||
        qzloop_timer_create(ploop_get(), "bandwidth_test_retry", &bt.retry) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_PHONE, "Failed to create bandwidth test timer");
      return true;
    }
    bt.timer_made = true;
  }
  qz_sock_addr local;
  qz_sock_addr_construct_addr4_port(&local, 0, port);
  tunnel_queue_target target{tunnel, QUEUE_BANDWIDTH_TEST};
  error_code err = net_create_luff_udp(ploop_get(), &local, destination, SOCKET_ATTRIBUTES, &target, &bt.luff);
  if (err == ERROR_SUCCESS) err = qzloop_luff_set_callbacks(bt.luff, discard, send, nullptr, nullptr);
  if (err == ERROR_SUCCESS) err = qzloop_luff_set_ratelimit(bt.luff, bit_rate);
  if (err == ERROR_SUCCESS) err = qzloop_luff_set_want_write(bt.luff, true);
  if (err == ERROR_SUCCESS) qzloop_luff_set_want_read(bt.luff, true);
  if (err != ERROR_SUCCESS) {
    // The service only measures what arrives: nothing to report but the log.
    QZ_ERROR(DEBUG_PHONE, "Failed to set up the bandwidth test stream (res=%p{error})", &err);
    stop();
    return true;
  }
  bt.start = time_internal_clock();
  bt.bytes_sent = 0;
  bt.alloc_failures = 0;
  bt.duration = duration;
  bt.rate = bit_rate;
  bt.smallest = smallest;
  bt.largest = largest;
  QZ_INFO(DEBUG_PHONE,
          "Starting bandwidth test from port %u to %p{qz_sock_addr} (duration=%us, rate=%ukbit/s, pkt_size=%u->%u)",
          static_cast<uint32_t>(port), destination, duration, bit_rate / 1000, smallest, largest);
  qzloop_timer_schedule_rel(&bt.finish, qz_dur_from_secs(duration), finished, nullptr);
  send(bt.luff, nullptr);
  return true;
}

qz_time controller_bandwidth_test_last_test_time() { return bt.start; }

bool controller_bandwidth_test_running() { return bt.luff != nullptr; }
