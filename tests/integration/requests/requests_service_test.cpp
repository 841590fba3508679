// Every signalling request, made by the real builders inside a core and
// decoded by the stand-in service: the service's one-line form of each
// request must match its table row (keys, kinds, order, nesting), with
// strings as UTF-32 before version 0.7 and UTF-8 from then on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/requests/request_rows.h"
#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// 127.b.c.d from this process's id: the service's port is fixed.
std::string own_loopback() {
  pid_t pid = getpid();
  return "127." + std::to_string(128 | ((pid >> 8) & 0x7f)) + "." + std::to_string(pid & 0xff) + ".9";
}

void append_utf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The JSON string value of a member of a one-line record.
std::string json_string(const std::string &line, const std::string &member) {
  size_t at = line.find("\"" + member + "\": \"");
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + member.size() + 5; i < line.size() && line[i] != '"'; i++) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    char e = line[++i];
    if (e == 'u') {
      append_utf8(out, static_cast<uint32_t>(strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16)));
      i += 4;
    } else {
      out += e == 'n' ? '\n' : e;
    }
  }
  return out;
}

// Whether got is expected, where "*" in expected stands for a number.
bool matches(const std::string &expected, const std::string &got) {
  size_t g = 0;
  for (size_t e = 0; e < expected.size(); e++) {
    if (expected[e] == '*') {
      size_t start = g;
      while (g < got.size() && isdigit(static_cast<unsigned char>(got[g]))) g++;
      if (g == start) return false;
    } else if (g >= got.size() || got[g++] != expected[e]) {
      return false;
    }
  }
  return g == got.size();
}

std::string utf32_form(std::string s) {
  for (size_t at; (at = s.find(":s8=")) != std::string::npos;) s.replace(at, 4, ":s32=");
  return s;
}

uint64_t number_after(const std::string &s, const std::string &key) {
  size_t at = s.find(key);
  return at == std::string::npos ? 0 : strtoull(s.c_str() + at + key.size(), nullptr, 10);
}

struct Expected {
  std::string version, row, summary;
};

class Requests : public ProcessFixture {};

TEST_F(Requests, EveryRequestReachesTheServiceAsItsRowSays) {
  install("quorvane-c-requests");
  script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  std::string address = own_loopback();
  fs::path folder = root / "service";
  // An IM item after the registration sets the driver off; the driver
  // tells the core one service version after another.
  start("service", {"--address", address, "--folder", folder.string(), "--ready-file", (folder / "ready.json").string(),
                    "--update-hex", "000014a00000000400000001", "--client-version", "any"});
  ASSERT_TRUE(wait_file(folder / "ready.json"));
  start("quorvane-c-requests", {"--pbx-ip", address, "--http-ip", "127.0.0.1", "--log-to-stderr",
                                "--service-ca-file", (folder / "ca.pem").string(), "--client-cert-file",
                                (folder / "client.pem").string(), "--client-key-file", (folder / "client.key").string()});

  // The rows in the order the driver runs them.
  std::vector<Expected> expected;
  std::vector<std::string> results;
  struct version {
    uint32_t flag;
    const char *name;
  } versions[] = {{AT_0_6, "0.6"}, {AT_0_15, "0.15"}, {AT_0_14, "0.14"}};
  for (const version &v : versions)
    for (const request_row &row : request_rows) {
      if (!(row.versions & v.flag)) continue;
      results.push_back(std::string("request row ") + v.name + " " + row.name + " " + (row.result ? "1" : "0"));
      for (const char *const *r = row.records; *r && r < row.records + 3; r++)
        expected.push_back({v.name, row.name, v.flag == AT_0_6 ? utf32_form(*r) : *r});
    }

  std::vector<std::string> requests;
  wait_until(
      [&] {
        requests.clear();
        for (const std::string &line : read_lines(folder / "record.jsonl"))
          if (line.find("\"event\": \"request\"") != std::string::npos) requests.push_back(line);
        return requests.size() >= expected.size() + 2 &&
               read_file(root / "out.txt").find("request rows done") != std::string::npos;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(100));
  std::string out = read_file(root / "out.txt");
  ASSERT_NE(out.find("request rows done"), std::string::npos) << out.substr(0, 20000);
  for (const std::string &line : results) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;

  // On connecting the core reports its handset (on hook) and headset (not
  // used) once, before or after the rows (the report waits for the loop's
  // message queue); the rows use other states.
  const std::vector<std::string> on_connect = {"518 UPDATE_HANDSET 268:u32=1", "522 UPDATE_HEADSET 272:u32=0"};
  std::vector<std::string> connected;
  for (size_t i = 0; i < requests.size();) {
    std::string summary = json_string(requests[i], "summary");
    if (summary == on_connect[0] || summary == on_connect[1]) {
      connected.push_back(summary);
      requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i++;
    }
  }
  EXPECT_EQ(connected, on_connect);
  // The service's capabilities at registration ask for one video-device
  // report of its own, besides any the rows send.
  const std::string video_device = "1540 UPDATE_VIDEO_DEVICE";
  auto count_video_device = [&](auto summary_of, const auto &list) {
    return std::count_if(list.begin(), list.end(), [&](const auto &x) { return summary_of(x) == video_device; });
  };
  auto request_summary = [](const std::string &r) { return json_string(r, "summary"); };
  auto expected_summary = [](const Expected &e) { return e.summary; };
  if (count_video_device(request_summary, requests) > count_video_device(expected_summary, expected)) {
    auto first = std::find_if(requests.begin(), requests.end(),
                              [&](const std::string &r) { return request_summary(r) == video_device; });
    requests.erase(first);
  }
  // Messaging asks once for the signed-in user's own details when the owner
  // arrives, besides any detail requests the rows send.
  auto self_detail = [](const std::string &summary) {
    return summary.find("GET_CONTACT_DETAIL") != std::string::npos && summary.find("2945:u32=1") != std::string::npos &&
           summary.find("2852:") != std::string::npos;
  };
  auto count_self_detail = [&](auto summary_of, const auto &list) {
    return std::count_if(list.begin(), list.end(), [&](const auto &x) { return self_detail(summary_of(x)); });
  };
  if (count_self_detail(request_summary, requests) > count_self_detail(expected_summary, expected)) {
    // Its request id and uid are its own: no row expects it.
    auto extra = std::find_if(requests.begin(), requests.end(), [&](const std::string &r) {
      std::string summary = request_summary(r);
      return self_detail(summary) && std::none_of(expected.begin(), expected.end(), [&](const Expected &e) {
               return matches(e.summary, summary);
             });
    });
    if (extra != requests.end()) requests.erase(extra);
  }
  ASSERT_EQ(requests.size(), expected.size());
  uint64_t dtmf_start = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    const Expected &e = expected[i];
    std::string summary = json_string(requests[i], "summary");
    EXPECT_TRUE(matches(e.summary, summary)) << e.version << " " << e.row << "\n  expected " << e.summary
                                             << "\n  recorded " << summary;
    EXPECT_EQ(json_string(requests[i], "version"), e.version) << e.row;
    EXPECT_NE(requests[i].find("\"problems\": []"), std::string::npos) << e.row << ": " << requests[i];
    // The end of a tone is its start plus 100 ms on the same clock.
    if (summary.rfind("1872 ", 0) == 0) dtmf_start = number_after(summary, "1537:u32=");
    if (summary.rfind("1873 ", 0) == 0) {
      EXPECT_EQ(number_after(summary, "1537:u32="), dtmf_start + 100);
    }
  }
  // The contacts password never reaches the log.
  EXPECT_EQ(out.find("hunter2x"), std::string::npos);
  EXPECT_NE(out.find("(key=0xC02, val=<redacted>)"), std::string::npos);
}

}  // namespace
