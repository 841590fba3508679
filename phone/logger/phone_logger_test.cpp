// The phone logger against an HTTPS stub (Python's http.server with ssl):
// what a batch holds once decompressed, which answers count as success,
// the back-off, and the log server's certificate check.
#include "phone/logger/phone_logger.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/log_record.h"
#include "phone/logger/phone_logger_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

// Answers each POST with the next status of its list (the last one
// repeats) and prints "POST <path> <status> <time> <hex body>".
const char stub_script[] = R"PY(
import http.server, ssl, sys, time
statuses = [int(s) for s in sys.argv[3].split(',')]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        status = statuses.pop(0) if len(statuses) > 1 else statuses[0]
        sys.stdout.write('POST %s %d %.3f %s\nAGENT %s\n' % (self.path, status, time.monotonic(), body.hex() or '-',
                                                          self.headers.get('User-Agent')))
        sys.stdout.flush()
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print('PORT %d' % server.server_address[1], flush=True)
server.serve_forever()
)PY";

// One "POST" line of the stub's output. The time is the stub's monotonic clock, so only
// differences between posts mean anything.
struct post {
  std::string path;
  int status;
  double time;
  std::string body;  // as sent
};

// "789c" becomes the two bytes 0x78 0x9c; an odd last digit is ignored.
std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives an empty string when the body is not a whole zlib stream, so a batch sent uncompressed
// shows up as missing text. The 1 MiB of room is far above the 32767 bytes a batch may hold.
std::string inflate_all(const std::string &packed) {
  std::vector<Bytef> out(1 << 20);
  uLongf n = out.size();
  if (uncompress(out.data(), &n, reinterpret_cast<const Bytef *>(packed.data()), packed.size()) != Z_OK) return "";
  return std::string(reinterpret_cast<char *>(out.data()), n);
}

// Runs the Python server as a child process and reads what it prints. The port stays 0 if the
// server did not come up, so tests assert on it before they use url().
struct log_stub {
  std::unique_ptr<test_process> server;
  int port = 0;

  log_stub(const std::string &cert, const std::string &key, const std::string &statuses) {
    server = std::make_unique<test_process>(std::vector<std::string>{"python3", "-c", stub_script, cert, key, statuses});
    // Waits for the end of the line too: a partial read could turn port 54321 into 54.
    if (server->wait_for("PORT ") && wait_until([&] {
          server->pump(10);
          return server->output.find('\n', server->output.find("PORT ")) != std::string::npos;
        }))
      port = std::stoi(server->output.substr(server->output.find("PORT ") + 5));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/log"; }

  // Parses the whole output afresh on each call, so the result is cumulative and an index keeps
  // meaning the same post.
  std::vector<post> posts() {
    server->pump(10);
    std::vector<post> out;
    // Whole lines only: the last may still be coming.
    std::istringstream in(server->output.substr(0, server->output.rfind('\n') + 1));
    std::string word;
    while (in >> word) {
      if (word != "POST") continue;
      post p;
      std::string hex;
      in >> p.path >> p.status >> p.time >> hex;
      // The dash stands for an empty body; if nothing were printed, the stream would take the next
      // line's first word as the hex.
      p.body = hex == "-" ? "" : unhex(hex);
      out.push_back(p);
    }
    return out;
  }
  bool wait_posts(size_t n, int seconds = 20) {
    return wait_until([&] { return posts().size() >= n; }, std::chrono::seconds(seconds));
  }
};

// The tests of this fixture share phlog and its one thread, so settings and waiting lines carry
// over from one to the next. A test that changes the levels, the wait or the rate limit therefore
// sets the usual value again before it ends.
class PhoneLogger : public ::testing::Test {
 public:
  static inline test_pki *pki;

  static void SetUpTestSuite() {
    pki = new test_pki;
    ASSERT_TRUE(pki->ok);
    static std::string ca = pki->ca;
    static char program[] = "phone_logger_test", option[] = "--service-ca-file";
    char *args[] = {program, option, ca.data()};
    // Parsed before the logger is initialised, so the option is set by the time its thread runs.
    ASSERT_EQ(cmdline_parse(3, args), ERROR_SUCCESS);
    ASSERT_EQ(phone_logger_initialise(&phlog), ERROR_SUCCESS);
    phone_logger_send_config_log_levels_message(&phlog, "ALL=4");
    phone_logger_send_config_message_wait_ms(&phlog, 200);
  }
  static void TearDownTestSuite() {
    // The thread never ends: it keeps no server now.
    phone_logger_send_config_server_url(&phlog, "");
    delete pki;
  }

  // Writes a binary record from thread 7 with the PHONE tag and queues it as source 0, hence
  // "PHONE:PHONE:" in the shipped line. A failed ASSERT in here leaves only this helper, not the
  // calling test.
  static void send(int level, const char *function, int line, const char *message) {
    uint8_t record[2048];
    size_t length;
    timeval now;
    gettimeofday(&now, nullptr);
    ASSERT_EQ(debug_binary_write(record, sizeof record, &length, 7, level, &now, DEBUG_PHONE, "f.cpp", function, line,
                                 message),
              ERROR_SUCCESS);
    // As the phone loop does: held back while the logger is behind.
    phone_logger_check_queue_is_not_full(&phlog);
    phone_logger_send_log_message(&phlog, 0, record, length);
  }
};

TEST_F(PhoneLogger, ABatchDecompressesToItsLinesUnderTheIdentityQuery) {
  log_stub stub(pki->server_cert, pki->server_key, "201");
  ASSERT_NE(stub.port, 0);
  // The space, & and = have to be escaped, or the serial would add a query parameter of its own:
  // they become %20, %26 and %3D in the path below.
  phone_logger_send_config_serial_message(&phlog, "FAK 1&x=2");
  phone_logger_send_user_agent_suffix(&phlog, "Quorvane test");
  phone_logger_send_config_server_url(&phlog, stub.url().c_str());
  send(DEBUG_LEVEL_INFO, "first", 10, "hello");
  send(DEBUG_LEVEL_ERROR, "second", 20, "two\r\nlines");
  // TRACE is more verbose than level 4, so phlog_ship drops it and two lines remain.
  send(DEBUG_LEVEL_TRACE, "third", 30, "too verbose for ALL=4");
  ASSERT_TRUE(stub.wait_posts(1));
  post p = stub.posts()[0];
  EXPECT_EQ(p.path, "/log?serial=FAK%201%26x%3D2&c=1");
  std::string text = inflate_all(p.body);
  // "<letter> <seconds>.<6 digits> <thread> <source:tag:function:line> <message>"
  std::vector<std::string> got;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    char letter, entity[128], message[600] = "";
    long long seconds;
    int micros, thread, used = 0;
    // %n stores where the message starts and is not counted, hence 5. The message is copied from
    // that offset because %s would stop at its first space.
    ASSERT_EQ(sscanf(l.c_str(), "%c %lld.%6d %d %127s %n", &letter, &seconds, &micros, &thread, entity, &used), 5) << l;
    // %6d would accept fewer digits; the space seven places after the dot proves the zero padding.
    EXPECT_EQ(l[l.find('.') + 7], ' ') << "six digits of microseconds: " << l;
    EXPECT_EQ(thread, 7);
    snprintf(message, sizeof message, "%s", l.c_str() + used);
    std::string e = entity;
    ASSERT_EQ(e.rfind("PHONE:PHONE:", 0), 0u) << l;
    got.push_back(std::string(1, letter) + " " + e.substr(12) + " " + message);
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(got, std::vector<std::string>({"I first:10 hello", "E second:20 two  lines"})) << text;
  EXPECT_NE(stub.server->output.find("AGENT curl/7.54.0 (Quorvane test)"), std::string::npos);
}

TEST_F(PhoneLogger, Status202And500BackOffUntilASuccess) {
  // 202 and 500 count as failures, so the one line is posted three times until 204 takes it; 201
  // answers the line sent after that.
  log_stub stub(pki->server_cert, pki->server_key, "202,500,204,201");
  ASSERT_NE(stub.port, 0);
  phone_logger_send_config_server_url(&phlog, stub.url().c_str());
  send(DEBUG_LEVEL_WARNING, "kept", 1, "sent until it is taken");
  ASSERT_TRUE(stub.wait_posts(3));
  auto posts = stub.posts();
  // Equal compressed bytes mean the same lines in the same order: the failed batch went back to
  // the front of to_send.
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(posts[1].body, posts[2].body);
  // The first two back-off steps are 500 and 1000 ms, checked with 50 ms of slack.
  EXPECT_GE(posts[1].time - posts[0].time, 0.45);
  EXPECT_GE(posts[2].time - posts[1].time, 0.95);
  // 204 was a success: the next line goes alone, without a back-off.
  send(DEBUG_LEVEL_WARNING, "next", 2, "after");
  ASSERT_TRUE(stub.wait_posts(4));
  std::string text = inflate_all(stub.posts()[3].body);
  // Success released the earlier line's pool entry, so it must not come again.
  EXPECT_EQ(text.find("kept"), std::string::npos);
  EXPECT_NE(text.find("next:2 after"), std::string::npos);
}

TEST_F(PhoneLogger, AnUntrustedServerIsRefusedAndNothingIsLost) {
  // This certificate does not lead to the CA given in SetUpTestSuite, so the TLS handshake fails
  // before any request is sent.
  log_stub stranger(pki->foreign_cert, pki->foreign_key, "201");
  log_stub trusted(pki->server_cert, pki->server_key, "201");
  ASSERT_TRUE(stranger.port && trusted.port);
  log_capture log(DEBUG_LEVEL_WARNING);
  phone_logger_send_config_server_url(&phlog, stranger.url().c_str());
  send(DEBUG_LEVEL_ERROR, "secret", 3, "not for strangers");
  ASSERT_TRUE(wait_until([&] { return log.has("POST failed: "); }));
  EXPECT_TRUE(stranger.posts().empty());
  // The refused line is back in to_send and goes to whichever server is configured when the next
  // POST starts.
  phone_logger_send_config_server_url(&phlog, trusted.url().c_str());
  ASSERT_TRUE(trusted.wait_posts(1));
  EXPECT_NE(inflate_all(trusted.posts()[0].body).find("not for strangers"), std::string::npos);
}

TEST_F(PhoneLogger, ManyWaitingLinesGoAtOnceInBodiesOfAtMost32767Bytes) {
  log_stub stub(pki->server_cert, pki->server_key, "200");
  ASSERT_NE(stub.port, 0);
  // Ten minutes: until the wait is shortened again, only the number of waiting lines can start a
  // POST.
  phone_logger_send_config_message_wait_ms(&phlog, 600000);
  phone_logger_send_config_rate_limit(&phlog, 0, 1000);
  phone_logger_send_config_server_url(&phlog, stub.url().c_str());
  // Configuration applies once the queue before it is drained: lines sent
  // after the thread has taken it are read under it.
  ASSERT_TRUE(wait_until([&] {
    os_cond_obtain(&phlog.cond);
    bool taken = slist_empty(&phlog.queue);
    os_cond_release(&phlog.cond);
    return taken;
  }));
  // A timer the set-up's short wait armed may still be due, and it would
  // take whatever waits then, ours included: it goes before ours are sent
  // (no new POST for two seconds, at most half a minute).
  size_t settled = stub.posts().size();
  for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 150; rounds++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t now = stub.posts().size();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  // Short enough that the ping's 512 free bytes always hold the next record.
  std::string long_text(300, 'x');
  // Lines the process logs on its own on a busy machine count towards the
  // trigger too: ours stay a hundred short of it, and only ours are counted.
  auto ours = [&] {
    size_t n = 0;
    for (const auto &p : stub.posts()) {
      std::string text = inflate_all(p.body);
      for (size_t at = text.find(long_text); at != std::string::npos;
           at = text.find(long_text, at + long_text.size()))
        n++;
    }
    return n;
  };
  // 200 lines stay under the trigger of 300. The sleep after them lasts four of the usual 200 ms
  // waits, so a timer still on the old setting would show.
  for (int i = 0; i < 200; i++) send(DEBUG_LEVEL_INFO, "many", i, long_text.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const size_t before = stub.posts().size();
  EXPECT_EQ(ours(), 0u) << "200 lines wait for the timer";
  // The 301st line passes the trigger. At about 344 bytes a line, one body takes some 95 of them,
  // so the first POST cannot hold all.
  for (int i = 200; i < 301; i++) send(DEBUG_LEVEL_INFO, "many", i, long_text.c_str());
  ASSERT_TRUE(stub.wait_posts(before + 1));
  for (const auto &p : stub.posts()) EXPECT_LE(inflate_all(p.body).size(), 32767u);
  const size_t first = ours();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 301u) << "the rest waits for the next POST";
  // The shorter wait brings the running ten-minute timer forward. The 206 or so lines left need
  // three more bodies.
  phone_logger_send_config_message_wait_ms(&phlog, 200);
  phone_logger_send_config_rate_limit(&phlog, 50000, 1000);
  ASSERT_TRUE(wait_until([&] { return ours() == 301; }));
}

TEST_F(PhoneLogger, TheQueryNamesTheSerialElseARealSuidElseTheMac) {
  log_stub stub(pki->server_cert, pki->server_key, "201");
  ASSERT_NE(stub.port, 0);
  const uint8_t mac[6] = {0x0a, 0x00, 0x1b, 0x2c, 0x3d, 0xee};
  phone_logger_send_config_mac_message(&phlog, mac);
  // In order: the serial wins over a suid, a suid is escaped, 32 X count as no suid, and with
  // neither the MAC is used.
  struct {
    const char *serial, *suid, *query;
  } cases[] = {
      {"S1", "abc", "?serial=S1&c=1"},
      {"", "abc def", "?suid=abc%20def&c=1"},
      {"", "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "?mac=a01b2c3dee&c=1"},
      {"", "", "?mac=a01b2c3dee&c=1"},
  };
  // Posts accumulate over the cases, so each case waits for one more than the last.
  size_t seen = 0;
  for (const auto &c : cases) {
    phone_logger_send_config_serial_message(&phlog, c.serial);
    phone_logger_send_config_suid_message(&phlog, c.suid);
    phone_logger_send_config_server_url(&phlog, stub.url().c_str());
    send(DEBUG_LEVEL_ERROR, "identity", 1, c.query);
    ASSERT_TRUE(stub.wait_posts(++seen)) << c.query;
    EXPECT_EQ(stub.posts().back().path, std::string("/log") + c.query);
  }
}

// The output feeding the logger never formats a line the logger would drop:
// its levels follow the lower of its own and those the logger ships.
TEST_F(PhoneLogger, AFedOutputTakesOnlyLinesTheLoggerShips) {
  // Static because a lambda converts to a plain function pointer only without captures; it is
  // reset below because it outlives a repeated run of the test.
  static int written;
  written = 0;
  debug_output *feed = debug_output_open_binary("fed", [](void *, const void *, size_t n) -> long {
    written++;
    return static_cast<long>(n);
  }, nullptr);
  ASSERT_NE(feed, nullptr);
  phone_logger_feed_output(&phlog, feed, "ALL=4,TEST=0,VIDEO=2");
  // Shipped here at 4: the output's own levels hold.
  EXPECT_TRUE(wait_until([&] { return debug_get_by_id(feed, DEBUG_ACTION) == 4; }));
  EXPECT_EQ(debug_get_by_id(feed, DEBUG_VIDEO), 2);
  EXPECT_EQ(debug_get_by_id(feed, DEBUG_TEST), 0);
  // The lower value wins for each tag: ACTION min(4, 3) = 3, PHONE min(4, 1) = 1, VIDEO min(2, 3)
  // = 2, TEST min(0, 3) = 0. The logger's thread applies the string, hence the polling.
  phone_logger_send_config_log_levels_message(&phlog, "ALL=3,PHONE=1");
  EXPECT_TRUE(wait_until([&] { return debug_get_by_id(feed, DEBUG_ACTION) == 3; }));
  EXPECT_EQ(debug_get_by_id(feed, DEBUG_PHONE), 1);
  EXPECT_EQ(debug_get_by_id(feed, DEBUG_VIDEO), 2);
  EXPECT_EQ(debug_get_by_id(feed, DEBUG_TEST), 0);
  // Too verbose for ACTION at 3, and on the next line INFO (3) for PHONE at 1: neither may reach
  // the callback.
  QZ_LOG_TO(feed, DEBUG_ACTION, DEBUG_LEVEL_DEBUG, "not shipped");
  QZ_LOG_TO(feed, DEBUG_PHONE, DEBUG_LEVEL_INFO, "not shipped");
  EXPECT_EQ(written, 0);
  QZ_LOG_TO(feed, DEBUG_ACTION, DEBUG_LEVEL_INFO, "shipped");
  EXPECT_EQ(written, 1);
  phone_logger_send_config_log_levels_message(&phlog, "ALL=4");
  EXPECT_TRUE(wait_until([&] { return debug_get_by_id(feed, DEBUG_ACTION) == 4; }));
  // Detached before the close, so the logger is not left feeding from a closed output.
  phone_logger_feed_output(&phlog, nullptr, "");
  debug_output_close(feed);
}

TEST_F(PhoneLogger, AFullPoolGivesUpVerboseLinesAndReportsHowManyOnceAPostWent) {
  log_stub stub(pki->server_cert, pki->server_key, "200");
  ASSERT_NE(stub.port, 0);
  log_capture log(DEBUG_LEVEL_ERROR);
  // No server: lines wait, up to the pool's 10240.
  phone_logger_send_config_server_url(&phlog, "");
  phone_logger_send_config_rate_limit(&phlog, 0, 1000);
  // Takes up the whole pool: with an empty url phlog_flush posts nothing, although the trigger of
  // 300 is long passed.
  for (int i = 0; i < 10240; i++) send(DEBUG_LEVEL_INFO, "filler", i, "verbose");
  send(DEBUG_LEVEL_ERROR, "important", 1, "kept over a verbose line");
  // The server is named only after this notice; earlier, POSTs could free entries before the pool
  // ran full.
  ASSERT_TRUE(wait_until([&] { return log.has("Phone logger buffer full; begin dropping messages"); }));
  EXPECT_TRUE(stub.posts().empty());
  phone_logger_send_config_server_url(&phlog, stub.url().c_str());
  // The new line and the logger's own line about dropping each took the
  // place of the oldest verbose lines.
  ASSERT_TRUE(wait_until([&] { return log.has("Phone logger buffer no longer full; skipped 2 log messages over"); }));
  std::string all;
  ASSERT_TRUE(wait_until([&] {
    // Rebuilt each round because posts() returns everything from the start. The last filler line
    // marks the end of the backlog.
    all.clear();
    for (const auto &p : stub.posts()) all += inflate_all(p.body);
    return all.find("filler:10239 ") != std::string::npos;
  }));
  EXPECT_NE(all.find("important:1 kept over a verbose line"), std::string::npos);
  EXPECT_NE(all.find("begin dropping messages"), std::string::npos);
  // The trailing space matters: without it, "filler:1" would also match filler:10.
  EXPECT_EQ(all.find("filler:0 "), std::string::npos);
  EXPECT_EQ(all.find("filler:1 "), std::string::npos);
  EXPECT_NE(all.find("filler:2 "), std::string::npos);
  phone_logger_send_config_rate_limit(&phlog, 50000, 1000);
}

TEST(PhoneLoggerBackoff, FailuresWaitLongerUpToTwoMinutes) {
  // A zeroed logger that is never initialised, so no thread touches it; on the heap because of its
  // large buffers.
  auto *l = new phone_logger();
  // One entry for each failure in a row; the repeated 120000 shows that the wait stops growing
  // there.
  const int64_t waits_ms[] = {500, 1000, 5000, 30000, 120000, 120000};
  for (int64_t want : waits_ms) {
    qz_time before = time_internal_clock();
    phlog_failure_backoff(l);
    EXPECT_NEAR(qz_dur_to_ms(l->error_timer - before), want, 50);
  }
  delete l;
}

}  // namespace
