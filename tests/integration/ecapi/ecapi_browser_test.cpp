// A real browser (headless Chromium) opens a page of another site that aims
// every kind of request a page can make without the API's consent at the
// real core's local API: none of them may run an action. The core talks to
// the stand-in service, which records every request the core sends on. The
// whole test runs in a private network namespace: the browser can reach
// nothing but loopback, whatever it tries on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

const char *const CHROMIUM = "/usr/bin/chromium";

// The page: each of these reaches the API as a browser sends it for a page
// of another site (no Origin on most of them).
std::string attack_page(const std::string &api) {
  return R"(<!doctype html>
<html><body>
<img src=")" + api + R"(/action?action=do_not_disturb">
<script src=")" + api + R"(/action?action=dial&number=123"></script>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe>
<form id="plain" method="post" action=")" + api + R"(/action" target="sink1">
<input name="action" value="dial"><input name="number" value="123"></form>
<form id="json" method="post" enctype="text/plain" action=")" + api + R"(/action" target="sink2">
<input name='{"action":"do_not_disturb","x":"' value='"}'></form>
<script>
async function attack() {
  document.getElementById('plain').submit();
  document.getElementById('json').submit();
  try { await fetch(')" + api + R"(/action', {method: 'POST', mode: 'no-cors', body: '{"action":"dial","number":"123"}'}); } catch (e) {}
  try { await fetch(')" + api + R"(/action?action=do_not_disturb', {mode: 'no-cors'}); } catch (e) {}
  await new Promise(r => setTimeout(r, 1000));
  try { await fetch('/done', {cache: 'no-store'}); } catch (e) {}
  location.href = ')" + api + R"(/action?action=dial&number=123';
}
window.onload = attack;
</script>
</body></html>
)";
}

class EcapiBrowser : public ProcessFixture {
 protected:
  std::string out() const { return read_file(root / "out.txt"); }
  std::string core_log() const {
    for (const auto &entry : fs::recursive_directory_iterator(root))
      if (entry.path().filename() == "phone_log.txt") return read_file(entry.path());
    return "";
  }
  int count(const std::string &text, const std::string &what) const {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // The requests the service recorded from the core.
  // The requests the service recorded, but for the detail request messaging
  // makes for the signed-in user whenever the owner arrives.
  std::vector<std::string> recorded() const {
    std::vector<std::string> requests;
    for (const std::string &line : read_lines(root / "service/record.jsonl"))
      if (line.find("\"event\": \"request\"") != std::string::npos && line.find("GET_CONTACT_DETAIL") == std::string::npos)
        requests.push_back(line);
    return requests;
  }
  bool recorded_has(const std::string &text) const {
    for (const std::string &line : recorded())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(EcapiBrowser, PagesOfAnotherSiteRunNoAction) {
  if (access(CHROMIUM, X_OK) != 0)
    GTEST_SKIP() << CHROMIUM << " is missing: install the Debian package chromium (scripts/setup does)";
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // The core wants a route to call connected; the link behind it leads
  // nowhere. Nothing else exists here: no packet can leave the machine.
  ASSERT_TRUE(private_netns::add_default_route("qzb0", "10.78.0.2/24", "10.78.0.1"));
  ASSERT_TRUE(private_netns::remount_sysfs());
  std::vector<std::string> links;
  for (const auto &entry : fs::directory_iterator("/sys/class/net")) links.push_back(entry.path().filename());
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"lo", "qzb0"}));

  install("quorvane-c");
  script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  fs::path folder = root / "service";
  start("service", {"--address", "127.0.0.3", "--folder", folder.string(), "--ready-file",
                    (folder / "ready.json").string()});
  ASSERT_TRUE(wait_file(folder / "ready.json"));
  int api_port = free_tcp_port();
  const std::string api = "http://127.0.0.1:" + std::to_string(api_port);
  start("quorvane-c", {"--pbx-ip", "127.0.0.3", "--http-ip", "127.0.0.1", "--service-ca-file",
                       (folder / "ca.pem").string(), "--client-cert-file", (folder / "client.pem").string(),
                       "--client-key-file", (folder / "client.key").string(), "--control-ports",
                       std::to_string(api_port) + "," + std::to_string(free_tcp_port())});
  // Connected: the core has reported its handset to the service.
  ASSERT_TRUE(wait_until([&] { return recorded_has("UPDATE_HEADSET"); }, std::chrono::seconds(60))) << out();
  std::string dnd_before = run_curl({api + "/state?filter=endpoint"}).output;
  ASSERT_NE(dnd_before.find("\"dnd\":false"), std::string::npos) << dnd_before;
  size_t requests_before = recorded().size();

  // The page is served from another port: another origin, the same host.
  fs::path site = root / "site";
  fs::create_directories(site);
  std::ofstream(site / "attack.html") << attack_page(api);
  std::ofstream(site / "done") << "done\n";
  int site_port = free_tcp_port();
  test_process page_server({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            site.string(), std::to_string(site_port)});
  ASSERT_TRUE(wait_until([&] { return run_curl({"http://127.0.0.1:" + std::to_string(site_port) + "/done"}).output == "done\n"; }));

  // The browser's own folders lie in the test's folder too.
  for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    fs::path home = root / "browser" / name;
    fs::create_directories(home);
    setenv(name, home.c_str(), 1);
  }
  test_process browser({CHROMIUM, "--headless", "--no-sandbox", "--user-data-dir=" + (root / "chromium").string(),
                        "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-default-apps", "--disable-extensions", "--disable-breakpad",
                        "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--no-pings",
                        "--dns-prefetch-disable", "--metrics-recording-only",
                        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--virtual-time-budget=20000",
                        "--dump-dom", "http://127.0.0.1:" + std::to_string(site_port) + "/attack.html"});
  // Seven requests reach the API, and each is refused: the image, the
  // script, both forms, both fetches and the navigation.
  bool all_refused = wait_until(
      [&] {
        page_server.pump(0);
        browser.pump(0);
        return count(core_log(), "Refused request to /action") >= 7;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(all_refused) << count(core_log(), "Refused request to /action") << " refused\n" << browser.output;
  page_server.pump(100);
  EXPECT_NE(page_server.output.find("GET /done"), std::string::npos) << page_server.output;

  // Nothing reached the service and nothing changed.
  EXPECT_EQ(recorded().size(), requests_before);
  EXPECT_FALSE(recorded_has("DND_ON"));
  EXPECT_FALSE(recorded_has("DIGIT"));
  EXPECT_NE(run_curl({api + "/state?filter=endpoint"}).output.find("\"dnd\":false"), std::string::npos);

  // A native client (curl) still runs the same action.
  EXPECT_EQ(curl_status({api + "/action?action=do_not_disturb"}), 200);
  EXPECT_TRUE(wait_until([&] { return recorded_has("DND_ON"); }, std::chrono::seconds(10)));

  // Neither the browser nor the core sent anything beyond loopback: not one
  // packet went out through the only other link.
  EXPECT_EQ(read_file("/sys/class/net/qzb0/statistics/tx_packets"), "0\n");
}

}  // namespace
