// Device, debug, settings and sign-in page actions of the real core, driven
// by curl; what they store is read back by sqlite3 and Python.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/wait.h"

namespace {

// Each test gets its own real core with the control API on loopback; the tests talk to it over
// HTTP and look at the files it leaves under root and data.
class ActionsDevices : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    // pid is set inside the callback, so it names the process started last. A port of 0 means no
    // core came up; the ASSERT below then ends SetUp and gtest skips the test body.
    int port = start_on_free_api_ports(
        "127.0.0.1",
        [&](const std::string &ports) {
          return pid = start("quorvane-c", {"--control-bind-address", "127.0.0.1", "--control-ports", ports});
        },
        [&](pid_t p) { return alive(p); });
    ASSERT_NE(port, 0) << read_file(root / "out.txt");
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // The reply's body and HTTP status, one line each.
  std::string post(const std::string &json) {
    // With -d curl sends a POST, and -w appends a newline and the status after the body, so a
    // success without a value reads null, then 200 on its own line.
    return run_curl({"-w", "\n%{http_code}", "-d", json, base + "/action"}).output;
  }
  pid_t pid = -1;
  std::string base;
};

TEST_F(ActionsDevices, SettingsLandInTheStoreAsCompactJson) {
  EXPECT_EQ(post(R"({"action": "settings_get", "key": 2})"), "null\n200");
  EXPECT_EQ(post(R"({"action": "settings_set", "key": 2, "value": 3})"), "null\n200");
  EXPECT_EQ(post(R"({"action": "settings_set", "key": 0, "value": true})"), "null\n200");
  EXPECT_EQ(post(R"({"action": "settings_get", "key": 2})"), "3\n200");
  // Key 0 holds a boolean, so the number 1 is refused with 400, and the rows read below still show
  // the earlier true.
  EXPECT_EQ(post(R"({"action": "settings_set", "key": 0, "value": 1})"),
            R"({"error_code":5,"error_message":"Wrong argument type for action settings_set: value is wrong type, expected BOOLEAN."})"
            "\n400");
  // Written by the store's own thread: sqlite3 sees it once it is there.
  std::string rows;
  wait_until(
      [&] {
        rows = sqlite_cli_poll((data / "settings.db").string(),
                               "SELECT key, CAST(value AS TEXT) FROM ecapi_settings_user ORDER BY key;");
        return rows.find("LAST_OPEN_TAB") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  // Rows are sorted by name, so the order of the two sets does not show. Keys 2 and 0 are stored
  // under names, and their values as JSON text.
  EXPECT_EQ(rows, "LAST_OPEN_TAB|3\nSUPPRESS_PLUS_MENU_HINT|true\n");
  EXPECT_EQ(post(R"({"action": "settings_clear"})"), "null\n200");
  EXPECT_EQ(post(R"({"action": "settings_get", "key": 0})"), "null\n200");
  // Signing out drops both tables.
  EXPECT_EQ(post(R"({"action": "settings_set", "key": 1, "value": 9})"), "null\n200");
  EXPECT_EQ(post(R"({"action": "signout"})"), "null\n200");
  // Starts as text the query cannot return, so the final check fails if no query ever succeeded.
  std::string tables = "?";
  wait_until(
      [&] {
        // Counts the tables themselves in sqlite_master, so tables that were merely emptied would
        // not pass.
        tables = sqlite_cli((data / "settings.db").string(),
                            "SELECT count(*) FROM sqlite_master WHERE name LIKE 'ecapi_settings_%';");
        return tables == "0\n";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_EQ(tables, "0\n");
}

TEST_F(ActionsDevices, DevicesDebugAndSignInPages) {
  // The rows run in order against one core and some lean on earlier ones: the second pcap_start is
  // refused because the one of size 1000 is still active, and the stop then removes the capture
  // that the check after the loop looks for.
  struct {
    const char *json;
    // The whole body and status, compared exactly. In these rows error codes 7, 8 and 9 come with
    // 409, 400 and 500, and code 1 with 500.
    const char *reply;
  } rows[] = {
      {R"({"action": "camera_select", "index": 1})",
       R"({"error_code":7,"error_message":"Invalid state for action camera_select: camera 1 not connected."})" "\n409"},
      {R"({"action": "camera_control", "direction": "left", "duration": 9223372036854775807})", "null\n200"},
      {R"({"action": "camera_control", "stop": true})", "null\n200"},
      {R"({"action": "volume", "relative": -9223372036854775807})", "null\n200"},
      {R"({"action": "ds_speaker_select", "id": "none"})",
       R"({"error_code":8,"error_message":"Invalid argument for action ds_speaker_select: Device unique ID does not match any known devices ('none')."})" "\n400"},
      {R"({"action": "pcap_start", "size": 0})",
       R"({"error_code":8,"error_message":"Invalid argument for action pcap_start: PCAP size must be greater than 0."})" "\n400"},
      {R"({"action": "pcap_start", "size": 1000})", "null\n200"},
      {R"({"action": "pcap_start"})",
       R"({"error_code":7,"error_message":"Invalid state for action pcap_start: PCAP already active."})" "\n409"},
      {R"({"action": "pcap_stop_and_delete"})", "null\n200"},
      {R"({"action": "manage_conferences"})", R"({"error_code":9,"error_message":"PBX communication failure."})" "\n500"},
      {R"({"action": "pasta_email", "email": "a@b.test", "locale": "en"})",
       R"({"error_code":7,"error_message":"Invalid state for action pasta_email: provisioning not awaiting email address [status 1, page 2]."})" "\n409"},
      {R"({"action": "provision", "qcc": "12345678901"})",
       R"({"error_code":8,"error_message":"Invalid argument for action provision: invalid QCC: must be exactly 12 digits."})" "\n400"},
      {R"({"action": "video_adjunct", "on": true})",
       R"({"error_code":1,"error_message":"Unknown error (video_adjunct not available)."})" "\n500"},
      {R"({"action": "set_zel_mac_address", "mac_address": "0A:1b:2C:3d:4E:5f"})", "null\n200"},
  };
  for (const auto &r : rows) EXPECT_EQ(post(r.json), r.reply) << r.json;
  EXPECT_FALSE(std::filesystem::exists(data / "qzphone.pcap"));
  // The MAC address is in settings.dat where the file's layout puts it.
  std::string mac;
  wait_until(
      [&] {
        // Reads six bytes from offset 3184 + 20 + 3384 = 6588 and the byte at 36, which must be 0.
        // The mixed-case address of the request is stored as raw bytes, so hex() gives it back in
        // lower case without colons.
        mac = python_output("import sys\nd = open(sys.argv[1], 'rb').read()\n"
                            "p3 = d[3184 + 20:]\nprint(p3[3384:3390].hex(), d[20 + 16], end='')\n",
                            {(data / "settings.dat").string()});
        return mac == "0a1b2c3d4e5f 0";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_EQ(mac, "0a1b2c3d4e5f 0");
  std::string feedback = post(R"({"action": "send_feedback"})");
  EXPECT_EQ(feedback.rfind(R"({"ocr_id":")", 0), 0u) << feedback;
}

// Activation codes never reach the log, not even in a query that fails.
TEST_F(ActionsDevices, ActivationCodeStaysOutOfTheLog) {
  // 14 is the length of the expected prefix; which error comes back does not matter here.
  EXPECT_EQ(post(R"({"action": "pasta_activate", "code": "731946"})").substr(0, 14), R"({"error_code":)");
  // %zz is not a valid percent escape, so parsing fails on a query that also carries a code. The
  // reply is not looked at; the log is.
  run_curl({base + "/action?action=pasta_activate&code=864213&x=%zz"});
  std::string log;
  wait_until(
      [&] {
        log.clear();
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
          if (entry.path().filename() == "phone_log.txt") log += read_file(entry.path());
        }
        // Waiting for this line gives the absence checks their meaning: a log still unwritten
        // would hold neither code.
        return log.find("Query parsing failed") != std::string::npos;
      },
      // The logger's thread writes the file when it gets the processor,
      // which a loaded machine may not give it for seconds.
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  EXPECT_NE(log.find("Query parsing failed"), std::string::npos);
  EXPECT_EQ(log.find("731946"), std::string::npos);
  EXPECT_EQ(log.find("864213"), std::string::npos);
}

}  // namespace
