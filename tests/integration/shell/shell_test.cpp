// The real core in a private network namespace with logind mocked on a
// private system bus: networking waits for a route, is configured once one
// appears, and walks round again when the machine sleeps and wakes.
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/mock_logind.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace {

class Shell : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
  }
  std::string log() const { return read_file(data / "Logs/phone_log.txt"); }
  // Occurrences are counted over the whole log so far, so the number covers everything since the
  // core started. The search resumes one character after each hit.
  size_t count(const std::string &text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  // Polls every 10 ms for up to 30 s. Because times is a running total, waiting for a repeat means
  // asking for the earlier occurrences plus one.
  bool wait_log(const std::string &text, size_t times = 1) {
    if (wait_until([&] { return count(text) >= times; }, std::chrono::seconds(30), std::chrono::milliseconds(10)))
      return true;
    ADD_FAILURE() << "never logged: " << text << "\n" << log();
    return false;
  }
};

TEST_F(Shell, NetworkingWaitsForARouteAndFollowsSleepAndWake) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::remount_sysfs());
  // Set up before the core starts, so the mocked logind is already there when the core comes up.
  mock_logind logind;
  ASSERT_TRUE(logind.ok);
  pid_t core = start("quorvane-c");
  ASSERT_TRUE(wait_log("NETWORKING: STARTUP -> WAIT_FOR_CONNECTIVITY"));
  // An absence proves little right after the wait, so the core gets a second in which it could
  // wrongly move on.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count("-> ENABLE_WATCHDOG"), 0u) << "configured without a route";

  ASSERT_TRUE(private_netns::add_default_route("qzd0", "10.77.0.2/24", "10.77.0.1"));
  ASSERT_TRUE(wait_log("Connectivity change: none -> 10.77.0.2 ethernet"));
  ASSERT_TRUE(wait_log("NETWORKING: ENABLE_WATCHDOG -> CONFIGURED"));

  ASSERT_TRUE(logind.prepare_for_sleep(true));
  ASSERT_TRUE(wait_log("System is suspending..."));
  ASSERT_TRUE(logind.prepare_for_sleep(false));
  ASSERT_TRUE(wait_log("System is resuming ..."));
  // The first configuration already logged this line once; with the default of 1 the wait would
  // succeed without any reconnection after waking.
  ASSERT_TRUE(wait_log("NETWORKING: ENABLE_WATCHDOG -> CONFIGURED", 2));
  EXPECT_TRUE(alive(core));
}

}  // namespace
