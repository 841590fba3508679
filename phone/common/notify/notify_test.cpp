// Device nodes coming and going in watched folders, and logind's
// PrepareForSleep from python3-dbusmock on a private bus.
#include "phone/common/notify/mac_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/mock_logind.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

std::mutex lock;
// Each kind of notification has its own record: the device watcher of the
// first test keeps running and reports its folder's removal later, which
// must not land among the power notifications of the next.
std::vector<std::string> calls, power_calls;

void media(bool video, bool audio) {
  std::lock_guard<std::mutex> g(lock);
  calls.push_back(std::string(video ? "video" : "") + (audio ? "audio" : ""));
}

void power(int woke) {
  std::lock_guard<std::mutex> g(lock);
  power_calls.push_back(woke ? "woke" : "sleeping");
}

std::vector<std::string> seen() {
  std::lock_guard<std::mutex> g(lock);
  return calls;
}

std::vector<std::string> seen_power() {
  std::lock_guard<std::mutex> g(lock);
  return power_calls;
}

void touch(const std::string &file) { std::ofstream(file) << ""; }

TEST(Notify, OneCameraIsOneVideoChangeAndAHeadsetAnAudioChange) {
  temp_dir dev("qzdev");
  std::string snd = dev.path + "/snd";
  std::filesystem::create_directories(snd);
  touch(dev.path + "/video0");
  log_capture log;
  mac_notify_set_device_folders(dev.path.c_str(), snd.c_str());
  calls.clear();
  mac_notify_register_media_device_change(media);
  EXPECT_TRUE(log.has("Currently have 1 devices"));
  // A camera brings a capture node and a metadata node; other nodes do not count.
  touch(dev.path + "/video1");
  touch(dev.path + "/video2");
  touch(dev.path + "/ttyUSB0");
  ASSERT_TRUE(wait_until([] { return seen().size() == 1; }));
  touch(snd + "/pcmC1D0p");
  touch(snd + "/controlC1");
  ASSERT_TRUE(wait_until([] { return seen().size() == 2; }));
  std::filesystem::remove(dev.path + "/video1");
  std::filesystem::remove(dev.path + "/video2");
  ASSERT_TRUE(wait_until([] { return seen().size() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(seen(), std::vector<std::string>({"video", "audio", "video"}));
}

TEST(Notify, PrepareForSleepBecomesSleepingAndWoke) {
  temp_dir nowhere("qznobus");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere.path + "/none").c_str(), 1);
  {
    log_capture log;
    mac_notify_register_power_notifications(power);
    EXPECT_TRUE(log.has("Failed to register for power notifications"));
  }
  mock_logind logind;
  ASSERT_TRUE(logind.ok) << logind.logind->output;
  power_calls.clear();
  log_capture log;
  mac_notify_register_power_notifications(power);
  EXPECT_FALSE(log.has("Failed to register for power notifications"));
  ASSERT_TRUE(logind.prepare_for_sleep(true));
  ASSERT_TRUE(wait_until([] { return seen_power().size() == 1; }));
  ASSERT_TRUE(logind.prepare_for_sleep(false));
  ASSERT_TRUE(wait_until([] { return seen_power().size() == 2; }));
  EXPECT_EQ(seen_power(), std::vector<std::string>({"sleeping", "woke"}));
  EXPECT_TRUE(log.has("Forced sleep"));
  EXPECT_TRUE(log.has("Finished waking"));
}

}  // namespace
