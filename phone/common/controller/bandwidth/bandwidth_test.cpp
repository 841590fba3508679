// The packet generator against its published outputs, and the requests the
// bandwidth test and the filler refuse or cannot set up without a tunnel.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "phone/common/controller/bandwidth/controller_bandwidth.h"
#include "phone/common/controller/controller.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/log_capture.h"

namespace {

// What the replaced rate setter was asked for, as rate and tunnel, in call order.
std::vector<std::pair<uint32_t, int>> min_bw_calls;

}  // namespace

// The linker's wrap option sends calls for tunnel_set_min_bw here. It works on symbol names, so
// the C++ mangled name is spelled out and extern "C" keeps it from being mangled again.
extern "C" void __wrap__Z17tunnel_set_min_bwji(uint32_t bits_per_second, int tunnel) {
  min_bw_calls.emplace_back(bits_per_second, tunnel);
}

namespace {

TEST(BandwidthRand, StartsFromThePublishedStateAndFillsWithOneStepPerByte) {
  bandwidth_rand r;
  bandwidth_rand_init(&r);
  const uint32_t published[] = {3701687786u, 458299110u, 2500872618u, 3633119408u};
  for (uint32_t want : published) EXPECT_EQ(bandwidth_rand_next(&r), want);

  // With smallest = largest = 4 the first packet is the low bytes of outputs
  // 2 to 5: output 1 only chooses the size.
  bandwidth_rand a, b;
  bandwidth_rand_init(&a);
  bandwidth_rand_init(&b);
  // Drops output 1 by hand, as choosing the size would; b does the same before the comparison.
  bandwidth_rand_next(&a);
  uint8_t packet[4];
  bandwidth_rand_fill(&a, packet, sizeof packet);
  bandwidth_rand_next(&b);
  for (uint8_t byte : packet) EXPECT_EQ(byte, static_cast<uint8_t>(bandwidth_rand_next(&b)));
  EXPECT_EQ(packet[0], static_cast<uint8_t>(458299110u));
  // Equal last words show that the fill wrote its local state back; otherwise a second packet
  // would repeat the first.
  EXPECT_EQ(a.w, b.w);
}

struct BandwidthRequests : ::testing::Test {
  static void SetUpTestSuite() {
    // The loop is shared by the whole process, so one that already exists is reused.
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  void SetUp() override { min_bw_calls.clear(); }
};

TEST_F(BandwidthRequests, InvalidRequestsAreRefusedWithTheirLines) {
  qz_sock_addr to;
  qz_sock_addr_construct_addr4_port(&to, 0x0100007F, 9);
  struct row {
    uint32_t tunnel, smallest, largest;
    const char *line;
  };
  // Each row breaks one rule. 65508 is one more than the largest UDP payload over IPv4: 65535 less
  // 20 bytes of IP header and 8 of UDP header is 65507.
  const row rows[] = {
      {10, 4, 4, "Invalid BANDWIDTH_TEST_TUNNEL_INDEX (10)"},
      {0, 5, 4, "BANDWIDTH_TEST_PKT_SIZE_MIN is larger than BANDWIDTH_TEST_PKT_SIZE_MAX (min=5, max=4)"},
      {0, 0, 65508, "BANDWIDTH_TEST_PKT_SIZE_MAX is larger than a UDP datagram (max=65508)"},
      // Largest minus smallest plus one would wrap to 0 and divide by it.
      {0, 0, UINT32_MAX, "BANDWIDTH_TEST_PKT_SIZE_MAX is larger than a UDP datagram (max=4294967295)"},
  };
  for (const row &r : rows) {
    // A new capture for each row, so a line logged for an earlier row cannot satisfy this one.
    log_capture log(DEBUG_LEVEL_ERROR);
    EXPECT_FALSE(controller_bandwidth_test_request(r.tunnel, 5000, &to, 5, 1000000, r.smallest, r.largest)) << r.line;
    EXPECT_TRUE(log.has(r.line)) << r.line;
    EXPECT_FALSE(controller_bandwidth_test_running());
  }
  // Refused requests leave no trace in the last test time.
  EXPECT_EQ(controller_bandwidth_test_last_test_time(), 0);
}

TEST_F(BandwidthRequests, WithoutATunnelStackTheTestEndsAtOnceAndTheFillerStillSetsTheRate) {
  qz_sock_addr to;
  qz_sock_addr_construct_addr4_port(&to, 0x0100007F, 9);
  log_capture log(DEBUG_LEVEL_ERROR);
  // The request is valid and so returns true; the failed stream setup shows only in the log and in
  // the test no longer running.
  EXPECT_TRUE(controller_bandwidth_test_request(0, 5000, &to, 5, 1000000, 4, 4));
  EXPECT_TRUE(log.has("Failed to set up the bandwidth test stream"));
  EXPECT_FALSE(controller_bandwidth_test_running());

  controller_min_bw_set(64000, 0);
  EXPECT_FALSE(controller_min_bw_running());
  controller_min_bw_set(0, 0);
  // The rate reaches the tunnel layer even though the filler never ran, and setting 0 is passed on
  // too rather than skipped.
  EXPECT_EQ(min_bw_calls, (std::vector<std::pair<uint32_t, int>>{{64000, 0}, {0, 0}}));
}

}  // namespace
