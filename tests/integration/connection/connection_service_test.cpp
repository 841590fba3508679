// The connection steps of the real core against the stand-in service: with
// a PBX address given, only the signalling step runs; the core registers,
// keeps the service's heartbeat, drops a silent connection and comes back,
// and never caches what it signed in with.
#include <signal.h>
#include <zlib.h>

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

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A settings file whose only valid section holds a sign-in token, as a
// signed-in user's would: with it, a cached record would mean a fast sign-in.
std::string signed_in_settings() {
  constexpr size_t file_size = 7631, offset = 3184, payload_size = 4427, token = 3550;
  std::string payload(payload_size, '\0');
  for (size_t i = 0; i < 128; i++) payload[token + i] = static_cast<char>('A' + i % 26);
  payload[4426] = 1;
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(payload.data()), static_cast<uInt>(payload.size())));
  std::string image(file_size, '\0');
  image.replace(offset, 20, "SETTINGS" + le32(3) + le32(crc) + le32(payload_size));
  image.replace(offset + 20, payload_size, payload);
  return image;
}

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

TEST_F(CoreConnection, ASignedInCacheNeitherRedirectsNorIsRewrittenUnderAGivenPbx) {
  Service s = start_service({"--time-interval", "30", "--first-time", "1"});
  Service elsewhere = start_service({"--time-interval", "30"});
  pid_t core = start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 1, 60));
  stop(core);
  write_file(data / "settings.dat", signed_in_settings());
  std::string record = cached_record(elsewhere.address);
  bool ok = false;
  sqlite_cli(settings_db(), "INSERT INTO kv_data (key, type, value) VALUES ('connection', 2, '" + record + "');", &ok);
  ASSERT_TRUE(ok);
  start_core(s.address, s, {"--debug", "ALL=3,PHONE=4"});
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 2, 60));
  EXPECT_NE(out().find("Loaded cached connection settings"), std::string::npos);
  EXPECT_EQ(out().find("fast sign-in"), std::string::npos);
  std::vector<std::string> hello = records(s, HELLO);
  ASSERT_EQ(hello.size(), 2u);
  // The second greeting carries the stored token: the core was signed in.
  EXPECT_NE(hello[1].find("55565758595a4142434445464748494a4b4c4d4e4f505152535455565758\", \"key\": 130"),
            std::string::npos)
      << hello[1];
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
