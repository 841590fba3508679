#include "phone/common/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/cmdline/cmdline.h"
#include "base/qzc/wc/qz_wcs.h"
#include "tests/support/private_netns.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/logging/user_error_codes.h"
#include "phone/dictionary/dictionary.h"
#include "phone/logger/phone_logger.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;

namespace {

std::string narrow(const qz_wchar *w) {
  char out[2048];
  qz_wcstombs(out, w, sizeof out);
  return out;
}

std::string entry_text(uint32_t entry) { return entry ? narrow(dictionary_lookup(entry)) : ""; }

// The interface `ip` names for the route to the address; "" without one.
std::string ip_route_dev(const std::string &address) {
  std::string out;
  if (!test_run({"ip", "-6", "route", "get", address}, &out)) return "";
  std::string text = out.substr(0, out.find('\n'));
  size_t at = text.find(" dev ");
  if (at == std::string::npos) return "";
  at += 5;
  return text.substr(at, text.find(' ', at) - at);
}

// How the address conversion prints fe80::1.
const std::string fe80_1 = "FE80:0000:0000:0000:0000:0000:0000:0001";

std::string url_for(const char *text) {
  char url[1024];
  logging_remote_log_url(text, url, sizeof url);
  return url;
}

TEST(RemoteLogUrl, AddressesBecomeHttpsUrlsAndNamesStay) {
  struct Case {
    const char *text;
    const char *url;
  } cases[] = {
      {nullptr, "https://log.quorvane.com/log"},
      {"10.0.0.5", "https://10.0.0.5/log"},
      {"logs.example.test", "logs.example.test"},
      {"https://logs.example.test/x", "https://logs.example.test/x"},
      {"2001:db8::7", "https://[2001:0DB8:0000:0000:0000:0000:0000:0007]/log"},
  };
  for (const Case &c : cases) EXPECT_EQ(url_for(c.text), c.url) << (c.text ? c.text : "(none)");
}

// The built-in server is only the last resort: the option replaces it, and a
// core given one service address never names it at all.
TEST(RemoteLogUrl, TheOptionReplacesTheBuiltInServerAndPbxIpSilencesIt) {
  opt_log_server_url = "https://127.0.0.1:8443/log";
  EXPECT_EQ(url_for(nullptr), "https://127.0.0.1:8443/log");
  EXPECT_EQ(url_for("10.0.0.5"), "https://10.0.0.5/log") << "the service's own server still wins";
  opt_log_server_url = nullptr;
  const char *pbx_ip = nullptr;
  cmdline_option_register("pbx_ip", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &pbx_ip, "", nullptr);
  char program[] = "core", option[] = "--pbx-ip", value[] = "127.0.0.1";
  char *argv[] = {program, option, value, nullptr};
  ASSERT_EQ(cmdline_parse(3, argv), ERROR_SUCCESS);
  EXPECT_EQ(url_for(nullptr), "");
  EXPECT_EQ(url_for("10.0.0.5"), "https://10.0.0.5/log");
}

TEST(RemoteLogUrl, LinkLocalZoneIsTheInterfaceRoutingToIt) {
  std::string dev = ip_route_dev("fe80::1");
  if (dev.empty())
    EXPECT_EQ(url_for("fe80::1"), "https://[" + fe80_1 + "]/log");
  else
    EXPECT_EQ(url_for("fe80::1"), "https://[" + fe80_1 + "%" + dev + "]/log");
}

TEST(RemoteLogUrl, LinkLocalZoneFollowsTheRouteNotAFixedName) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "add", "qzlog7", "type", "veth", "peer", "name", "qzlog8"}), 0);
  ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "set", "qzlog7", "up"}), 0);
  ASSERT_EQ(private_netns::spawn_wait({"ip", "-6", "addr", "add", "fe80::7/64", "dev", "qzlog7", "nodad"}), 0);
  ASSERT_EQ(ip_route_dev("fe80::1"), "qzlog7");
  EXPECT_EQ(url_for("fe80::1"), "https://[" + fe80_1 + "%qzlog7]/log");
  qz_sock_addr a;
  ASSERT_EQ(qz_sock_addr_parse_str(&a, "10.1.2.3"), ERROR_SUCCESS);
  char name[64];
  EXPECT_FALSE(logging_route_interface(&a, name, sizeof name));  // no IPv4 route at all here
}

class UserErrorCodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(dictionary_create()); }
};

TEST_F(UserErrorCodes, TableOfEntries) {
  struct Case {
    uint32_t code, entry, second;
  } cases[] = {
      {75000000, 0, 0},   {75000001, 314, 0}, {75000002, 320, 0}, {75000003, 321, 0},
      {75000004, 322, 0}, {75000005, 323, 324}, {75000006, 325, 326}, {75000007, 328, 0},
      {75000008, 331, 0}, {75000009, 329, 0}, {75000010, 316, 0}, {75000011, 337, 0}, {75000012, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(user_error_codes_get_message(c.code), c.entry) << c.code;
    EXPECT_EQ(user_error_codes_get_second_message(c.code), c.second) << c.code;
  }
}

TEST_F(UserErrorCodes, TextsCarryTheCodeAndTheSecondText) {
  struct Case {
    uint32_t code;
    std::string expected;
  } cases[] = {
      {75000005, entry_text(323) + " (QZ75000005)\n" + entry_text(324)},
      {75000001, entry_text(314) + " (QZ75000001)"},
      {75000012, " (QZ75000012)"},
  };
  for (const Case &c : cases) {
    qz_wchar text[1024];
    user_error_codes_to_string(text, 1024, c.code);
    EXPECT_EQ(narrow(text), c.expected) << c.code;
  }
  ASSERT_FALSE(entry_text(323).empty());
}

TEST_F(UserErrorCodes, SmallBuffersAreCutNeverOverrun) {
  std::string full = entry_text(323) + " (QZ75000005)";
  for (size_t size : {size_t(1), size_t(5), full.size() + 1, full.size() + 3, full.size() + 4}) {
    std::vector<qz_wchar> text(size + 8, 0x7777);
    user_error_codes_to_string(text.data(), size, 75000005);
    EXPECT_LT(qz_wcslen(text.data()), size);
    EXPECT_EQ(text[size], 0x7777u) << size;
    std::string got = narrow(text.data());
    EXPECT_EQ(got.find('\n') != std::string::npos, size >= full.size() + 3) << size << " " << got;
  }
}

TEST(InputToStr, KeypadCodes) {
  struct Case {
    uint32_t code;
    const char *text;
  } cases[] = {{65290, "*"}, {65291, "#"}, {65280, "0"}, {65289, "9"}, {'A', "A"},
               {0xFEFF, "\xEF\xBB\xBF"}, {31, ""}, {65292, ""}, {0x110000, ""}};
  for (const Case &c : cases) {
    qz_wchar text[4] = {1, 1, 1, 1};
    input_to_str(c.code, text, 4);
    EXPECT_EQ(narrow(text), c.text) << c.code;
  }
}

TEST(FileLog, StartsPhoneLogInAPrivateLogsFolder) {
  temp_dir tmp("qzlog");
  ASSERT_FALSE(tmp.path.empty());
  const std::string &root = tmp.path;
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  debug_output *out = logging_start(3, 3000000);
  ASSERT_NE(out, nullptr);
  debug_set_all(out, DEBUG_LEVEL_INFO);
  QZ_INFO(DEBUG_PHONE, "a line for the file");
  QZ_DEBUG(DEBUG_PHONE, "a line below its level");
  logging_flush();
  fs::path logs = fs::path(root) / "Quorvane/Quorvane/Logs";
  struct stat st;
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(logs / "phone_log.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("a line for the file"), std::string::npos) << text;
  EXPECT_EQ(text.find("below its level"), std::string::npos);
  debug_output_close(out);
}

}  // namespace
