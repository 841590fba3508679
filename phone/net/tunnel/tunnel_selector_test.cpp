// Which transport comes next, for the orders and port lists the settings
// can hold.
#include "phone/net/tunnel/tunnel_selector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

tunnel_selector selector(std::vector<int64_t> order, int udp, int fake, int real) {
  tunnel_selector s{};
  s.count = (int)order.size();
  for (size_t i = 0; i < order.size() && i < 8; i++) s.order[i] = order[i];
  s.ports.udp.count = udp;
  s.ports.fake_tcp.count = fake;
  s.ports.real_tcp.count = real;
  return s;
}

constexpr int U = TUNNEL_TRANSPORT_UDP, F = TUNNEL_TRANSPORT_FAKE_TCP, R = TUNNEL_TRANSPORT_REAL_TCP,
              N = TUNNEL_TRANSPORT_NONE;

TEST(TunnelSelector, PicksInOrderSkippingWhatIsDisabled) {
  struct {
    std::vector<int64_t> order;
    int udp, fake, real;
    int reason;
    uint32_t current;
    int expected;
  } cases[] = {
      {{F, U, R}, 1, 0, 1, TRANSPORT_SELECT_FIRST, N, U},   // fake TCP without ports
      {{U, R}, 1, 0, 0, TRANSPORT_SELECT_NEXT, U, N},       // real TCP disabled: nothing after UDP
      {{U, R}, 1, 0, 1, TRANSPORT_SELECT_NEXT, U, R},
      {{U, R}, 0, 0, 1, TRANSPORT_SELECT_RETRY, U, R},      // the same again, now disabled
      {{7, U}, 1, 0, 0, TRANSPORT_SELECT_FIRST, N, U},      // a type above 3 is skipped
      {{0, R}, 1, 0, 1, TRANSPORT_SELECT_FIRST, N, R},
      {{U, R}, 1, 0, 1, TRANSPORT_SELECT_NEXT, F, N},       // current not in the list
      {{U, R}, 0, 0, 0, TRANSPORT_SELECT_FIRST, N, N},      // nothing enabled
      {{R}, 0, 0, 1, TRANSPORT_SELECT_NEXT, R, N},          // the last entry
  };
  for (const auto &c : cases) {
    tunnel_selector s = selector(c.order, c.udp, c.fake, c.real);
    EXPECT_EQ(tunnel_selector_next(&s, c.reason, c.current), c.expected)
        << "reason " << c.reason << " current " << c.current << " first " << c.order[0];
  }
}

TEST(TunnelSelector, AnOrderNamingATransportTwiceIsCutToFirstOccurrences) {
  tunnel_selector s = selector({U, R, U, R, F}, 1, 1, 1);
  tunnel_selector_normalise(&s);
  ASSERT_EQ(s.count, 3);
  EXPECT_EQ(s.order[0], U);
  EXPECT_EQ(s.order[1], R);
  EXPECT_EQ(s.order[2], F);
  // Selection then walks each transport once and ends.
  EXPECT_EQ(tunnel_selector_next(&s, TRANSPORT_SELECT_NEXT, U), R);
  EXPECT_EQ(tunnel_selector_next(&s, TRANSPORT_SELECT_NEXT, R), F);
  EXPECT_EQ(tunnel_selector_next(&s, TRANSPORT_SELECT_NEXT, F), N);
}

TEST(TunnelSelector, CountsOutOfRangeAreCut) {
  tunnel_selector s = selector({U, R, F}, 40, -3, 1);
  s.count = 12;
  tunnel_selector_normalise(&s);
  EXPECT_EQ(s.count, 4);  // the five zero entries behind the three are one "none"
  EXPECT_EQ(s.ports.udp.count, 16);
  EXPECT_EQ(s.ports.fake_tcp.count, 0);
  EXPECT_EQ(tunnel_selector_next(&s, TRANSPORT_SELECT_NEXT, R), N);
}

}  // namespace
