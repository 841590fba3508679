// The core's signalling connection against the stand-in service, openssl
// s_server and a one-byte socat relay, each on a loopback address of its
// own (the service's port is fixed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_netns.h"
#include "tests/support/signalling_fixture.h"

namespace fs = std::filesystem;

namespace {

class Signalling : public SignallingFixture {};

// A listener on the service's fixed port that takes connections and never
// says a word, noting when it took each (whenever it is polled).
struct mute_listener {
  std::string address = own_loopback();
  int fd = -1;
  std::vector<int> taken;
  std::vector<std::chrono::steady_clock::time_point> times;
  mute_listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5152);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~mute_listener() {
    for (int c : taken) close(c);
    if (fd >= 0) close(fd);
  }
  size_t poll() {
    for (int c; fd >= 0 && (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      taken.push_back(c);
      times.push_back(std::chrono::steady_clock::now());
    }
    return taken.size();
  }
};

TEST_F(Signalling, GreetsOverTlsWithItsCertificateAndStaysConnectedWithTimeAndEcho) {
  Service s = start_service({"--time-interval", "2"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, ECHO_RESPONSE, 3, 60));
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 3, 10));
  const std::string hello = "r.get('action') == 'HELLO'";
  // '#', 0, then after the length version 0.6 (the PBX's is unknown),
  // ACTION, HELLO; the service found nothing wrong with it.
  EXPECT_EQ(record_values(s, hello, "[r['head'][:4], r['head'][8:32], r['version'], r['problems']]"),
            std::vector<std::string>{R"(["2300", "000000060000000000000100", "0.6", []])"});
  // Strings go as UTF-32 to a PBX of unknown version: the empty user name
  // and SUID are one zero character each.
  EXPECT_EQ(record_values(s, hello, "[i['length'] for i in r['items'] if i['key'] in (129, 135)]"),
            std::vector<std::string>{"[4, 4]"});
  EXPECT_EQ(record_values(s, "r['event'] == 'connected'", "r['client_cert']"), std::vector<std::string>{"true"});
  EXPECT_EQ(record_values(s, "r.get('action') == 'REPORT_BANDWIDTH'", "r['id']"), std::vector<std::string>{"523"});
  std::string log = out();
  EXPECT_NE(log.find("EVSIP: WAITING_FOR_REPLY -> CONNECTED"), std::string::npos);
  EXPECT_EQ(log.find("EVSIP: CONNECTED -> "), std::string::npos);
  EXPECT_EQ(log.find("Disconnected from the PBX"), std::string::npos);
}

TEST_F(Signalling, EveryWelcomeStatusLeadsToItsOutcome) {
  struct Case {
    std::string status;
    const char *outcome;  // "connected", "refused" (retried only after a networking restart) or "retried"
    Service service;
    std::string fault = "";
  };
  // A 12-byte reply carries no AUTH_STATUS at all.
  std::vector<Case> cases = {{"3", "connected", {}},  {"4", "connected", {}}, {"5", "connected", {}},
                             {"21", "refused", {}},   {"0", "retried", {}},   {"absent", "retried", {}},
                             {"3", "retried", {}, "short_reply"}};
  for (Case &c : cases) {
    std::vector<std::string> args = {"--welcome-status", c.status, "--time-interval", "30", "--first-time", "1"};
    if (!c.fault.empty()) args.insert(args.end(), {"--fault", c.fault});
    c.service = start_service(args);
    start_core(c.service.address, c.service);
  }
  for (Case &c : cases) {
    std::string outcome = c.outcome;
    if (outcome == "connected") {
      EXPECT_TRUE(wait_records(c.service, TIME_REPLY, 1, 60)) << c.status;
    } else if (outcome == "retried") {
      ASSERT_TRUE(wait_records(c.service, HELLO, 2, 60)) << c.status;
      std::vector<double> t = hello_times(c.service);
      // One failure before the greeting reply: 2 to 3 s of back-off.
      EXPECT_GE(t[1] - t[0], 2.0) << c.status;
      EXPECT_LT(t[1] - t[0], 5.0) << c.status;
      EXPECT_TRUE(records(c.service, TIME_REPLY).empty()) << c.status;
    }
  }
  // A refusal is never retried by the connection itself: the connection
  // steps start over from networking, and only then does it greet again.
  EXPECT_TRUE(records(cases[3].service, TIME_REPLY).empty());
  std::string log = out();
  EXPECT_NE(log.find("Not authorised: BAD_TOKEN"), std::string::npos);
  EXPECT_NE(log.find("Not authorised: NONE"), std::string::npos);
  EXPECT_NE(log.find("CONNECTION: restart: NETWORKING"), std::string::npos);
}

TEST_F(Signalling, FailedGreetingsBackOffLongerEachTimeAndTheThirdRestartsNetworking) {
  Service s = start_service({"--fault", "close_after_hello"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_out("EVSIP failed to connect 3 times => networking_restart()", 60));
  ASSERT_TRUE(wait_records(s, HELLO, 4, 30));
  std::vector<double> t = hello_times(s);
  // 1000 ms times 2 to the power of the failures, plus up to 1000 ms.
  const double least[] = {2.0, 4.0, 8.0}, most[] = {4.0, 6.0, 10.5};
  for (int i = 0; i < 3; i++) {
    EXPECT_GE(t[i + 1] - t[i], least[i]) << i;
    EXPECT_LT(t[i + 1] - t[i], most[i]) << i;
  }
  EXPECT_NE(out().find("Backing off connection for "), std::string::npos);
}

TEST_F(Signalling, MalformedInputIsDroppedAndTheConnectionStaysUp) {
  Service s = start_service({"--time-interval", "2", "--fault", "garbage_before_marker", "--fault", "unknown_key",
                             "--fault", "item_overruns_container", "--fault", "item_overruns_message", "--fault",
                             "oversized_length"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, ECHO_RESPONSE, 3, 60));
  ASSERT_TRUE(wait_out("Dropping the latest PBX message (oversized - msg_len=18433)", 10));
  std::string log = out();
  EXPECT_NE(log.find("Unexpected value (Key: 0x1234, Len: 4)"), std::string::npos);
  EXPECT_NE(log.find("OWNER had invalid length (9, extra=99)"), std::string::npos);
  EXPECT_NE(log.find("Key 0x1 runs past the end of the message (length=4000"), std::string::npos);
  EXPECT_EQ(log.find("EVSIP: CONNECTED -> "), std::string::npos);
  EXPECT_EQ(records(s, HELLO).size(), 1u);
}

TEST_F(Signalling, AnswersATimeThatCameWithTheWelcomeInOneWriteOrByteByByte) {
  // The next TIME is 30 s away: only the one sent with the WELCOME can be
  // answered now, whether both arrive in one read or a byte at a time. TLS
  // 1.2 sends nothing after the handshake that could wake the reader again.
  std::vector<Service> services;
  for (bool one_byte : {false, true}) {
    std::vector<std::string> args = {"--time-interval", "30", "--tls12", "--fault", "welcome_and_update_together"};
    if (one_byte) args.insert(args.end(), {"--fault", "one_byte_writes"});
    services.push_back(start_service(args));
    start_core(services.back().address, services.back());
  }
  for (const Service &s : services) {
    ASSERT_TRUE(wait_records(s, TIME_REPLY, 1, 45));
    ASSERT_TRUE(wait_records(s, ECHO_RESPONSE, 1, 5));
    double welcome = number_after(records(s, "\"what\": \"WELCOME\"")[0], "time");
    double reply = number_after(records(s, TIME_REPLY)[0], "time");
    EXPECT_LT(reply - welcome, 5.0);
    EXPECT_EQ(records(s, HELLO).size(), 1u);
  }
}

// The core's lines about its connection's state, for a failure's message:
// the whole output is too long to read.
std::string disconnect_lines(const std::string &log) {
  std::string found;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    for (const char *mark : {"EVSIP: ", "Disconnect", "deadline", "backlog", "rror", "heartbeat", "timeout"})
      if (line.find(mark) != std::string::npos && found.size() < 20000) {
        found += line + "\n";
        break;
      }
    at = end + 1;
  }
  return found;
}

TEST_F(Signalling, ShortWritesAreKeptUntilTheStreamTakesThem) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // The connection steps wait for a route before they start signalling.
  ASSERT_TRUE(private_netns::add_default_route("qzd0", "10.77.0.2/24", "10.77.0.1"));
  // Small socket buffers in this namespace only; the service stops reading
  // while it asks for 600 echoes, so the replies back up behind the core's
  // socket and its writes come up short.
  for (const char *name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"})
    write_file(name, "4096 4096 4096\n");
  Service s = start_service({"--time-interval", "30", "--fault", "slow_reader", "--burst", "600"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, "\"what\": \"burst\"", 1, 60));
  ASSERT_TRUE(wait_records(s, ECHO_RESPONSE, 600, 60));
  EXPECT_NE(out().find("Short write: "), std::string::npos);
  // Every reply arrived once and in order, on the one connection; a second
  // greeting says why the first connection ended in the core's lines and
  // the service's record.
  std::string service_side;
  for (const char *event : {"\"closed\"", "\"read_error\"", "\"write_error\""})
    for (const std::string &r : records(s, "\"event\": " + std::string(event))) service_side += r + "\n";
  EXPECT_EQ(records(s, HELLO).size(), 1u) << disconnect_lines(out()) << "the service saw:\n" << service_side;
  double previous = 0;
  for (const std::string &echo : records(s, ECHO_RESPONSE)) {
    double sequence = number_after(echo, "u32");
    EXPECT_GT(sequence, previous) << echo;
    previous = sequence;
  }
  EXPECT_EQ(out().find("Disconnected from the PBX"), std::string::npos);
}

TEST_F(Signalling, ReassemblesThroughAOneByteRelay) {
  fs::copy_file("/usr/bin/socat", bin / "socat");
  std::string front = own_loopback();
  Service s = start_service({"--time-interval", "2", "--san-ip", front});
  start("socat", {"-b1", "TCP-LISTEN:5152,bind=" + front + ",reuseaddr,fork", "TCP:" + s.address + ":5152"});
  // The relay must listen before the core's first attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  start_core(front, s);
  ASSERT_TRUE(wait_records(s, ECHO_RESPONSE, 2, 60));
  EXPECT_EQ(record_values(s, "r.get('action') == 'HELLO'", "r['problems']"), std::vector<std::string>{"[]"});
}

TEST_F(Signalling, WithheldTimeDropsTheLinkAndReconnects) {
  Service s = start_service({"--withhold-time"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_out("PBX heartbeat not received!", 60));
  ASSERT_TRUE(wait_records(s, HELLO, 2, 20));
  EXPECT_NE(out().find("Disconnecting from the PBX"), std::string::npos);
}

TEST_F(Signalling, OpensslServerSeesTheClientCertificateAndAForeignCaFailsTheHandshake) {
  // s_server ends its session when its input ends: keep that open.
  script(bin / "s_server", "sleep 120 | openssl s_server \"$@\"");
  // Certificates from two services: one CA the core trusts, one it does not.
  Service trusted = start_service({"--tls-port", "0"});
  Service foreign = start_service({"--tls-port", "0"});
  std::string bad = own_loopback();
  // The trusted service's certificate names its own address only: s_server
  // listens there, on the fixed port.
  start("s_server", {"-accept", trusted.address + ":5152", "-cert", trusted.file("server.pem").string(),
                    "-key", trusted.file("server.key").string(), "-CAfile", trusted.file("ca.pem").string(),
                    "-Verify", "1", "-naccept", "1", "-quiet"});
  start("s_server", {"-accept", bad + ":5152", "-cert", foreign.file("server.pem").string(), "-key",
                    foreign.file("server.key").string(), "-naccept", "1", "-quiet"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  start_core(trusted.address, trusted);
  // s_server -Verify 1 ends the session unless the client presents a
  // certificate it can verify; the core would then leave WAITING_FOR_REPLY.
  ASSERT_TRUE(wait_out("EVSIP: CONNECTING -> WAITING_FOR_REPLY", 60));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(out().find("WAITING_FOR_REPLY -> ERROR"), std::string::npos);
  start_core(bad, trusted);
  ASSERT_TRUE(wait_out("TLS certificate error: ", 60));
  EXPECT_TRUE(wait_out("Disconnected from the PBX: event", 10));
}

// The service's first update names the owner. A start with a given PBX
// address signs nobody in, so the owner arrives with no sign-in to check it
// against: it is taken without a warning that the client is not connected.
TEST_F(Signalling, TheOwnerOfTheFirstUpdateIsTakenWithoutAWarning) {
  Service s = start_service({"--time-interval", "2"});
  start_core(s.address, s);
  ASSERT_TRUE(wait_out("OWNER:", 60));
  // Two rounds of TIME later the loop has long handled the owner's message.
  ASSERT_TRUE(wait_records(s, ECHO_RESPONSE, 2, 30));
  std::string log = out();
  EXPECT_LT(log.find("EVSIP: WAITING_FOR_REPLY -> CONNECTED"), log.find("OWNER:"));
  EXPECT_EQ(log.find("Got EVSIP PHONE_OWNER callback"), std::string::npos) << log;
}

// A direct connection (a given PBX address, no tunnel) is an operating-system
// socket, whose source address the kernel chooses: the bind_ip address is
// read and handed down, and only the tunnel's own stack binds to it.
TEST_F(Signalling, ABindAddressIsHandedDownAndADirectSocketLeavesTheSourceToTheKernel) {
  std::string local = own_loopback();
  Service s = start_service({"--time-interval", "30"});
  start_core(s.address, s, {"--bind-ip", local, "--debug", "ALL=3,PNET=4"});
  ASSERT_TRUE(wait_records(s, TIME_REPLY, 1, 60));
  EXPECT_TRUE(wait_out("Local address " + local + " is not bound: the kernel chooses the source", 10));
  std::vector<std::string> connected = records(s, "\"event\": \"connected\"");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0].find("\"peer\": \"127.0.0.1:"), std::string::npos) << connected[0];
}

// From opening until the first heartbeat (the PBX's TIME) the connection
// has a deadline, 30 s in the product and 3 s in this test build: a peer
// that never answers the handshake, or one that greets but never sends
// TIME, fails the attempt in the state it reached, and the next attempt
// follows at once. A TIME that came with the greeting stops the clock.
TEST_F(Signalling, WithoutAHeartbeatAnAttemptFailsAtItsDeadline) {
  install("quorvane-c-short-connect");
  mute_listener mute;
  ASSERT_GE(mute.fd, 0) << mute.address;
  Service mute_trust = start_service({"--tls-port", "0"});
  Service withheld = start_service({"--withhold-time"});
  Service timely = start_service({"--time-interval", "4"});
  start_core(mute.address, mute_trust, {}, "quorvane-c-short-connect");
  const pid_t withheld_core = start_core(withheld.address, withheld, {}, "quorvane-c-short-connect");
  start_core(timely.address, timely, {}, "quorvane-c-short-connect");

  ASSERT_TRUE(wait_for([&] { return mute.poll() >= 2; }, 60, "a second attempt at the mute peer"));
  double gap = std::chrono::duration<double>(mute.times[1] - mute.times[0]).count();
  EXPECT_GE(gap, 2.9);
  EXPECT_LT(gap, 6.0);
  // The cores share one output; the service's record and the core's life
  // tell this one's story.
  ASSERT_TRUE(wait_records(withheld, HELLO, 2, 60))
      << "core " << (alive(withheld_core) ? "running" : "ended") << "; the service saw:\n"
      << read_file(withheld.record());
  // The clock starts before the handshake that precedes each HELLO.
  std::vector<double> t = hello_times(withheld);
  EXPECT_GE(t[1] - t[0], 2.5);
  EXPECT_LT(t[1] - t[0], 6.0);
  std::string log = out();
  EXPECT_NE(log.find("EVSIP connect timeout in state CONNECTING."), std::string::npos) << log;
  EXPECT_NE(log.find("EVSIP connect timeout in state CONNECTED."), std::string::npos) << log;
  // The timely service's connection outlives two deadlines: its third TIME
  // comes 8 s after the first.
  ASSERT_TRUE(wait_records(timely, TIME_REPLY, 3, 60));
  EXPECT_EQ(records(timely, HELLO).size(), 1u);
  EXPECT_EQ(records(timely, "\"event\": \"connected\"").size(), 1u);
}

}  // namespace
