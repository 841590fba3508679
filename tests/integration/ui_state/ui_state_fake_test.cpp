// The state listener against the recording fake of the core's local API:
// what it asks for, how it paces its polls, and how it comes back from
// every answer the core gives in normal use without a counter.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/ui_state/listening.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_log_capture.h"

namespace {

std::string document(int counter) {
  return R"({"status": 200, "body": "{\"counter\": )" + std::to_string(counter) + R"(, \"time\": {}}"})";
}
std::string error(int code, const std::string &message, int status) {
  return R"({"status": )" + std::to_string(status) + R"(, "body": "{\"error_code\": )" + std::to_string(code) +
         R"(, \"error_message\": \")" + message + R"(\"}"})";
}

class StateListenerFake : public ::testing::Test {
 protected:
  void SetUp() override { testApplication(); }
  // "path time" of each recorded GET.
  static std::vector<std::pair<std::string, double>> polls(const FakeLocalApi &fake) {
    std::vector<std::pair<std::string, double>> out;
    for (const std::string &line : fake.recorded("[r['path'], r['time']]")) {
      size_t comma = line.rfind(", ");
      out.emplace_back(line.substr(2, line.find('"', 2) - 2), std::stod(line.substr(comma + 2)));
    }
    return out;
  }
};

// The core's counter stays 0 for a while, then moves; a core restart
// answers error 8, a crowd of waiting requests error 11; the listener
// recovers from both and hands on every document, in order.
TEST_F(StateListenerFake, PollsWithTheLastCounterAndRecoversFromTheCoresErrorReplies) {
  UiLogCapture log;
  std::string script = R"({"get": [)" + document(0) + ", " + document(0) + ", " + document(5) + ", " +
                       error(8, "Invalid argument for action state: state counter too high (current value is 2).", 400) +
                       ", " + document(2) + ", " + error(11, "Request cancelled: too many simultaneous requests.", 400) +
                       ", " + error(1, "Unknown error (request cancelled for no reason).", 500) + ", " + document(7) +
                       ", " + R"({"delay": 0.05, "body": "{\"counter\": 7}"})" + "]}";
  FakeLocalApi fake(script);
  ASSERT_NE(fake.port(), 0);
  std::vector<int64_t> counters;
  {
    Listening l(fake.port());
    ASSERT_TRUE(l.wait([&] { return l.model->count() >= 7; }));
    counters = l.counters();
  }
  EXPECT_EQ(std::vector<int64_t>(counters.begin(), counters.begin() + 5), (std::vector<int64_t>{0, 0, 5, 2, 7}));
  std::vector<std::pair<std::string, double>> p = polls(fake);
  ASSERT_GE(p.size(), 9u);
  std::vector<std::string> paths;
  for (size_t i = 0; i < 9; i++) paths.push_back(p[i].first);
  auto at = [](int n) { return "/state?filter=all&counter=" + std::to_string(n) + "&request_tag=stateCount_" + std::to_string(n); };
  EXPECT_EQ(paths, (std::vector<std::string>{at(0), at(0), at(0), at(5), at(0), at(2), at(2), at(2), at(7)}));
  // A repeated counter waits 100 ms; error 8 polls again at once; errors
  // 11 and 1 wait a second each.
  EXPECT_GE(p[2].second - p[1].second, 0.09);
  EXPECT_LT(p[4].second - p[3].second, 0.8);
  EXPECT_GE(p[6].second - p[5].second, 0.9);
  EXPECT_GE(p[7].second - p[6].second, 0.9);
  EXPECT_GE(p[9].second - p[8].second, 0.09);
  std::vector<UiLogLine> lines = log.lines();
  std::vector<std::string> news, errors;
  for (const UiLogLine &line : lines) {
    if (line.message.rfind("New state : ", 0) == 0) news.push_back(line.message.substr(12));
    if (line.message.rfind("ERROR: Got invalid state- Error", 0) == 0) errors.push_back(line.message);
  }
  ASSERT_GE(news.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(news.begin(), news.begin() + 5), (std::vector<std::string>{"0", "0", "5", "2", "7"}));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "ERROR: Got invalid state- Error 8, Invalid argument for action state: state counter too high "
                        "(current value is 2).",
                        "ERROR: Got invalid state- Error 11, Request cancelled: too many simultaneous requests.",
                        "ERROR: Got invalid state- Error 1, Unknown error (request cancelled for no reason)."}));
}

}  // namespace
