// The engine with every descriptor of its own above 1023, which a
// descriptor set of 1024 bits cannot hold.
#include <sys/resource.h>

#include <fcntl.h>

#include "tests/integration/tunnel/tunnel_engine_support.h"

namespace {
using namespace tunnel_engine_support;

// Runs before the engine is created by the shared environment.
struct low_descriptors_taken {
  low_descriptors_taken() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_max < 1200) return;
    r.rlim_cur = r.rlim_max < 4096 ? r.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &r);
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1100) taken.push_back(fd);
    if (fd >= 1100) close(fd);
  }
  std::vector<int> taken;
};
low_descriptors_taken low;

TEST_F(EngineTest, DescriptorsAbove1023CarryTheTunnel) {
  if (low.taken.size() < 1000) GTEST_SKIP() << "cannot raise the descriptor limit above 1100";
  stand_in s({"--udp", "--echo"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_GE(tunnel_udp_get_fd(), 1024);
  expect_round_trip(s);
}

}  // namespace
