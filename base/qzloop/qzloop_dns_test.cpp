/*
 * Tests the lookups against real DNS traffic on loopback addresses, with resolv.conf replaced by a
 * file from a temporary directory. The first test starts a dnsmasq with known names and checks
 * results, stopping, parallel lookups and overlong names. The second points the resolver at a
 * socket that never replies and checks that the loop's timers still fire. Both step the loop until
 * a lookup is finished, while collect copies what the callback sees into an outcome for checking
 * afterwards.
 */
#include "base/qzloop/qzloop_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qzloop_timer.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// The temporary stream closes at the end of the statement, so the file is complete before a server
// or resolver reads it.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A dnsmasq that knows the .test names and nothing beyond them.
struct dnsmasq {
  // Stays -1 when the spawn fails, which the test checks and the destructor uses to skip the kill.
  pid_t pid = -1;
  explicit dnsmasq(const std::string &dir) {
    write_file(dir + "/hosts",
               "10.1.1.1 multi.test\n10.1.1.2 multi.test\n10.1.1.3 multi.test\nfd00::1 multi.test\n"
               "10.2.2.2 one.test\n");
    std::string hosts = "--addn-hosts=" + dir + "/hosts";
    std::string log = "--log-facility=" + dir + "/dnsmasq.log";
    // The -k option keeps the server in the foreground, so the spawned pid is the one to stop
    // later. The system's configuration and hosts file are left out, and --local=/test/ answers
    // unknown .test names from here instead of forwarding them.
    const char *argv[] = {"dnsmasq", "-k", "-C", "/dev/null", "--user=root", "--listen-address=127.0.0.1",
                          "--bind-interfaces", "--no-resolv", "--no-hosts", hosts.c_str(), "--local=/test/",
                          "--pid-file=", log.c_str(), nullptr};
    if (posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) pid = -1;
  }
  ~dnsmasq() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      wait_child(pid, std::chrono::seconds(5));
    }
  }
};

struct outcome {
  int calls = 0;
  // Starts at -1 so that a callback that never ran is not taken for success, which is 0.
  int returnval = -1;
  std::set<std::string> v4, v6;
  size_t first_only_count = 0;
  std::string first_v4;
  std::string first_copied;
  size_t all_count = 0;
};

// Runs inside the callback, the only time the address list exists, so everything wanted later is
// copied out.
void collect(qzloop_dns_lookup *lu, void *arg) {
  auto *o = static_cast<outcome *>(arg);
  o->calls++;
  o->returnval = qzloop_dns_lookup_get_returnval(lu);
  qz_sock_addr addrs[8];
  // Asks for one address to check the limit: multi.test has three but must report 1. A failed
  // lookup must return the error.
  EXPECT_EQ(qzloop_dns_lookup_get_v4(lu, addrs, 1, &o->first_only_count), o->returnval ? ERROR_INVALID_ARGUMENT : ERROR_SUCCESS);
  if (o->first_only_count) {
    char text[64];
    qz_sock_addr_write_addr(&addrs[0], text, sizeof(text));
    o->first_copied = text;
  }
  qzloop_dns_lookup_get_v4(lu, addrs, 8, &o->all_count);
  for (const addrinfo *ai = qzloop_dns_lookup_get_addrinfo(lu); ai; ai = ai->ai_next) {
    char text[64];
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, text, sizeof(text));
      // Kept apart because the set sorts its entries, while first_copied must match the first IPv4
      // entry in list order.
      if (o->v4.empty()) o->first_v4 = text;
      o->v4.insert(text);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr, text, sizeof(text));
      o->v6.insert(text);
    }
  }
}

// Each step waits at most 100 ms, so wait_until can check its own limit between steps.
void run_until_finished(qzloop *loop, qzloop_dns_lookup *lu) {
  EXPECT_TRUE(wait_until([&] {
    qzloop_step(loop, 100);
    return qzloop_dns_lookup_finished(lu);
  })) << "lookup never finished";
}

TEST(DnsLookup, AnswersFromARealResolver) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  temp_dir tmp("qzloop_dns_");
  const std::string &dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  // Several attempts let a lookup survive a lost reply.
  write_file(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n");
  ASSERT_TRUE(private_netns::bind_file(dir + "/resolv.conf", "/etc/resolv.conf"));
  dnsmasq server(dir);
  ASSERT_GT(server.pid, 0);
  // Ready once it answers.
  wait_until(
      [] {
        // Asks through the system resolver, without the loop, until the server knows the name.
        addrinfo *ai = nullptr;
        if (getaddrinfo("one.test", nullptr, nullptr, &ai) != 0) return false;
        freeaddrinfo(ai);
        return true;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));

  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  // The rows cover several addresses in both families, a single address, and a name the server
  // does not have.
  struct row {
    const char *host;
    int returnval;
    std::set<std::string> v4, v6;
  } rows[] = {
      {"multi.test", 0, {"10.1.1.1", "10.1.1.2", "10.1.1.3"}, {"fd00::1"}},
      {"one.test", 0, {"10.2.2.2"}, {}},
      {"missing.test", EAI_NONAME, {}, {}},
  };
  for (const row &r : rows) {
    // A fresh outcome for each row keeps the call count and the sets separate.
    outcome o;
    qzloop_dns_lookup lu;
    ASSERT_EQ(qzloop_dns_lookup_start(loop, r.host, collect, &o, &lu), ERROR_SUCCESS);
    run_until_finished(loop, &lu);
    EXPECT_EQ(o.calls, 1) << r.host;
    EXPECT_EQ(o.returnval, r.returnval) << r.host;
    EXPECT_EQ(qzloop_dns_lookup_succeeded(&lu), r.returnval == 0);
    EXPECT_EQ(o.v4, r.v4) << r.host;
    EXPECT_EQ(o.v6, r.v6) << r.host;
    EXPECT_EQ(o.first_only_count, r.v4.empty() ? 0u : 1u);
    EXPECT_EQ(o.first_copied, o.first_v4);
    // Room for eight is more than any row needs, so the count equals the full number of IPv4
    // addresses; fd00::1 must not be counted.
    EXPECT_EQ(o.all_count, r.v4.size());
    EXPECT_EQ(qzloop_dns_lookup_get_addrinfo(&lu), nullptr);  // released after the callback
  }

  // A stopped lookup finishes without calling back.
  outcome stopped;
  qzloop_dns_lookup lu;
  ASSERT_EQ(qzloop_dns_lookup_start(loop, "multi.test", collect, &stopped, &lu), ERROR_SUCCESS);
  // No step has run since the start, and callbacks run only within a step, so the stop comes in
  // time even if the worker has already resolved the name.
  qzloop_dns_lookup_stop(&lu);
  run_until_finished(loop, &lu);
  EXPECT_EQ(stopped.calls, 0);
  EXPECT_FALSE(qzloop_dns_lookup_succeeded(&lu));

  // Several in flight: every one is answered once.
  outcome many[6];
  qzloop_dns_lookup lus[6];
  // Odd indexes ask for one.test and even ones for multi.test, all queued before the loop steps
  // again.
  for (int i = 0; i < 6; i++) qzloop_dns_lookup_start(loop, i % 2 ? "one.test" : "multi.test", collect, &many[i], &lus[i]);
  // Waiting on one lookup may finish others too, so no order of completion is assumed.
  for (auto &l : lus) run_until_finished(loop, &l);
  for (int i = 0; i < 6; i++) EXPECT_EQ(many[i].calls, 1);

  // A name over 255 characters is cut, not overrun.
  std::string longname(300, 'a');
  outcome cut;
  ASSERT_EQ(qzloop_dns_lookup_start(loop, longname.c_str(), collect, &cut, &lu), ERROR_SUCCESS);
  // The 256-byte buffer holds 255 characters and the terminator.
  EXPECT_EQ(strlen(lu.host), 255u);
  run_until_finished(loop, &lu);
  // DNS limits a label to 63 bytes, so a single label of 255 cannot resolve.
  EXPECT_NE(cut.returnval, 0);
  qzloop_destroy(loop);
}

TEST(DnsLookup, SilentServerNeverBlocksTheLoop) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  temp_dir tmp("qzloop_dns_");
  const std::string &dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  // A server that takes queries and never answers.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The DNS port, where the resolver sends its queries.
  sa.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.9", &sa.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  // One attempt with a one-second timeout keeps the failing lookup short.
  write_file(dir + "/resolv.conf", "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n");
  ASSERT_TRUE(private_netns::bind_file(dir + "/resolv.conf", "/etc/resolv.conf"));

  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  int ticks = 0;
  qzloop_timer tick{};
  qzloop_timer_create(loop, "tick", &tick);
  // A lambda without captures converts to the plain function pointer needed here, so the counter
  // travels through the argument.
  qzloop_timer_schedule_interval(&tick, qz_dur_from_ms(5), [](qzloop_timer *, void *a) { ++*static_cast<int *>(a); },
                                 &ticks);
  outcome o;
  qzloop_dns_lookup lu;
  ASSERT_EQ(qzloop_dns_lookup_start(loop, "quiet.test", collect, &o, &lu), ERROR_SUCCESS);
  int ticks_at_answer = -1;
  ASSERT_TRUE(wait_until([&] {
    qzloop_step(loop, 100);
    // Recorded after every step, so the last value is the count at the step that finished the
    // lookup.
    ticks_at_answer = ticks;
    return qzloop_dns_lookup_finished(&lu);
  }));
  // The resolver waited its full second; the loop kept firing meanwhile.
  EXPECT_GT(ticks_at_answer, 0);
  EXPECT_EQ(o.calls, 1);
  EXPECT_NE(o.returnval, 0);
  // The timer lives on this stack and belongs to the loop, so it is removed before the loop is
  // destroyed.
  qzloop_timer_destroy(&tick);
  qzloop_destroy(loop);
  // Stays open until now because a query to an unbound port would be refused at once instead of
  // timing out.
  close(silent);
}

}  // namespace
