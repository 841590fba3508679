// The flood window on given instants: which passes leave the UDP socket out
// and until when, whatever the machine's load.
#include "phone/net/tunnel/tunnel_flood.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

TEST(TunnelFlood, DataWaitingPast750MsIsLeftUnreadUntil1750Ms) {
  // Must not be zero: the state reads a start of 0 as no data waiting.
  const qz_time t0 = qz_dur_from_secs(100);
  auto at = [&](int64_t ms) { return t0 + qz_dur_from_ms(ms); };
  tunnel_flood_state s{};
  log_capture log;
  // The rows share one state, so their order matters. The pass at 1750 forgets the start, so
  // waiting begins again at 1800 and the next window runs from 2551 to 3550. The -1 at 3450 keeps
  // the start of 2700, hence 4450.
  struct {
    int64_t ms;
    int available;
    bool left_out;
    int64_t until_ms;
  } passes[] = {
      {0, 3000, false, 0},       {750, 3000, false, 0},     {751, 3000, true, 1750},
      {1200, 90000, true, 1750}, {1749, 3000, true, 1750},  {1750, 3000, false, 0},
      {1800, 3000, false, 0},    {2550, 3000, false, 0},    {2551, 3000, true, 2550 + 1000},
      {2600, 0, false, 0},       {2700, 3000, false, 0},    {3450, -1, false, 0},
      {3451, 3000, true, 4450},
  };
  for (const auto &p : passes) {
    SCOPED_TRACE(p.ms);
    qz_time until = -1;
    EXPECT_EQ(tunnel_flood_check(&s, p.available, at(p.ms), &until), p.left_out);
    if (p.left_out) {
      EXPECT_EQ(until, at(p.until_ms));
    }
  }
  // Five rows are left out, but 751, 1200 and 1749 share a window.
  EXPECT_EQ(log.count("UDP flooding detected, ignoring socket for 1000ms"), 3) << "once per window";
}

}  // namespace
