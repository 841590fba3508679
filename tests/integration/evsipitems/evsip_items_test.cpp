// The core's item parsers fed by the stand-in service: contact lists,
// settings, removals, orders and voicemail, read back from the core's log.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

int address_counter;

// 127.b.c.d from this process's id and a counter, apart from the other
// signalling tests' addresses: the service's port is fixed.
std::string own_loopback() {
  pid_t pid = getpid();
  // Process 4660 (0x1234) gives b=18 and c=52, so its first address is 127.18.52.1. Bits above the
  // lowest 15 are dropped, so process ids 32768 apart share addresses, and d starts again at 1
  // after 250 runs.
  int b = (pid >> 8) & 0x7f, c = pid & 0xff, d = 1 + (address_counter++ % 250);
  return "127." + std::to_string(b ? b : 1) + "." + std::to_string(c) + "." + std::to_string(d);
}

class Items : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    // exec lets Python take over the shell's process, so a signal sent to the started pid reaches
    // the service itself.
    script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  }

  // The service sends the scenarios after the greeting; the core logs
  // everything of the signalling tag.
  void run(const std::vector<std::string> &scenarios, const std::string &tz = "") {
    std::string address = own_loopback();
    fs::path folder = root / ("service-" + address);
    std::vector<std::string> args = {"--address", address, "--folder", folder.string(), "--ready-file",
                                     (folder / "ready.json").string(), "--time-interval", "30"};
    for (const std::string &s : scenarios) args.insert(args.end(), {"--items", s});
    start("service", args);
    // A failed ASSERT returns from run() alone; the calling test goes on to its own first wait.
    ASSERT_TRUE(wait_file(folder / "ready.json"));
    std::vector<std::string> core = {"--pbx-ip", address, "--http-ip", "127.0.0.1", "--log-to-stderr", "--debug",
                                     "EVSIP=5,PHONE=5", "--service-ca-file", (folder / "ca.pem").string(),
                                     "--client-cert-file", (folder / "client.pem").string(), "--client-key-file",
                                     (folder / "client.key").string()};
    if (tz.empty()) {
      start("quorvane-c", core);
      return;
    }
    // The fixture gives its programs a fixed environment: the zone comes
    // through a wrapper, with the service options the core would get.
    script(bin / "quorvane-c-tz", "TZ=" + tz + " exec " + (bin / "quorvane-c").string() + " \"$@\"");
    std::vector<std::string> all = service_options();
    all.insert(all.end(), core.begin(), core.end());
    start("quorvane-c-tz", all);
  }

  std::string out() const { return read_file(root / "out.txt"); }

  // Rereads the whole output every 50 ms, so a line already there matches at once and calls need
  // not follow the log's order. The text is a plain substring: "RINGTONE: 3" is also found in
  // "RINGTONE: 30". A timeout records a failure here, with the start of the output; callers use
  // ASSERT_TRUE only where going on would be pointless.
  bool wait_out(const std::string &text, int seconds) {
    if (wait_until([&] { return out().find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                   std::chrono::milliseconds(50)))
      return true;
    ADD_FAILURE() << "timed out waiting for " << text << "\n" << out().substr(0, 20000);
    return false;
  }
  bool has(const std::string &text) { return out().find(text) != std::string::npos; }
};

TEST_F(Items, ContactListOfThirtyFiveEntriesWithSummaryAndEndMarker) {
  run({"contacts"});
  // Indexes count from 0, so 34 is the last of the 35 entries. This first wait is longer because
  // it also covers start-up and connecting.
  ASSERT_TRUE(wait_out("GLOBAL: index=34", 60));
  EXPECT_TRUE(wait_out("  CONTACT_TYPE: 1", 20));
  EXPECT_TRUE(wait_out("  TOTAL_ENTRIES: 35", 20));
  EXPECT_TRUE(wait_out("GLOBAL: index=0 id=1000 display_name=Person 00 has_photo=1 company=Example Ltd", 20));
  EXPECT_TRUE(wait_out("  PHONE_WORK    : number=+44 20 7946 0029 label=work", 20));
  EXPECT_TRUE(wait_out("  PHONE_MOBILE  : number=07700 900029 favourite=1", 20));
  // The closed list keeps a window of 30: later entries are only noted.
  EXPECT_TRUE(wait_out("GLOBAL: index=34 id=1034 (skipping key 0xB09)", 20));
  // Absences are checked after the waits: on a log still empty they would pass and prove nothing.
  EXPECT_FALSE(has("Unexpected value (Key: 0xB86"));
  EXPECT_FALSE(has("had invalid length"));
}

TEST_F(Items, SettingsOfAnOldVersionGetTheirFixupsAndSecretsStayOutOfTheLog) {
  run({"settings"});
  // The logger writes in batches: each line is awaited, not just the first.
  ASSERT_TRUE(wait_out("SETTINGS_PIN too short (2)", 60));
  EXPECT_TRUE(wait_out("    RINGTONE: 3", 20));
  EXPECT_TRUE(wait_out("    BRIGHTNESS: 250", 20));
  EXPECT_TRUE(wait_out("Got old settings version (Got: 0, Current: 2), applying fixups", 20));
  EXPECT_TRUE(wait_out("Overriding screen brightness to 70%", 20));
  EXPECT_TRUE(wait_out("Adjusting device volume for new volume levels. (old=6, new=2)", 20));
  EXPECT_TRUE(wait_out("    GLOBAL_SORT_ORDER: 1", 20));
  EXPECT_TRUE(wait_out("  CONTACTS_USERNAME: ada@example.org", 20));
  EXPECT_TRUE(wait_out("  CONTACTS_PASSWORD: set", 20));
  EXPECT_TRUE(wait_out("SETTINGS_PIN: set", 20));
  EXPECT_EQ(out().find("hunter2"), std::string::npos);
  // The 4-digit PIN can turn up inside longer numbers (times, addresses); only
  // the PIN standing alone is a leak.
  const std::string log = out();
  for (size_t at = log.find("9876"); at != std::string::npos; at = log.find("9876", at + 1)) {
    // A hex digit on either side makes the match part of a longer number: 198765 passes, while the
    // four digits between spaces, or at the very end of the log, fail. The cast is needed because
    // isxdigit is undefined for negative char values.
    const bool inside = (at > 0 && isxdigit(static_cast<unsigned char>(log[at - 1]))) ||
                        (at + 4 < log.size() && isxdigit(static_cast<unsigned char>(log[at + 4])));
    // The excerpt starts at 0 for early matches, as at - 200 would wrap round in an unsigned type.
    EXPECT_TRUE(inside) << log.substr(at < 200 ? 0 : at - 200, 400);
  }
  // The version-2 settings apply no fix-ups.
  EXPECT_EQ(out().find("Got old settings version (Got: 2"), std::string::npos);
}

TEST_F(Items, RemovalsOrdersAndVoicemailOfAnotherTunnel) {
  run({"removals", "misc", "voicemail"});
  ASSERT_TRUE(wait_out("Message for unknown tunnel (id=1, vvm_tunnel=4294967295)", 60));
  for (const char *line :
       {"CAMERA_PRESET_INDEX: 1", "CAMERA_PRESET_NAME: Window", "pan: 15", "Invalid camera preset index: 7",
        "REMOVE_CONTACT: type=4, id=55", "Don't understand REMOVE_CONTACT for this type",
        "REMOVE_MEDIA_STREAM: id=3, type=1, dir=2", "(id, type, direction) is not a valid tuple",
        "Expect REMOVE_CALL to have length 4", "REMOVE_SCHEDULED_CONF: 99", "REMOVE_MEDIA_TUNNEL: 4",
        "REMOVE_LINE: id=5, appearance=0", "MISC_DISABLE_MEDIA_STATS: true",
        "MISC_MEDIA_STATS_INTERVAL: start=5s next=30s", "MISC_MIRACAST_NAME: Room 1",
        "MISC_PERFORM_MTR: cycles=2 udp=true", "Route trace failed: no address",
        "Too large TUNNEL_MINIMUM_BANDWIDTH_RATE 52428801 > 5 Mbps", "Invalid media tunnel index (0)",
        "PRESENTATION_HELP: enabled=1", "Got deprecated MISC_PERFORM_BANDWIDTH_TEST: ignoring"})
    EXPECT_TRUE(wait_out(line, 20)) << line;
  EXPECT_FALSE(has("VVM_TOTAL_MESSAGES"));
  // The text stops at the arrow, so leaving CONNECTED for whatever state counts: the bad items
  // above must not cost the connection.
  EXPECT_FALSE(has("EVSIP: CONNECTED -> "));
}

// Seconds since 1970 of a local midnight, as date(1) gives them.
long long date_midnight(const std::string &tz, const std::string &day) {
  // TZ is set for this command alone, leaving the test's own zone as it was. Both arguments reach
  // the shell unquoted, so they must be plain words.
  std::string command = "TZ=" + tz + " date +%s -d " + day + "T00:00";
  FILE *p = popen(command.c_str(), "r");
  char buffer[64] = {};
  if (p) {
    if (!fgets(buffer, sizeof buffer, p)) buffer[0] = 0;
    pclose(p);
  }
  // If date could not be run or printed nothing, the buffer is empty and the result 0, which then
  // shows up in the failed comparison.
  return atoll(buffer);
}

TEST_F(Items, MidnightsAcrossDaylightSavingChangesAgreeWithDate) {
  run({"time_dst"}, "Europe/London");
  ASSERT_TRUE(wait_out("TIME: ", 60));
  // Each row holds today and the next day for one logged line, in log order. London's 25 October
  // 2026 lasts 25 hours (90000 s) and 29 March 23 hours (82800 s), so adding a fixed 86400 s would
  // miss by an hour; the last row crosses a year's end.
  const char *days[][2] = {{"2026-10-25", "2026-10-26"},
                           {"2026-10-25", "2026-10-26"},
                           {"2026-03-29", "2026-03-30"},
                           {"2026-12-31", "2027-01-01"}};
  std::vector<std::string> lines;
  wait_until(
      [&] {
        // Each poll reads the file from its beginning; without clearing, two lines seen twice
        // would count as four.
        lines.clear();
        for (const std::string &l : read_lines(root / "out.txt"))
          if (l.find("Midnights (local wall clock): today ") != std::string::npos) lines.push_back(l);
        return lines.size() >= 4;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  // The wait's own result is not used, so this check is what keeps the indexing below within
  // bounds.
  ASSERT_GE(lines.size(), 4u) << out().substr(0, 20000);
  EXPECT_TRUE(has("(00:10:00 25/10/2026 DST) - next update in 30 seconds."));
  for (int i = 0; i < 4; i++) {
    std::string want = "today " + std::to_string(date_midnight("Europe/London", days[i][0])) + ", next " +
                       std::to_string(date_midnight("Europe/London", days[i][1]));
    EXPECT_NE(lines[size_t(i)].find(want), std::string::npos) << lines[size_t(i)] << " wanted " << want;
  }
}

}  // namespace
