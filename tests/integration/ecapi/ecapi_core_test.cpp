// The local API of the real core, driven by curl.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace {

// Raw connections to the API, for what curl will not send.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval t = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

void send_text(int fd, const std::string &text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What the server sent until it closed; closed tells whether it did (rather
// than fall silent for 20 s).
std::string read_to_end(int fd, bool *closed = nullptr) {
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return got;
}

class EcapiCore : public ProcessFixture {
 protected:
  // Starts the core with the API on a port of its own at the address.
  void start_core(const std::string &address = "127.0.0.1", const std::vector<std::string> &extra = {}) {
    install("quorvane-c");
    port = start_on_free_api_ports(
        address,
        [&](const std::string &ports) {
          std::vector<std::string> args = {"--control-bind-address", address, "--control-ports", ports};
          args.insert(args.end(), extra.begin(), extra.end());
          return core_pid = start("quorvane-c", args);
        },
        [&](pid_t pid) { return alive(pid); });
    ASSERT_NE(port, 0) << read_file(root / "out.txt");
    base = "http://" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(port);
  }
  std::string url(const std::string &path) { return base + path; }
  void write_json_body(const std::string &name, size_t size) {
    std::string head = R"({"action": "help", "x": ")", tail = R"("})";
    std::ofstream(root / name) << head << std::string(size - head.size() - tail.size(), 'a') << tail;
  }
  // Waits for the text in the core's log.
  bool log_has(const std::string &text) {
    return wait_until(
        [&] {
          for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            // The log may have turned over into phone_log.N.txt meanwhile.
            if (entry.path().filename().string().rfind("phone_log", 0) == 0 &&
                read_file(entry.path()).find(text) != std::string::npos)
              return true;
          }
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
  }
  // The core's open sockets: listeners, connections and its own clients.
  int core_sockets() const {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(core_pid) + "/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) n++;
    }
    return n;
  }
  // Opens count connections, a few at a time so that the listen queue never
  // overflows, and waits until the core has accepted them all.
  std::vector<int> open_connections(int count, const std::string &first_bytes) {
    int before = core_sockets();
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
      fds.push_back(connect_to(port));
      EXPECT_GE(fds.back(), 0);
      if (!first_bytes.empty()) send_text(fds.back(), first_bytes);
      if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The core's own client sockets come and go meanwhile: a little slack,
    // since what the caller checks next fails anyway if some were not taken.
    EXPECT_TRUE(wait_until([&] { return core_sockets() >= before + count - 2; })) << core_sockets() - before;
    return fds;
  }
  pid_t core_pid = -1;
  int port = 0;
  std::string base;
};

TEST_F(EcapiCore, RoutesMethodsAndReplies) {
  start_core();
  EXPECT_EQ(curl_status({"-X", "PUT", url("/action")}), 405);
  EXPECT_EQ(curl_status({url("/nothing")}), 404);
  EXPECT_EQ(run_curl({url("/action")}).output, R"({"error_code":2,"error_message":"Missing action."})");
  // HEAD: the headers of the answer, no body.
  std::string head = run_curl({"-I", url("/action?action=help")}).output;
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("application/json"), std::string::npos) << head;
  EXPECT_EQ(head.find("["), std::string::npos) << head;
  std::string options = run_curl({"-i", "-X", "OPTIONS", url("/action")}).output;
  EXPECT_NE(options.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(options.find("Access-Control-Allow-Methods: GET, POST"), std::string::npos);
  EXPECT_EQ(options.find("Access-Control-Allow-Origin"), std::string::npos);  // never "*"
  std::string pretty = run_curl({url("/action?action=help&pretty")}).output;
  EXPECT_EQ(pretty.rfind("[\n  \"account_set_avatar\",\n", 0), 0u) << pretty.substr(0, 80);
  EXPECT_EQ(run_curl({url("/action?action=help&pretty=true")}).output.rfind("[\"account_set_avatar\",", 0), 0u);
  // A request to /state that names another action runs that action.
  EXPECT_EQ(run_curl({"-d", R"({"action": "help"})", url("/state")}).output.rfind("[\"account", 0), 0u);
  EXPECT_EQ(run_curl({url("/state?filter=version")}).output.rfind("{\"counter\":", 0), 0u);
  // A name with an embedded NUL is refused whole, never run as its first part.
  const std::string nul_refused = R"({"error_code":3,"error_message":"Unknown action (name with a NUL byte)."})";
  EXPECT_EQ(run_curl({"-d", R"({"action": "help\u0000dial"})", url("/action")}).output, nul_refused);
  EXPECT_EQ(run_curl({url("/action?action=help%00dial")}).output, nul_refused);
  // No session yet: a challenge, whatever the caller's level.
  EXPECT_NE(run_curl({url("/auth")}).output.find("\"authenticated\":false"), std::string::npos);
  EXPECT_NE(run_curl({url("/version")}).output.find("2.20.45"), std::string::npos);
  // 127.0.0.2 is a loopback address, but only 127.0.0.1 is the local caller.
  EXPECT_EQ(run_curl({"--interface", "127.0.0.2", url("/action?action=help")}).output, R"(["auth","help","state"])");
}

TEST_F(EcapiCore, BodiesAreLimitedBeforeBuffering) {
  start_core();
  write_json_body("at_limit.json", 65535);
  write_json_body("over_limit.json", 65536);
  for (const char *chunked : {"", "Transfer-Encoding: chunked"}) {
    std::vector<std::string> extra = {"-H", chunked[0] ? chunked : "X-Plain: 1"};
    auto post = [&](const char *file) {
      std::vector<std::string> args = extra;
      args.insert(args.end(), {"--data-binary", "@" + (root / file).string(), url("/action")});
      return curl_status(args);
    };
    EXPECT_EQ(post("at_limit.json"), 200) << chunked;
    EXPECT_EQ(post("over_limit.json"), 413) << chunked;
  }
  EXPECT_EQ(curl_status({"-d", "[1, 2]", url("/action")}), 400);
  EXPECT_EQ(curl_status({"-d", "{\"action\": ", url("/action")}), 400);
}

// An argument that is there but unreadable is refused, never taken as absent:
// a junk "callid" must not fall back to the active call.
TEST_F(EcapiCore, ArgumentsPresentButUnreadableAreRefused) {
  start_core();
  const std::string no_default =
      R"({"error_code":7,"error_message":"Invalid state for action hangup: no usable default call for action."})";
  const std::string whole =
      R"({"error_code":5,"error_message":"Wrong argument type for action hangup: callid should be an integer value."})";
  const std::string nul = "callid holds a NUL byte.";
  struct row {
    std::vector<std::string> request;  // curl's arguments before the URL
    std::string target;
    std::string reply;  // the whole reply, or the end of an error 8's message
  } rows[] = {
      {{}, "/action?action=hangup", no_default},
      {{}, "/action?action=hangup&callid=4242%3B%20DROP", whole},
      {{}, "/action?action=hangup&callid=99999999999999999999", whole},
      {{}, "/action?action=hangup&callid", whole},
      {{}, "/action?action=hangup&callid=", whole},
      {{"-d", R"({"action": "hangup", "callid": null})"}, "/action", whole},
      {{"-d", R"({"action": "hangup", "callid": true})"}, "/action", whole},
      {{}, "/action?action=hangup&callid=0x1", whole},
      {{}, "/action?action=hangup&callid=1.5", whole},
      {{}, "/action?action=hangup&callid=7%00", nul},
      {{"-d", R"({"action": "hangup", "callid": "7\u0000; DROP"})"}, "/action", nul},
      {{"-d", R"({"action": "hangup", "callid": 1.5})"}, "/action", whole},
      {{"-d", R"({"action": "hangup", "hide": "yes"})"}, "/action",
       R"({"error_code":5,"error_message":"Wrong argument type for action hangup: hide should be a boolean value."})"},
      {{}, "/action?action=volume&absolute=9%00", "absolute holds a NUL byte."},
      {{}, "/action?action=volume&absolute=9", "null"},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = r.request;
    args.push_back(url(r.target));
    std::string got = run_curl(args).output;
    if (r.reply[0] == '{' || r.reply == "null") {
      EXPECT_EQ(got, r.reply) << r.target;
    } else {
      EXPECT_EQ(got.rfind(R"({"error_code":8,)", 0), 0u) << r.target << " " << got;
      EXPECT_NE(got.find(r.reply + "\"}"), std::string::npos) << r.target << " " << got;
    }
  }
}

// A number reads alike from a query and from a body: "-1" is as much a
// number as -1 (both set the lowest volume), and null, a boolean or a bare
// "?absolute" is none, leaving the volume as it was.
TEST_F(EcapiCore, NumbersReadAlikeFromQueryAndBody) {
  start_core();
  auto ringer_volume = [&] {
    std::string state = run_curl({url("/state?filter=audio")}).output;
    size_t at = state.find("\"ringer_volume\":");
    return at == std::string::npos ? std::string("none in ") + state
                                   : state.substr(at + 16, state.find_first_of(",}", at) - at - 16);
  };
  const std::string refused = R"({"error_code":5,"error_message":"Wrong argument type for action volume: )"
                              R"(absolute should be an integer value."})";
  struct row {
    std::vector<std::string> request;  // curl's arguments before the URL
    std::string target;
    std::string reply;
    std::string volume;  // afterwards, from 7 before
  } rows[] = {
      {{}, "/action?action=volume&device=ringer&absolute=-1", "null", "0"},
      {{"-d", R"({"action": "volume", "device": "ringer", "absolute": -1})"}, "/action", "null", "0"},
      {{}, "/action?action=volume&device=ringer&absolute=3", "null", "3"},
      {{"-d", R"({"action": "volume", "device": "ringer", "absolute": "3"})"}, "/action", "null", "3"},
      {{}, "/action?action=volume&device=ringer&absolute", refused, "7"},
      {{}, "/action?action=volume&device=ringer&absolute=", refused, "7"},
      {{}, "/action?action=volume&device=ringer&absolute=true", refused, "7"},
      {{"-d", R"({"action": "volume", "device": "ringer", "absolute": null})"}, "/action", refused, "7"},
      {{"-d", R"({"action": "volume", "device": "ringer", "absolute": true})"}, "/action", refused, "7"},
      {{"-d", R"({"action": "volume", "device": "ringer", "absolute": false})"}, "/action", refused, "7"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target + (r.request.empty() ? "" : " " + r.request.back()));
    ASSERT_EQ(run_curl({url("/action?action=volume&device=ringer&absolute=7")}).output, "null");
    ASSERT_EQ(ringer_volume(), "7");
    std::vector<std::string> args = r.request;
    args.push_back(url(r.target));
    EXPECT_EQ(run_curl(args).output, r.reply);
    EXPECT_EQ(ringer_volume(), r.volume);
  }
}

TEST_F(EcapiCore, OriginAndHostChecks) {
  start_core("127.0.0.1", {"--control-allowed-origins", "http://a.test,http://b.test"});
  std::string allowed = run_curl({"-i", "-H", "Origin: http://b.test", url("/action?action=help")}).output;
  EXPECT_NE(allowed.find("Access-Control-Allow-Origin: http://b.test"), std::string::npos) << allowed;
  EXPECT_EQ(curl_status({"-H", "Origin: http://b.tes", url("/action?action=help")}), 403);
  EXPECT_EQ(curl_status({"-H", "Origin: http://example.invalid", url("/action?action=help")}), 403);
  EXPECT_EQ(curl_status({"-H", "Host: rebound.example.invalid", url("/action?action=help")}), 403);
  EXPECT_EQ(curl_status({"-H", "Host: localhost:" + std::to_string(port), url("/action?action=help")}), 200);
  EXPECT_EQ(curl_status({"-H", "Origin: http://example.invalid", url("/version")}), 403);
}

// What a browser adds to the requests a page of another site makes it send:
// every such request is refused, with or without an Origin.
TEST_F(EcapiCore, RequestsMarkedAsAnotherSitesAreRefused) {
  start_core("127.0.0.1", {"--control-allowed-origins", "http://a.test"});
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct row {
    std::vector<std::string> headers;
    int status;
  } rows[] = {
      {{}, 200},
      {{"Sec-Fetch-Site: none"}, 200},
      {{"Sec-Fetch-Site: same-origin", "Referer: " + self + "/resources/ui/index.html"}, 200},
      {{"Referer: http://localhost:" + std::to_string(port) + "/"}, 200},
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Referer: http://127.0.0.1:1/attack.html"}, 403},
      {{"Referer: " + self + "@evil.example/"}, 403},
      {{"Sec-Fetch-Site: same-origin", "Referer: http://evil.example/"}, 403},
      {{"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}, 403},
      // The allowed origin's own calls still pass.
      {{"Origin: http://a.test", "Sec-Fetch-Site: cross-site", "Referer: http://a.test/page"}, 200},
  };
  for (const row &r : rows) {
    for (const char *target : {"/action?action=help", "/version", "/resources/images/softphone_video_muted.qzif"}) {
      std::vector<std::string> args;
      for (const std::string &h : r.headers) args.insert(args.end(), {"-H", h});
      args.push_back(url(target));
      EXPECT_EQ(curl_status(args), r.status) << ::testing::PrintToString(r.headers) << " " << target;
    }
  }
  // One line for each refusal.
  EXPECT_TRUE(log_has("Refused request to /action: sent for another site."));
  EXPECT_TRUE(log_has("Refused request to /version: referred by another site."));
}

TEST_F(EcapiCore, HeadsAndLinesTooLongOrTooSlow) {
  start_core();
  // Longer than the HTTP parser holds: an answer, not a reset.
  std::string long_path = "/resources/" + std::string(15000, 'a');
  EXPECT_EQ(curl_status({"--path-as-is", url(long_path)}), 414);
  EXPECT_EQ(curl_status({"-H", "X-Long: " + std::string(15000, 'b'), url("/version")}), 431);
  EXPECT_EQ(curl_status({url("/version")}), 200);

  // A head dripped a line every 2 s is cut off at the head deadline (10 s),
  // though each line alone comes well within the 30 s read time-out.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  auto began = std::chrono::steady_clock::now();
  send_text(fd, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::string got;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration took{};
  std::thread reader([&] {
    got = read_to_end(fd);
    took = std::chrono::steady_clock::now() - began;
    done = true;
  });
  for (int i = 0; i < 7 && !wait_until([&] { return done.load(); }, std::chrono::seconds(2)); i++)
    send_text(fd, "X-Drip: " + std::to_string(i) + "\r\n");
  reader.join();
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << got;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(13));
  EXPECT_TRUE(log_has("Closed a connection whose request head took more than 10 s."));

  // A client that keeps its connection between requests is not cut off by
  // the earlier head's clock.
  fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buffer[4096];
  for (int i = 0; i < 3; i++) {
    if (i) std::this_thread::sleep_for(std::chrono::seconds(4));
    send_text(fd, request);
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << i;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u) << i;
  }
  close(fd);
}

TEST_F(EcapiCore, OpenConnectionsAreCapped) {
  start_core();
  constexpr int cap = 256;
  // Idle connections fill the cap; one more closes the oldest idle one.
  std::vector<int> idle = open_connections(cap, "");
  EXPECT_EQ(run_curl({url("/version")}).output.rfind("Version ", 0), 0u);
  bool closed = false;
  EXPECT_EQ(read_to_end(idle[0], &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log_has("Connection limit (256) reached: closed the oldest idle connection."));
  int before = core_sockets();
  for (int fd : idle) close(fd);
  EXPECT_TRUE(wait_until([&] { return core_sockets() <= before - (cap - 3); }));

  // Past the cap with none idle, the connection slowest to send its request
  // (the first: the same bytes, the longest time) makes room for a newcomer.
  std::vector<int> busy = open_connections(cap, "GET /version HTTP/1.1\r\n");
  int extra = connect_to(port);
  ASSERT_GE(extra, 0);
  send_text(extra, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_to_end(extra).rfind("HTTP/1.1 200", 0), 0u);
  close(extra);
  EXPECT_EQ(read_to_end(busy[0], &closed).rfind("HTTP/1.1 408", 0), 0u);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log_has("Connection limit (256) reached: closed the connection slowest to send its request."));
  // The others finish their requests and are answered.
  send_text(busy[1], "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_to_end(busy[1]).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : busy) close(fd);
  EXPECT_TRUE(wait_until([&] { return curl_status({url("/version")}) == 200; }));
}

// How many connections wait in the accept queue of the port's listening
// socket (its receive queue in /proc/net/tcp); 0 when it is not found.
int listen_queue(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned slot, local_ip, local_port, remote_ip, remote_port, state, tx, rx;
    if (sscanf(line.c_str(), " %u: %x:%x %x:%x %x %x:%x", &slot, &local_ip, &local_port, &remote_ip, &remote_port,
               &state, &tx, &rx) == 8 &&
        local_port == static_cast<unsigned>(port) && state == 0x0A)
      return static_cast<int>(rx);
  }
  return 0;
}

// Connections that send their requests a byte at a time, reopened as the
// core closes them, for a bounded time and number of openings.
struct slow_flood {
  int port;
  std::string first;  // sent at once on opening
  int count;
  int openings_left;
  std::chrono::milliseconds drip;
  std::chrono::seconds length;
  int closed_by_core = 0;
  int answered_408 = 0;
  std::atomic<bool> opened{false};
  std::atomic<int> drips{0};

  void run() {
    std::vector<int> fds;
    auto open_one = [&] {
      int fd = connect_to(port);
      if (fd < 0) return;
      send_text(fd, first);
      fds.push_back(fd);
      openings_left--;
    };
    for (int i = 0; i < count; i++) {
      open_one();
      // Never more at once than the listen queue holds: the next batch
      // waits until the core has taken the last one off it.
      if (i % 8 == 7) wait_until([&] { return listen_queue(port) == 0; }, std::chrono::seconds(5));
    }
    opened = true;
    auto end = std::chrono::steady_clock::now() + length;
    auto next_drip = std::chrono::steady_clock::now() + drip;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> polled;
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      poll(polled.data(), polled.size(), 50);
      std::vector<int> kept;
      int reopen = 0;
      for (const pollfd &p : polled) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) {
          kept.push_back(p.fd);
          continue;
        }
        char buffer[512];
        ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)).rfind("HTTP/1.1 408", 0) == 0) answered_408++;
        closed_by_core++;
        close(p.fd);
        reopen++;
      }
      fds = kept;
      for (int i = 0; i < reopen && i < 16 && openings_left > 0; i++) open_one();
      if (std::chrono::steady_clock::now() >= next_drip) {
        for (int fd : fds) send_text(fd, "x");
        next_drip += drip;
        drips++;
      }
    }
    for (int fd : fds) close(fd);
  }
};

// Beside floods of slow senders, a client that sends its whole request at
// once is answered within a second.
TEST_F(EcapiCore, SlowSendersNeverShutOutAWholeRequest) {
  start_core();
  auto probe_while = [&](slow_flood &flood) {
    std::thread flooding([&] { flood.run(); });
    // Each probe once the whole flood is open, then after each of its drips.
    EXPECT_TRUE(wait_until([&] { return flood.opened.load(); }));
    for (int i = 0; i < 4; i++) {
      EXPECT_TRUE(wait_until([&] { return flood.drips > i; }, flood.length)) << i;
      curl_result r = run_curl({"-m", "1", url("/version")});
      EXPECT_EQ(r.output.rfind("Version ", 0), 0u) << i << " " << r.exit_code;
    }
    flooding.join();
  };
  // Complete heads, then a body byte every 2 s: each is cut off at the
  // body's grace (10 s), and meanwhile the slowest make room.
  slow_flood bodies{port, "POST /action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", 300, 300,
                    std::chrono::milliseconds(2000), std::chrono::seconds(13)};
  probe_while(bodies);
  EXPECT_GE(bodies.closed_by_core, 290);
  EXPECT_GE(bodies.answered_408, 250);
  EXPECT_TRUE(log_has("Closed a connection whose request body came slower than 65536 bytes a second."));
  EXPECT_TRUE(log_has("Connection limit (256) reached: closed the connection slowest to send its request."));

  // Heads a byte a second, more of them than the cap, reopened as closed.
  slow_flood heads{port, "GET /version HTTP/1.1\r\nX-Slow: ", 400, 1000, std::chrono::milliseconds(1000),
                   std::chrono::seconds(7)};
  probe_while(heads);
  EXPECT_GE(heads.closed_by_core, 144);

  // A body declared over the limit is refused at once, not after 30 s.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  auto began = std::chrono::steady_clock::now();
  send_text(fd, "POST /action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n{");
  EXPECT_EQ(read_to_end(fd).rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  close(fd);
}

TEST_F(EcapiCore, Resources) {
  start_core();
  const std::string member = "/resources/images/softphone_video_muted.qzif";
  std::string plain = run_curl({"-i", url(member)}).output;
  EXPECT_NE(plain.find("Content-Disposition: attachment; filename=softphone_video_muted.qzif"), std::string::npos);
  EXPECT_NE(plain.find("Vary: Accept-Encoding"), std::string::npos);
  run_curl({"-H", "Accept-Encoding: gzip", "-o", (root / "raw.gz").string(), url(member)});
  test_process gzip_check({"gzip", "-t", (root / "raw.gz").string()});
  EXPECT_EQ(gzip_check.wait_exit(), 0);
  run_curl({"--compressed", "-o", (root / "inflated").string(), url(member)});
  run_curl({"-o", (root / "plain").string(), url(member)});
  EXPECT_EQ(read_file(root / "inflated"), read_file(root / "plain"));
  EXPECT_EQ(read_file(root / "plain").rfind("QZIZ", 0), 0u);
  EXPECT_EQ(run_curl({"-i", "-H", "Accept-Encoding: gzip;q=0", url(member)}).output.find("Content-Encoding"),
            std::string::npos);
  struct row {
    const char *path;
    int status;
  } rows[] = {
      {"/resources/images/", 404},  // index.html: not in this archive
      {"/resources/images", 400},
      {"/resourcesimages/x", 400},
      {"/resources/nothing/x.css", 404},
      {"/resources/images/..%2F..%2Fetc", 400},
      {"/resources/..%2Fimages/x", 400},
      {"/resources/images/a%2Fb", 400},
      {"/resources/images/a%00b", 400},
      {"/resources/images/a%0d%0aSet-Cookie:x", 400},
  };
  for (const row &r : rows) EXPECT_EQ(curl_status({"--path-as-is", url(r.path)}), r.status) << r.path;
}

TEST_F(EcapiCore, LongPollWaitersAndAClientThatLeft) {
  start_core();
  run_curl({url("/action?action=state_update")});
  std::string doc = run_curl({url("/state?filter=calls")}).output;
  std::string counter = doc.substr(11, doc.find(',') - 11);
  ASSERT_GT(std::stoi(counter), 0) << doc;
  std::string wait_url = url("/state?filter=calls&counter=" + counter);
  test_process gone({"curl", "-s", "-m", "30", "--noproxy", "*", wait_url + "&requester=gone"});
  test_process waiting({"curl", "-s", "-m", "30", "--noproxy", "*", wait_url});
  usleep(500000);
  kill(gone.pid, SIGKILL);
  gone.wait_exit();
  EXPECT_FALSE(waiting.pump(300));  // still waiting
  EXPECT_EQ(curl_status({url("/action?action=state_update")}), 200);
  waiting.wait_exit();
  waiting.pump(100);
  // The counter is global: other parts of the state may move it too while the test runs.
  ASSERT_EQ(waiting.output.rfind("{\"counter\":", 0), 0u) << waiting.output;
  EXPECT_GT(std::stoll(waiting.output.substr(11)), std::stoll(counter)) << waiting.output;
  EXPECT_NE(waiting.output.find("\"calls\""), std::string::npos) << waiting.output;
  // The reply for the client that left was dropped; the server goes on.
  EXPECT_EQ(run_curl({url("/version")}).output.rfind("Version ", 0), 0u);
}

TEST_F(EcapiCore, PortHeldElsewhereFailsStartUp) {
  install("quorvane-c");
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);
  getsockname(held, reinterpret_cast<sockaddr *>(&a), &len);
  int second = ntohs(a.sin_port), first = free_tcp_port("127.0.0.1");
  start("quorvane-c", {"--control-ports", std::to_string(first) + "," + std::to_string(second)});
  EXPECT_TRUE(log_has("Failed to bind socket (address \"127.0.0.1\", port " + std::to_string(second) + ")"));
  EXPECT_TRUE(log_has("Failed to create action HTTP server."));
  close(held);
}

// From another address in a private network namespace, a caller gets level 0 only.
TEST_F(EcapiCore, NetworkCallerWithoutSession) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // Two private addresses (this kernel has no dummy links; the namespace's lo carries them).
  ASSERT_EQ(private_netns::spawn_wait({"ip", "addr", "add", "10.231.0.1/32", "dev", "lo"}), 0);
  ASSERT_EQ(private_netns::spawn_wait({"ip", "addr", "add", "10.231.0.2/32", "dev", "lo"}), 0);
  start_core("10.231.0.1");
  auto from_peer = [&](const std::string &path) { return run_curl({"--interface", "10.231.0.2", url(path)}).output; };
  EXPECT_EQ(from_peer("/action?action=help"), R"(["auth","help","state"])");
  EXPECT_EQ(from_peer("/action?action=dial"), R"({"error_code":3,"error_message":"Unknown action dial."})");
  std::string all = from_peer("/state?filter=all");
  for (const char *part : {"\"time\"", "\"locale\"", "\"version\"", "\"network\""}) {
    EXPECT_NE(all.find(part), std::string::npos) << all;
  }
  EXPECT_EQ(all.find("calls"), std::string::npos) << all;
  EXPECT_NE(from_peer("/auth").find("\"challenge\":"), std::string::npos);
  EXPECT_EQ(curl_status({"--interface", "10.231.0.2", "-d", "x", url("/log_upload")}), 401);  // not IPv6
}

TEST_F(EcapiCore, NoAuthOnlyOnLoopback) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_EQ(private_netns::spawn_wait({"ip", "addr", "add", "10.231.0.1/32", "dev", "lo"}), 0);
  install("quorvane-c");
  start("quorvane-c", {"--control-bind-address", "10.231.0.1", "--action-no-auth"});
  EXPECT_TRUE(log_has("action_no_auth is refused unless the control address is a loopback address."));
  EXPECT_TRUE(log_has("Failed to create action HTTP server."));
}

}  // namespace
