// Debug actions: the capture's checks and progress, uploads and feedback ids.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "phone/action/action_state.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/action_doubles_test.h"
#include "tests/support/action_test_support.h"
#include "tests/support/model_test_env.h"

namespace {

// The capture file lives in the crash-dump folder, the data folder here.
bool capture_file_exists() {
  // The name must match the one the capture code appends to its folder; otherwise the file would
  // seem absent whatever the action did.
  struct stat st;
  return stat((model_test_env::get().data + "qzphone.pcap").c_str(), &st) == 0;
}

class Debug : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture needs an existing folder to create its file in.
    std::filesystem::create_directories(model_test_env::get().data);
    doubles().reset();
    // Ends a capture left running by an earlier test. With none running the reply is an error,
    // which is ignored here. The pushes and calls this causes are then dropped, so a test counts
    // from zero.
    run_action(R"({"action": "pcap_stop_and_delete"})");
    doubles().poll_pushes();
    doubles().reset();
  }
  // The progress timer's last report, and pushes left pending, would count
  // in other suites' state counters.
  void TearDown() override {
    // 600 ms outlasts one 500 ms tick, so the timer sees the ended capture and cancels itself
    // before the next suite.
    ploop_until(time_internal_clock() + qz_dur_from_ms(600));
    doubles().poll_pushes();
  }
};

// Walks one capture through its life: refused stop, refused sizes, start, refused second start,
// stop with upload, and the timer's last report. The order matters, as the push counts add up
// along the way.
TEST_F(Debug, CaptureStartsOnceAndStops) {
  int status = 0;
  EXPECT_EQ(run_action(R"({"action": "pcap_stop_and_upload"})", &status),
            R"({"error_code":7,"error_message":"Invalid state for action pcap_stop_and_upload: PCAP not active."})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(run_action(R"({"action": "pcap_start", "size": 0})", &status),
            R"({"error_code":8,"error_message":"Invalid argument for action pcap_start: PCAP size must be greater than 0."})");
  // Position 2 is just past the opening brace and quote, so the error code must come first in the
  // reply.
  EXPECT_EQ(run_action(R"({"action": "pcap_start", "size": -5})", &status).find("error_code\":8"), 2u);
  // Far above the size limit, yet accepted: a large size is cut down, while 0 and -5 are refused.
  EXPECT_EQ(run_action(R"({"action": "pcap_start", "size": 99999999999999})", &status), "null");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(run_action(R"({"action": "pcap_start"})", &status),
            R"({"error_code":7,"error_message":"Invalid state for action pcap_start: PCAP already active."})");
  doubles().poll_pushes();
  // One push for the successful start; the refused requests push nothing.
  EXPECT_EQ(doubles().pushed(STATE_TYPE_DEBUG), 1);
  EXPECT_EQ(run_action(R"({"action": "pcap_stop_and_upload"})"), "null");
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"upload_pcap"});
  // The progress timer reports the end of the capture once, then stops.
  for (int i = 0; i < 3; i++) ploop_until(time_internal_clock() + qz_dur_from_ms(600));
  doubles().poll_pushes();
  // The second push is the tick that found the capture ended. Running the loop for three periods
  // would expose a timer that kept pushing.
  EXPECT_EQ(doubles().pushed(STATE_TYPE_DEBUG), 2);
  EXPECT_NE(run_action(R"({"action": "pcap_stop_and_delete"})").find("PCAP not active"), std::string::npos);
  // A plain upload needs no running capture, unlike the two stop actions.
  EXPECT_EQ(run_action(R"({"action": "pcap_upload"})"), "null");
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"upload_pcap"});
}

TEST_F(Debug, StopAndDeleteRemovesTheFile) {
  EXPECT_EQ(run_action(R"({"action": "pcap_start", "size": 1000})"), "null");
  EXPECT_TRUE(capture_file_exists());
  EXPECT_EQ(run_action(R"({"action": "pcap_stop_and_delete"})"), "null");
  EXPECT_FALSE(capture_file_exists());
  // Deleting must not hand the file to the uploader as well.
  EXPECT_TRUE(doubles().take().empty());
}

// Crosses the attached device with the adjunct argument: left out, it follows the device; true
// without a device and a value that is no boolean both give 400.
TEST_F(Debug, UploadsGoToTheDeviceOnlyWhenOneIsAttached) {
  model_phone_t *phone = model_get_phone();
  struct {
    uint32_t device;
    const char *json;
    const char *call;
    int status;
  } rows[] = {
      {0, R"({"action": "debug_upload"})", "upload_logs local", 200},
      {0, R"({"action": "debug_upload", "adjunct": true})", nullptr, 400},
      {3, R"({"action": "debug_upload"})", "upload_logs local", 200},
      {1, R"({"action": "debug_upload"})", "upload_logs device", 200},
      {1, R"({"action": "debug_upload", "adjunct": false})", "upload_logs local", 200},
      {1, R"({"action": "debug_upload", "adjunct": "maybe"})", nullptr, 400},
  };
  for (const auto &r : rows) {
    phone->attached_device = r.device;
    int status = 0;
    std::string reply = run_action(r.json, &status);
    EXPECT_EQ(status, r.status) << r.json << " " << reply;
    auto calls = doubles().take();
    // A refused row has a null call, so here it also proves that nothing was uploaded.
    EXPECT_EQ(calls.size(), r.call ? 1u : 0u) << r.json;
    if (r.call && !calls.empty()) {
      EXPECT_EQ(calls[0], r.call);
    }
  }
  // The model is shared with other tests, so the device is put back to none.
  phone->attached_device = 0;
  EXPECT_NE(run_action(R"({"action": "debug_upload", "adjunct": true})").find("no adjunct attached"), std::string::npos);
}

// ^[0-9a-f]{8}-[0-9a-f]{8,16}$
bool feedback_id_shape(const std::string &id) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The shortest id is 8 + 1 + 8 = 17 characters and the longest 8 + 1 + 16 = 25. The size is
  // tested first so that reading index 8 stays in bounds.
  if (id.size() < 17 || id.size() > 25 || id[8] != '-') return false;
  for (size_t i = 0; i < id.size(); i++) {
    if (i != 8 && !hex(id[i])) return false;
  }
  return true;
}

TEST_F(Debug, FeedbackIdsDifferWithinOneSecond) {
  // Two requests back to back normally share the time part, so the random part has to tell them
  // apart.
  std::string a = run_action(R"({"action": "send_feedback"})"), b = run_action(R"({"action": "send_feedback"})");
  const std::string head = R"({"ocr_id":")", tail = R"("})";
  // Stops the test here, since the substring arithmetic below relies on this head being present.
  ASSERT_EQ(a.rfind(head, 0), 0u) << a;
  std::string id = a.substr(head.size(), a.size() - head.size() - tail.size());
  EXPECT_TRUE(feedback_id_shape(id)) << id;
  EXPECT_TRUE(feedback_id_shape(b.substr(head.size(), b.size() - head.size() - tail.size()))) << b;
  EXPECT_NE(a, b);
  auto calls = doubles().take();
  // Both entries must exist before the first is indexed.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "upload App feedback (" + id + ")");
}

}  // namespace
