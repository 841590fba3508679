// The connection steps of the real core against the stand-in service: with
// a PBX address given, only the signalling step runs; the core registers,
// keeps the service's heartbeat, drops a silent connection and comes back,
// and never caches what it signed in with.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/signalling_fixture.h"
#include "tests/support/sqlite_cli.h"

namespace {

class CoreConnection : public SignallingFixture {
 protected:
  std::string settings_db() const { return (data / "settings.db").string(); }
  std::string stored_connection() {
    return sqlite_cli(settings_db(), "SELECT type, value FROM kv_data WHERE key = 'connection';");
  }
  void stop(pid_t core) {
    kill(core, SIGTERM);
    EXPECT_EQ(wait_exit(core), 0);
  }
};

// What a sign-in elsewhere would have left: another PBX.
std::string cached_record(const std::string &pbx) {
  std::string none = "{\"count\": 0, \"ports\": []}";
  return "{\"pbx_addr\": \"" + pbx + ":5152\", \"log_server_url\": \"\", \"tunnel_keepalive_interval\": 25, "
         "\"evsip_major\": 0, \"fw_revision\": 1, \"fw_version\": 1, \"tunnel_selector\": {\"count\": 1, "
         "\"order\": [1], \"ports\": {\"udp\": " + none + ", \"fake_tcp\": " + none + ", \"real_tcp\": " + none +
         "}}, \"evsip_minor\": 15, \"tunnel_tos\": 0, \"stbc_addrs\": [], \"stbc_addrs_length\": 0}";
}

TEST_F(CoreConnection, AGivenPbxConnectsAtOnceRegistersAndKeepsTheHeartbeat) {
  Service s = start_service({"--time-interval", "1"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, "\"what\": \"registration\"", 1, 60));
  // Past the 15 s the core allows beyond each announced heartbeat.
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 18, 40));
  EXPECT_EQ(records(s, HELLO).size(), 1u);
  EXPECT_EQ(records(s, "\"action\": \"REPORT_PHONE_CONNECTION\"").size(), 1u);
  std::string log = out();
  EXPECT_NE(log.find("CONNECTION: NETWORKING -> EVSIP"), std::string::npos);
  EXPECT_NE(log.find("CONNECTION: EVSIP -> FINISHED"), std::string::npos);
  for (const char *step : {"PROVISIONING", "-> TUNNEL", "-> UPGRADE", "heartbeat not received"})
    EXPECT_EQ(log.find(step), std::string::npos) << step;
  bool ok = false;
  EXPECT_EQ(sqlite_cli(settings_db(), "SELECT count(*) FROM kv_data WHERE key = 'connection';", &ok), "0\n");
  EXPECT_TRUE(ok);
}

TEST_F(CoreConnection, ACachedRecordNeitherRedirectsNorIsRewrittenUnderAGivenPbx) {
  Service s = start_service({"--time-interval", "30", "--first-time", "1"});
  Service elsewhere = start_service({"--time-interval", "30"});
  pid_t core = start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 1, 60));
  stop(core);
  std::string record = cached_record(elsewhere.address);
  bool ok = false;
  sqlite_cli(settings_db(), "INSERT INTO kv_data (key, type, value) VALUES ('connection', 2, '" + record + "');", &ok);
  ASSERT_TRUE(ok);
  start_core(s.address, s, {"--debug", "ALL=3,PHONE=4"});
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 2, 60));
  EXPECT_NE(out().find("Loaded cached connection settings"), std::string::npos);
  EXPECT_EQ(records(s, HELLO).size(), 2u);
  EXPECT_TRUE(records(elsewhere, "\"event\": \"connected\"").empty());
  EXPECT_EQ(stored_connection(), "2|" + record + "\n");
}

TEST_F(CoreConnection, AWithheldHeartbeatDropsTheConnectionAndTheNextOneIsKept) {
  Service s = start_service({"--time-interval", "1", "--withhold-time-sessions", "1"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_out("PBX heartbeat not received! (missing for 15", 60));
  ASSERT_TRUE(wait_records(s, HELLO, 2, 10));
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 3, 10));
  std::vector<double> welcome = times_of(s, "\"what\": \"WELCOME\""), hello = hello_times(s);
  ASSERT_EQ(welcome.size(), 2u);
  EXPECT_GE(hello[1] - welcome[0], 14.5);
  EXPECT_LT(hello[1] - welcome[0], 20.0);
  std::string log = out();
  EXPECT_NE(log.find("Disconnecting from the PBX"), std::string::npos);
  // Only the signalling connection went round again: the steps stayed
  // finished, networking was left alone.
  EXPECT_EQ(log.find("CONNECTION: restart"), std::string::npos);
  EXPECT_EQ(log.find("networking_restart()"), std::string::npos);
  EXPECT_EQ(records(s, HELLO).size(), 2u);
}

}  // namespace
