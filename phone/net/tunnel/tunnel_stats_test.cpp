// When the statistics lines come: a real pair of tunnel endpoints on the
// test clock, the engine's hook called as the send step and the receive
// steps would call it.
#include "phone/net/tunnel/tunnel_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "phone/net/tunnel/tunnel_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/ptunnel_test_pair.h"

namespace {

struct schedule {
  test_pair pair{PTUNNEL_TYPE_UDP};
  tunnel_rec &t = tunnel_engine.stbc;
  log_capture log{DEBUG_LEVEL_INFO};
  std::vector<int64_t> reports_ms;  // when each report came, from the start
  qz_time start = 0;

  schedule() {
    os_lock_init(&tunnel_engine.state_lock);
    pair.connect();
    t = tunnel_rec{};
    t.ps = pair.client.ps;
    t.report_count = -1;
  }
  ~schedule() { t = tunnel_rec{}; }

  // An outer packet the send step sent.
  void sent(const bytes &outer) {
    ptunnel_packet p{};
    p.data = const_cast<uint8_t *>(outer.data());
    p.size = static_cast<int32_t>(outer.size());
    tunnel_update_stats(&t, &p);
  }

  // Runs the pair for the given seconds in 100 ms steps, each with what the
  // step queues, noting every new report.
  void run(int seconds, const std::function<void()> &each_step = [] {}) {
    for (int i = 0; i < seconds * 10; i++) {
      each_step();
      pair.run(qz_dur_from_ms(100));
      tunnel_update_stats(&t, nullptr);
      while (static_cast<int>(reports_ms.size()) < log.count("[CLIENT Cur]"))
        reports_ms.push_back(qz_dur_to_ms(pair.clock.now - start));
    }
  }

  // The gaps between reports, to the nearest tenth of a second.
  std::vector<int64_t> gaps_ds(size_t from) const {
    std::vector<int64_t> out;
    for (size_t i = from; i < reports_ms.size(); i++)
      out.push_back(((reports_ms[i] - (i ? reports_ms[i - 1] : 0)) + 50) / 100);
    return out;
  }
};

TEST(TunnelStats, ReportsStartWithTheFirstSentPacketThatIsNoResetAndFollowTheTraffic) {
  schedule s;
  // A reset starts nothing, nor does what the endpoint accepts.
  ptunnel_packet rst{};
  ASSERT_EQ(ptunnel_create_rst(s.pair.client.ps, &rst), 1);
  s.sent(bytes(rst.data, rst.data + rst.size));
  test_buffers::free(nullptr, &rst);
  s.run(5);
  EXPECT_TRUE(s.reports_ms.empty());
  EXPECT_EQ(s.t.report_count, -1);

  // The first other packet: a report 2 s later, then fifteen more 2 s apart.
  bytes first;
  for (auto &[from_client, b] : s.pair.sent)
    if (from_client && b.size() > 28) first = b;
  ASSERT_FALSE(first.empty());
  s.start = s.pair.clock.now;
  s.sent(first);
  s.run(33);
  EXPECT_EQ(s.gaps_ds(0), std::vector<int64_t>(16, 20));
  EXPECT_EQ(s.log.count("[CLIENT Int]"), 15);

  // Idle: 90 s. Under traffic (8 kbit per 100 ms): 20 s.
  size_t seen = s.reports_ms.size();
  s.run(90 + 20 + 1, [&] { s.pair.queue(s.pair.client, inner_packet(1000, 1)); });
  EXPECT_EQ(s.gaps_ds(seen), (std::vector<int64_t>{900, 200}));

  // With a tenth of what the server sends lost: 10 s.
  seen = s.reports_ms.size();
  int n = 0;
  s.pair.wire = [&](bool from_client, bytes &b) { return from_client || b.size() < 200 || ++n % 10 != 0; };
  s.run(20 + 10 + 1, [&] { s.pair.queue(s.pair.server, inner_packet(1000, 2)); });
  EXPECT_EQ(s.gaps_ds(seen), (std::vector<int64_t>{200, 100}));
  ptunnel_stats counters;
  ptunnel_get_stats(s.pair.client.ps, &counters);
  EXPECT_GT(counters.lost_bytes, 0);
}

TEST(TunnelStats, AskingForFasterReportsGivesReports2sApartForThatTime) {
  struct {
    int seconds;
    int fast;
  } cases[] = {{30, 15}, {1, 1}, {-5, 0}};
  for (const auto &c : cases) {
    schedule s;
    s.t.report_count = 0;  // started, idle
    s.t.next_report_time = s.pair.clock.now + qz_dur_from_secs(1000);
    s.start = s.pair.clock.now;
    tunnel_increase_stbc_tunnel_stats_reporting(c.seconds);
    s.run(2 * c.fast + 3);
    // The fast ones, then one more 2 s on that the fast count scheduled.
    std::vector<int64_t> want(static_cast<size_t>(c.fast + 1), 20);
    EXPECT_EQ(s.gaps_ds(0), want) << c.seconds;
  }
}

}  // namespace
