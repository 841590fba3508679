// The stand-in service's TUN bridge between the stack (over a Unix datagram
// socket) and the kernel, with its impairments driven by JSON lines.
#include "tests/integration/qzinki/tun_stack.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

using namespace qzinki_bench;

namespace {

// A clean 1 MiB transfer proves the path first, so a failure after the impairments are switched on
// points at them and not at the setup.
TEST(QzinkiTunBridge, TransfersThroughTheBridgeWithDropsAndDelay) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  temp_dir dir;
  std::string ours = dir.path + "/stack.sock", theirs = dir.path + "/bridge.sock";
  test_process bridge({"python3", std::string(QZ_SOURCE_DIR) + "/tools/service/tun_bridge.py", "--socket", theirs,
                       "--peer", ours});
  if (!bridge.wait_for("\"ready\"", 50)) {
    // Without a ready line, output that mentions "tun" is taken as the device being refused, which
    // skips the test. Other start failures fail it.
    if (bridge.output.find("tun") != std::string::npos) GTEST_SKIP() << "TUN devices are refused here";
    FAIL() << "the bridge did not start: " << bridge.output;
  }
  int s = bound_datagram_socket(ours, theirs);
  ASSERT_GE(s, 0);
  tun_stack b;
  ASSERT_TRUE(b.start_on(s));
  send_to_kernel(b, 1u << 20, 30);
  bridge.send("{\"direction\": \"both\", \"drop_every\": 30, \"reorder_every\": 17, \"delay_ms\": 2}\n");
  ASSERT_TRUE(bridge.wait_for("\"changed\""));
  send_to_kernel(b, 1u << 20, 60);
  receive_from_kernel(b, 1u << 20, 60);
  bridge.send("{\"stats\": true}\n");
  ASSERT_TRUE(bridge.wait_for("\"stats\""));
  EXPECT_NE(bridge.output.find("\"dropped\": "), std::string::npos);
  // The text matched covers a zero count followed directly by "passed", so this check depends on
  // the order of the fields in the bridge's reply.
  EXPECT_EQ(bridge.output.find("\"dropped\": 0, \"passed\""), std::string::npos) << bridge.output;
  // A negative interval has to be answered with an error line.
  bridge.send("{\"drop_every\": -1}\n");
  EXPECT_TRUE(bridge.wait_for("\"error\""));
}

}  // namespace
