// Logins against the API's HTTP server in this process: curl with a cookie
// jar, and an independent challenge-response client in Python.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "phone/action/action.h"
#include "phone/action/action_state.h"
#include "phone/action/http_server.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// Runs the HTTP server and its action pass inside the test process and logs in to it through child
// processes. One Server, built on first use and shared by the tests, owns a thread that alternates
// posted functions with the action pass. The fixture uses that thread before each test to install
// a key derived from PASSWORD, SALT and ITERATIONS. The clients then connect over loopback while
// the test's thread waits for their output. Once the suite ends the thread is joined, and no
// posted call can run after that.
const char *const PASSWORD = "correct horse";
const uint8_t SALT[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
constexpr uint32_t ITERATIONS = 4096;

// Appends one item: key and length as four bytes each, highest byte first, then the data without
// padding. put(items, 4609, level, 4) yields 00 00 12 01, 00 00 00 04, 00 00 00 01, twelve bytes
// in all.
void put(std::vector<uint8_t> &out, uint32_t key, const void *data, uint32_t length) {
  for (uint32_t v : {key, length}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  out.insert(out.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
}

// The server, with this thread standing in for "main_thread".
class Server {
 public:
  Server() {
    port = free_tcp_port();
    std::string ports = std::to_string(port);
    std::vector<std::string> args = {"test", "--control-ports", ports, "--control-bind-address", "127.0.0.1"};
    std::vector<char *> argv;
    for (auto &s : args) argv.push_back(s.data());
    cmdline_parse(static_cast<int>(argv.size()), argv.data());
    created = http_server_create();
    // Started only after http_server_create has returned, so no action pass can run ahead of it.
    runner = std::thread([this] {
      while (!stop) {
        run_posted();
        action_update();
        usleep(1000);
      }
      OPENSSL_thread_stop();  // the thread's random generator
    });
  }
  ~Server() { shutdown(); }
  // Before the process's exit handlers clean up the crypto library.
  void shutdown() {
    stop = true;
    // The destructor comes here again after TearDownTestSuite; the thread is no longer joinable
    // then, and the second call changes nothing.
    if (runner.joinable()) runner.join();
  }
  // Runs the function on the action pass's thread and waits for it.
  void on_main(std::function<void()> f) {
    // Set only after f has returned, and atomic, so whatever f wrote is visible here once the wait
    // sees true. Calling on_main from within a posted function would stall the very thread that
    // has to run it, until the time-out aborts the process.
    std::atomic<bool> done = false;
    {
      // Released before the wait below; held any longer, it would keep run_posted from ever taking
      // the function.
      std::lock_guard<std::mutex> g(lock);
      posted.push_back([&] {
        f();
        done = true;
      });
    }
    // The posted call holds this frame: the test cannot go on without it.
    if (!wait_until([&] { return done.load(); })) {
      fprintf(stderr, "the action pass did not run a posted call\n");
      std::abort();
    }
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Like port, written before the thread starts and only read afterwards, so it needs no lock.
  bool created = false;
  int port = 0;

 private:
  void run_posted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> g(lock);
      // Taking the whole batch leaves posted empty and lets the functions run without the lock, in
      // the order they were posted.
      now.swap(posted);
    }
    for (auto &f : now) f();
  }
  std::atomic<bool> stop = false;
  std::mutex lock;
  std::vector<std::function<void()>> posted;
  std::thread runner;
};

Server &server() {
  static Server s;
  return s;
}

class Login : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { server().shutdown(); }
  // The message carries the derived key with its level, salt and iteration count, not the password
  // itself. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server().created);
    uint8_t key[32];
    PKCS5_PBKDF2_HMAC(PASSWORD, static_cast<int>(strlen(PASSWORD)), SALT, 16, ITERATIONS, EVP_sha256(), 32, key);
    std::vector<uint8_t> items;
    // Both numbers are big-endian. ITERATIONS >> 8 is 4096 / 256 = 16, so the bytes are 0, 0, 16,
    // 0. The fixed zeros fit only a multiple of 256 below 65536; any other count would no longer
    // match the one the key was derived with.
    uint8_t level[4] = {0, 0, 0, 1}, iterations[4] = {0, 0, ITERATIONS >> 8, 0};
    put(items, 4609, level, 4);
    put(items, 4610, key, 32);
    put(items, 4611, SALT, 16);
    put(items, 4612, iterations, 4);
    // Starts as a failure, so only a result written by the posted call can satisfy the assertion.
    error_code err = ERROR_UNKNOWN;
    server().on_main([&] { err = action_auth_message(4608, items.data(), static_cast<uint32_t>(items.size())); });
    ASSERT_EQ(err, ERROR_SUCCESS);
  }
  temp_dir dir;
};

// The client side written from the protocol alone, checked first against
// the published PBKDF2-HMAC-SHA256 (RFC 7914) and HMAC-SHA256 (RFC 4231) vectors.
const char *const PYTHON_CLIENT = R"(
import hashlib, hmac, json, sys, urllib.request
assert hashlib.pbkdf2_hmac('sha256', b'passwd', b'salt', 1, 64).hex() == (
    '55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc'
    '49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783')
assert hashlib.pbkdf2_hmac('sha256', b'Password', b'NaCl', 80000, 64).hex() == (
    '4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56'
    'a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d')
assert hmac.new(b'\x0b' * 20, b'Hi There', 'sha256').hexdigest() == (
    'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7')
assert hmac.new(b'Jefe', b'what do ya want for nothing?', 'sha256').hexdigest() == (
    '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843')
url, password = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def call(args):
    req = urllib.request.Request(url, data=json.dumps(args).encode(), headers={'Content-Type': 'application/json'})
    return json.load(opener.open(req, timeout=20))
first = call({'level': 1})
key = hashlib.pbkdf2_hmac('sha256', password.encode(), bytes.fromhex(first['salt']), first['iterations'], 32)
answer = hmac.new(key, first['challenge'].encode(), 'sha256').hexdigest()
second = call({'challenge': first['challenge'], 'response': answer})
again = call({'challenge': first['challenge'], 'response': answer})
third = call({'session': second.get('session', '')})
print(json.dumps([first['authenticated'], second['authenticated'], second.get('level'), again['authenticated'],
                  third['authenticated'], third.get('level'), len(second.get('session', ''))]))
)";

TEST_F(Login, IndependentChallengeResponseClient) {
  std::string out = python_output(PYTHON_CLIENT, {server().url("/auth"), PASSWORD});
  // In order: the bare request is not authenticated, the right answer is, at level 1; the same
  // answer sent again is refused, as a challenge counts once; the session alone then passes at
  // level 1, and its token has 15 characters.
  EXPECT_EQ(out, "[false, true, 1, false, true, 1, 15]\n");
  // A wrong password derives a key whose answer is refused.
  out = python_output(PYTHON_CLIENT, {server().url("/auth"), "wrong horse"});
  // With no session granted, the client sends an empty one in its last call, which must be refused
  // too.
  EXPECT_EQ(out, "[false, false, null, false, false, null, 0]\n");
}

TEST_F(Login, CookieJarAndSessionInTheBodyFirst) {
  log_capture logs;
  std::string jar = dir.path + "/jar";
  // -i puts the reply's headers into the output for the cookie checks, and -c saves the cookie as
  // curl finishes. run_curl waits for the exit, so the jar is complete for the later -b.
  std::string login = run_curl({"-i", "-c", jar, "-d", std::string(R"({"password": ")") + PASSWORD + R"(", "level": 1})",
                                server().url("/auth")})
                          .output;
  ASSERT_NE(login.find("\"authenticated\":true"), std::string::npos) << login;
  EXPECT_NE(login.find("; HttpOnly; SameSite=Strict; Path=/"), std::string::npos) << login;
  EXPECT_EQ(login.find("Access-Control-Allow-Origin"), std::string::npos);
  // The searched text, quotes and colon included, is 11 characters long, so the token starts 11
  // past its position.
  std::string token = login.substr(login.find("\"session\":\"") + 11, 15);
  // Without -d curl sends a GET with no body, so the jar's cookie alone must carry the session.
  EXPECT_NE(run_curl({"-b", jar, server().url("/auth")}).output.find("\"authenticated\":true,\"level\":1"),
            std::string::npos);
  // A session in the body is found before the cookie's.
  EXPECT_NE(run_curl({"-b", jar, "-d", R"({"session": "AAAAAAAAAAAAAAA"})", server().url("/auth")})
                .output.find("\"authenticated\":false"),
            std::string::npos);
  // The reverse pairing: a bad cookie must not spoil a good session in the body. Because of its
  // equals sign, curl takes this -b value as cookie text, not as a file name.
  EXPECT_NE(run_curl({"-b", "session=AAAAAAAAAAAAAAA", "-d", R"({"session": ")" + token + R"("})", server().url("/auth")})
                .output.find("\"authenticated\":true"),
            std::string::npos);
  // Through /action the token comes in the body only.
  std::string via_action =
      run_curl({"-i", "-d", std::string(R"({"action": "auth", "password": ")") + PASSWORD + R"("})", server().url("/action")})
          .output;
  EXPECT_NE(via_action.find("\"session\":"), std::string::npos);
  // This relies on -i above: without headers in the output, the absence of Set-Cookie would prove
  // nothing.
  EXPECT_EQ(via_action.find("Set-Cookie"), std::string::npos);
  // Neither the password nor a token reaches the log.
  for (const auto &line : logs.take()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
  }
}

}  // namespace
