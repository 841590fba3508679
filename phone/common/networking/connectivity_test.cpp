// Connectivity: the report of a probe, the kernel watcher's coalescing, and
// the thread inside a private network namespace whose only route is ours.
#include "phone/common/networking/connectivity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/qzloop/qzloop.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// A text that does not parse fails the calling test and is shown in the message.
qz_sock_addr address(const char *text) {
  qz_sock_addr a;
  EXPECT_EQ(qz_sock_addr_parse_str(&a, text), ERROR_SUCCESS) << text;
  return a;
}

// A sysfs folder describing "lo" as the test says.
struct fake_sysfs {
  temp_dir root{"qzsysfs"};
  void describe(const std::string &type, const std::string &uevent, const std::string &speed, bool wireless) {
    std::string dir = root.path + "/lo";
    // Each description starts from nothing, or a speed file or wireless folder of the case before
    // would change how the next one is classified.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/type") << type << "\n";
    // DEVTYPE, when given, is on the second line, so the reader has to get past a line that does
    // not match.
    std::ofstream(dir + "/uevent") << "INTERFACE=lo\n" << uevent;
    // An empty speed means no file at all, which is the failed read that ends in not-avail.
    if (!speed.empty()) std::ofstream(dir + "/speed") << speed << "\n";
    if (wireless) std::filesystem::create_directories(dir + "/wireless");
  }
};

TEST(Connectivity, ReportsTheSourceAndTheKindOfLinkItLivesOn) {
  fake_sysfs sys;
  connectivity_set_sysfs_root(sys.root.path.c_str());
  struct {
    const char *type, *uevent, *speed;
    bool wireless;
    const char *text;
  } cases[] = {
      {"1", "", "1000", false, "127.0.0.1 ethernet eth:1Gb/s"},
      {"1", "", "100", false, "127.0.0.1 ethernet eth:100Mb/s"},
      {"1", "", "10", false, "127.0.0.1 ethernet eth:10Mb/s"},
      {"1", "", "2500", false, "127.0.0.1 ethernet not-avail"},
      {"1", "", "", false, "127.0.0.1 ethernet not-avail"},
      {"1", "DEVTYPE=wlan\n", "", false, "127.0.0.1 wifi not-avail"},
      {"1", "", "", true, "127.0.0.1 wifi not-avail"},
      {"1", "DEVTYPE=bluetooth\n", "", false, "127.0.0.1 bluetooth not-avail"},
      {"772", "", "", false, "127.0.0.1 not-avail not-avail"},  // loopback matches no kind
  };
  // The route to the loopback address leaves by lo with that same address as its source. The probe
  // therefore picks lo and reads the folder written for it.
  qz_sock_addr to = address("127.0.0.1:1234");
  for (const auto &c : cases) {
    sys.describe(c.type, c.uevent, c.speed, c.wireless);
    connectivity_info report = {};
    // Bluetooth and unmatched links leave the subtype alone, so without this line they would print
    // "unknown" from the zeroed report.
    report.subtype = CONNECTIVITY_SUBTYPE_NOT_AVAIL;
    char interface[32];
    ASSERT_EQ(connectivity_get_for_dest(&to, &report, interface, sizeof interface), ERROR_SUCCESS);
    char text[128];
    connectivity_info_to_str(&report, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.type << " " << c.uevent << " " << c.speed;
  }
  // The root is shared by the whole process, so later tests need the real one back.
  connectivity_set_sysfs_root("/sys/class/net");
}

TEST(Connectivity, NamesAndComparisons) {
  // There are 6 type names and 22 subtype names. Index 5 is the last valid type, 6 and 22 are the
  // first ones past each table, and -1 checks the lower bound.
  EXPECT_STREQ(connectivity_type_to_str(5), "not-avail");
  EXPECT_STREQ(connectivity_type_to_str(6), "UNKNOWN");
  EXPECT_STREQ(connectivity_type_to_str(-1), "UNKNOWN");
  EXPECT_STREQ(connectivity_subtype_to_str(20), "802.11AC");
  EXPECT_STREQ(connectivity_subtype_to_str(22), "UNKNOWN");
  // Type 1 and subtype 14 are the table entries "ethernet" and "eth:1Gb/s". The zeroed report has
  // no address family and stands for no connection.
  connectivity_info none = {}, a = {address("10.0.0.1:1"), 1, 14, }, b = a;
  char text[64];
  connectivity_info_to_str(&none, text, sizeof text);
  EXPECT_STREQ(text, "none");
  qz_sock_addr_set_port(&b.source, 2);  // ports do not count
  EXPECT_TRUE(connectivity_info_equal(&a, &b));
  // One step down the table, from 1 Gb/s to 100 Mb/s, with the address and type still equal.
  b.subtype = 13;
  EXPECT_FALSE(connectivity_info_equal(&a, &b));
  EXPECT_FALSE(connectivity_info_equal(&a, &none));
  EXPECT_FALSE(connectivity_info_valid(&none));
}

TEST(Connectivity, WifiStandardFromRateAndChannel) {
  constexpr int64_t G24 = 2412000000, G5 = 5180000000;
  // Rates are in bits per second and frequencies in hertz. The rate alone does not decide: 54 Mb/s
  // is expected to be 802.11G on the 2.4 GHz channel but 802.11A on the 5 GHz one, and 11 Mb/s is
  // known only on the former. Rates found in no standard, such as 7 Mb/s, must give "unknown" and
  // not the nearest match.
  struct {
    int64_t rate, frequency;
    const char *standard;
  } cases[] = {
      {1000000, G24, "802.11B"},    {5500000, G24, "802.11B"},   {6000000, G24, "802.11B"},
      {11000000, G24, "802.11B"},   {9000000, G24, "802.11G"},   {54000000, G24, "802.11G"},
      {54000000, G5, "802.11A"},    {6000000, 0, "802.11A"},     {11000000, G5, "unknown"},
      {65000000, G24, "802.11N"},   {72200000, G24, "802.11N"},  {300000000, G5, "802.11N"},
      {600000000, G5, "802.11N"},   {292500000, G5, "802.11AC"},  {433300000, G5, "802.11AC"},
      {866700000, G5, "802.11AC"},  {6933300000, G5, "802.11AC"}, {7000000, G24, "unknown"},
      {123000000, G5, "unknown"},   {0, 0, "unknown"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(connectivity_subtype_to_str(connectivity_map_wifi_from_rates(c.rate, c.frequency)), c.standard)
        << c.rate << " b/s at " << c.frequency << " Hz";
}

TEST(Connectivity, NoRouteIsAFailedProbeThatLeavesTheReport) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  qz_sock_addr to = address("8.8.8.8:1234"), source;
  // The lookup finds no route here, which the source function reports as 1 instead of an
  // error_code.
  EXPECT_EQ(connectivity_get_source_for_dest(&to, &source), 1);
  connectivity_info report = {};
  // 3 is "mobile", a type that the probe does not assign itself. Finding it again afterwards shows
  // that the report was not written.
  report.type = 3;
  // Also covers the caller that wants no interface name: a null pointer with size 0.
  EXPECT_NE(connectivity_get_for_dest(&to, &report, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(report.type, 3);
}

TEST(Connectivity, ALinkLocalSourceIsOnTheLinkThatCarriesTheRoute) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // The probe reads the kind of link under /sys/class/net, and a sysfs mount shows the network
  // namespace it was mounted in. The new links would be missing from the old mount.
  ASSERT_TRUE(private_netns::remount_sysfs());
  // Both links carry the same link-local address.
  for (std::string link : {"qzl1", "qzl2"}) {
    std::string peer = link + "p";
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "add", link, "type", "veth", "peer", "name", peer}), 0);
    // Must come before the link goes up, or the kernel adds a link-local address of its own and
    // the source could be that one instead of fe80::1.
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "set", link, "addrgenmode", "none"}), 0);
    // nodad skips duplicate address detection. Without it the address would stay tentative for a
    // while and not be chosen as a source.
    ASSERT_EQ(private_netns::spawn_wait({"ip", "addr", "add", "fe80::1/64", "dev", link, "nodad"}), 0);
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "set", link, "up"}), 0);
    // A veth end has carrier only while its peer is up as well.
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "set", peer, "up"}), 0);
  }
  in6_addr peer;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::2", &peer), 1);
  // The constructor takes the address as two 64-bit halves. Copying the bytes keeps the network
  // order that inet_pton wrote.
  uint64_t words[2];
  memcpy(words, &peer, 16);
  // The address is the same on both links, so a probe that took the first match in the interface
  // list would give one answer for both rounds and fail one of them.
  for (const char *link : {"qzl2", "qzl1"}) {
    qz_sock_addr to;
    // The zone in the destination becomes the outgoing link of the route request, which is what
    // sets the two lookups apart.
    qz_sock_addr_construct_addr6_port_ext(&to, words[0], words[1], 1234, qz_sock_addr_scope_id(link));
    connectivity_info report = {};
    char interface[32];
    ASSERT_EQ(connectivity_get_for_dest(&to, &report, interface, sizeof interface), ERROR_SUCCESS) << link;
    EXPECT_STREQ(interface, link);
    EXPECT_EQ(qz_sock_addr_get_v6(&report.source)->sin6_scope_id, qz_sock_addr_scope_id(link));
    EXPECT_EQ(report.type, CONNECTIVITY_TYPE_ETHERNET);
  }
}

TEST(Connectivity, ABurstOfKernelChangesGivesOneCall) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  qzloop *loop;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  int calls = 0;
  connectivity_watcher *w;
  // A plain int is enough for the count, because the callback comes from the loop and this thread
  // runs that loop.
  ASSERT_EQ(connectivity_create(&w, loop, [](void *arg) { ++*static_cast<int *>(arg); }, &calls), ERROR_SUCCESS);
  for (int i = 0; i < 4; i++) {
    std::string link = "qzb" + std::to_string(i);
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "add", link, "type", "bridge"}), 0);
    // No IPv6 address of its own: its set-up would change the links again
    // after the burst.
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "set", link, "addrgenmode", "none"}), 0);
    ASSERT_EQ(private_netns::spawn_wait({"ip", "link", "set", link, "up"}), 0);
  }
  // The calls come 500 ms after the last change.
  qzloop_run_until(loop, qzloop_now(loop) + qz_dur_from_ms(1500));
  // The loop did not run while the links were made, so the messages of all four waited in the
  // socket. They are drained together and start one 500 ms wait, which fits well into the 1500 ms
  // run.
  EXPECT_EQ(calls, 1);
  // A second group of changes shows that the watcher goes on working after its first call.
  ASSERT_TRUE(private_netns::add_default_route("qzd0", "10.77.0.2/24", "10.77.0.1"));
  qzloop_run_until(loop, qzloop_now(loop) + qz_dur_from_ms(1500));
  EXPECT_EQ(calls, 2);
  // The watcher goes first, since it unregisters itself from the loop.
  connectivity_destroy(w);
  qzloop_destroy(loop);
}

// Raised on the connectivity thread and read on the test's thread, hence atomic. It is not set
// back to zero, so the checks compare with a count taken earlier.
std::atomic<int> thread_calls;

bool run_ip(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args);
  return private_netns::spawn_wait(argv) == 0;
}

TEST(Connectivity, TheThreadFollowsTheDefaultRouteOverAVethPair) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::remount_sysfs());
  log_capture log;
  connectivity_thread *ct;
  connectivity_thread_create(&ct, [](void *) { thread_calls++; }, nullptr);
  connectivity_info report;
  // Gives the thread's current report as text, "none" while there is no route. Waiting on this
  // text avoids guessing how long the thread needs.
  auto source = [&] {
    connectivity_thread_get_info(ct, &report);
    char text[128];
    connectivity_info_to_str(&report, text, sizeof text);
    return std::string(text);
  };
  ASSERT_TRUE(run_ip({"link", "add", "qzv0", "type", "veth", "peer", "name", "qzv1"}));
  // No IPv6 link-local addresses: their late arrival would start series of
  // its own.
  ASSERT_TRUE(run_ip({"link", "set", "qzv0", "addrgenmode", "none"}));
  ASSERT_TRUE(run_ip({"link", "set", "qzv1", "addrgenmode", "none"}));
  ASSERT_TRUE(run_ip({"addr", "add", "10.77.0.2/24", "dev", "qzv0"}));
  ASSERT_TRUE(run_ip({"link", "set", "qzv0", "up"}));
  ASSERT_TRUE(run_ip({"link", "set", "qzv1", "up"}));
  ASSERT_TRUE(run_ip({"route", "add", "default", "via", "10.77.0.1", "dev", "qzv0"}));
  // Compares just the start of the text. The subtype behind it may change from not-avail to
  // unknown at the end of a series.
  ASSERT_TRUE(wait_until([&] { return source().rfind("10.77.0.2 ethernet", 0) == 0; }, std::chrono::seconds(5)))
      << source();
  log.take();  // the series that found the route has begun
  char interface[32];
  connectivity_thread_get_interface(ct, interface, sizeof interface);
  EXPECT_STREQ(interface, "qzv0");

  // Quick changes (the route goes, a second address comes, the route comes
  // back from it) settle into one report: the state between them, with no
  // route, is never reported. They start right after the series' third
  // probe, when the next is two seconds away.
  ASSERT_TRUE(wait_until([&] { return log.count("Connectivity update but no change") >= 2; },
                         std::chrono::seconds(10)));
  // The count is taken in the long pause of the old series. Settling takes 500 ms and the pause
  // 2000 ms, so no old probe should fall between the route's removal and its return.
  int before = thread_calls;
  ASSERT_TRUE(run_ip({"route", "del", "default"}));
  ASSERT_TRUE(run_ip({"addr", "add", "10.78.0.2/24", "dev", "qzv0"}));
  // The src option makes the second address the preferred source of the route. The link is
  // unchanged, so the report differs in its address alone.
  ASSERT_TRUE(run_ip({"route", "add", "default", "via", "10.78.0.1", "dev", "qzv0", "src", "10.78.0.2"}));
  ASSERT_TRUE(wait_until([&] { return source().rfind("10.78.0.2 ethernet", 0) == 0; }, std::chrono::seconds(5)))
      << source();
  // The second and third probes follow 190 ms and 990 ms after the first. Both find the same link
  // and must not call back again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the rest of the series
  EXPECT_EQ(thread_calls, before + 1);

  before = thread_calls;
  auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_ip({"route", "del", "default"}));
  // With no route the probe fails and its report keeps an empty address. That differs from the
  // stored one, so it is reported at once although type and subtype are not known.
  ASSERT_TRUE(wait_until([&] { return source() == "none"; }, std::chrono::seconds(5)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed);
  EXPECT_LT(took.count(), 2000) << "half a second of settling and one probe";
  EXPECT_EQ(thread_calls, before + 1);
}

}  // namespace
