/*
 * Runs the HTTP helpers against real local servers: scripted raw ones for exact replies and nginx
 * for TLS. The loop, the model and the TLS options are set up once for the suite, while each test
 * creates and destroys the HTTP state itself. A test starts a request, steps the loop by hand
 * until the status leaves in progress, then checks status, error code, buffer and, where it
 * matters, the request the server saw. Nothing moves unless the loop is stepped, so the buffers on
 * the stack must live until then.
 */
#include "phone/net/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_pki_environment.h"
#include "tests/support/raw_http_server.h"

namespace {

// Builds a whole reply whose Content-Length matches the body: "six" gives a length of 3.
std::string ok(const std::string &body, const std::string &status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Registered while statics are initialised, so that googletest sets up the certificates before
// SetUpTestSuite reads them. The variable exists only for that side effect.
[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new test_pki_environment);

class PhoneHttp : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ASSERT_TRUE(model_create_read_id_only());  // requests carry the model's user agent
    // The phone's TLS context trusts only the service's CA: ours. It shows
    // a client identity; the test server's own serves.
    if (pki && pki->ok) {
      // Static, so that the strings outlive this function should the parsed options keep pointing
      // at them.
      static std::string ca = pki->ca, cert = pki->server_cert, key = pki->server_key;
      static char program[] = "http_test", ca_option[] = "--service-ca-file", cert_option[] = "--client-cert-file",
                  key_option[] = "--client-key-file";
      char *args[] = {program, ca_option, ca.data(), cert_option, cert.data(), key_option, key.data()};
      // Seven arguments: the program name and three pairs of option and value.
      ASSERT_EQ(cmdline_parse(7, args), ERROR_SUCCESS);
    }
  }
  void SetUp() override { ASSERT_TRUE(http_create()); }
  void TearDown() override {
    http_destroy();
    // Lets the loop finish what the destroyed client left behind before the next test starts on
    // the same loop.
    qzloop_run_outstanding(ploop_get(), 20, nullptr);
  }
  // Steps the loop until done() holds or ms / 10 steps have passed, 800 by default. The condition
  // is checked again at the end, so success on the last step still counts.
  bool run_until(const std::function<bool()> &done, int ms = 8000) {
    for (int i = 0; i < ms / 10 && !done(); i++) qzloop_step(ploop_get(), 10);
    return done();
  }
  // Also true when no request was started, because idle reads as completed.
  bool finished() { return http_request_get_status() != HTTP_STATUS_IN_PROGRESS; }
  static qz_sock_addr to(uint16_t port) {
    qz_sock_addr a;
    qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), port);
    return a;
  }
  // Finds a header's value in the raw request. Searching from the preceding line break keeps a
  // name from matching in the middle of another one. The 4 skips that line break and the ": "
  // after the name.
  static std::string header(const std::string &request, const std::string &name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
  }
};

TEST_F(PhoneHttp, GetIntoTheCallersBuffer) {
  raw_http_server server({{ok("hello world")}});
  qz_sock_addr a = to(server.port);
  // Zeroed, because the client stores only the 11 body bytes and the string comparison below needs
  // a terminator.
  char buf[64] = {};
  ASSERT_TRUE(http_get(&a, false, "files/x.txt", buf, sizeof(buf)));
  // The loop has not run since the start, so the request must still be open and its length hidden.
  EXPECT_EQ(http_request_get_status(), HTTP_STATUS_IN_PROGRESS);
  EXPECT_EQ(http_response_get_content_length(), 0);
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);
  EXPECT_EQ(http_request_get_error(), 0);
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(http_response_get_content_length(), 11);
  // No Content-Range in the reply, so this is the content length again.
  EXPECT_EQ(http_response_get_content_range(), 11);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string &req = seen[0][0];
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /files/x.txt HTTP/1.1");
  EXPECT_EQ(header(req, "Host"), "127.0.0.1");
  EXPECT_EQ(header(req, "User-Agent"), std::string("qzurl (") + model_get_http_user_agent() + ")");
  EXPECT_EQ(header(req, "Range"), "(none)");
}

TEST_F(PhoneHttp, PartialGetAsksForItsRangeEvenFromByteZero) {
  struct {
    int64_t offset;
    size_t length;
    // The second case has first and last byte both 0, which must not be mistaken for no range at
    // all.
    std::string range;
  } cases[] = {{1000, 500, "bytes=1000-1499"}, {0, 1, "bytes=0-0"}};
  for (const auto &c : cases) {
    raw_http_server server({{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(c.offset) +
                             "-" + std::to_string(c.offset + static_cast<int64_t>(c.length) - 1) +
                             "/5000\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" +
                             std::string(c.length, 'r')}});
    qz_sock_addr a = to(server.port);
    std::vector<char> buf(c.length);
    ASSERT_TRUE(http_partial_get(&a, false, "/f", c.offset, buf.data(), c.length));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);
    // The total after the slash, which differs from the content length in both cases.
    EXPECT_EQ(http_response_get_content_range(), 5000);
    EXPECT_EQ(header(server.seen()[0][0], "Range"), c.range);
  }
}

// Goes through the ways a request can fail and the code each one leaves, with one success at the
// exact size limit in between.
TEST_F(PhoneHttp, FailuresAndTheirCodes) {
  {
    raw_http_server server({{ok("missing", "404 Not Found")}});
    qz_sock_addr a = to(server.port);
    char buf[64];
    http_get(&a, false, "/", buf, sizeof(buf));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
    EXPECT_EQ(http_request_get_error(), 13);
    EXPECT_STREQ(http_request_get_error_str(13), "Invalid HTTP response");
    // The reply had a 7-byte body, but lengths are given only for completed requests.
    EXPECT_EQ(http_response_get_content_length(), 0);
  }
  {
    // A body larger than the buffer.
    raw_http_server server({{ok(std::string(100, 'x'))}});
    qz_sock_addr a = to(server.port);
    char buf[10];
    http_get(&a, false, "/", buf, sizeof(buf));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
    // The sink was full at 10 bytes when the rest came.
    EXPECT_EQ(http_request_get_error(), 16);
    EXPECT_STREQ(http_request_get_error_str(16), "HTTP reply larger than expected");
  }
  {
    // One exactly as large as the buffer fits.
    raw_http_server server({{ok(std::string(10, 'x'))}});
    qz_sock_addr a = to(server.port);
    char buf[10];
    http_get(&a, false, "/", buf, sizeof(buf));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    // A full buffer alone is no error; 16 needs a failed transfer as well.
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);
    EXPECT_EQ(http_response_get_received(), 10);
  }
  {
    // Nobody listens.
    uint16_t port;
    { raw_http_server gone({}); port = gone.port; }
    qz_sock_addr a = to(port);
    char buf[10];
    http_get(&a, false, "/", buf, sizeof(buf));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
    // The stream object could be made and failed only on connecting, hence the general code 9 and
    // not 4.
    EXPECT_EQ(http_request_get_error(), 9);
  }
  {
    // No stream can be made.
    qz_sock_addr a = to(9);
    char buf[10];
    // Asks for the tunnel, which this test never set up, so opening the stream fails at once. Code
    // 4 must survive the failure event that follows.
    http_get(&a, true, "/", buf, sizeof(buf));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
    EXPECT_EQ(http_request_get_error(), 4);
    EXPECT_STREQ(http_request_get_error_str(4), "Connect failed");
    // One past the last entry of the table.
    EXPECT_STREQ(http_request_get_error_str(17), "");
  }
  {
    // A path that would end the request line early is refused.
    qz_sock_addr a = to(9);
    char buf[10];
    http_get(&a, false, "/a\r\nX-Injected: 1", buf, sizeof(buf));
    // Checked without stepping the loop: start() refuses the path before anything is sent.
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
    EXPECT_EQ(http_request_get_error(), 1);
  }
}

TEST_F(PhoneHttp, ANewRequestAbandonsTheOldOne) {
  raw_http_server silent({{"", true}});
  raw_http_server answering({{ok("second")}});
  qz_sock_addr a = to(silent.port), b = to(answering.port);
  char one[16], two[16] = {};
  http_get(&a, false, "/first", one, sizeof(one));
  // Waits until the first request has reached its server, so that the second one really interrupts
  // a transfer under way.
  run_until([&] { return !silent.seen().empty() && !silent.seen()[0].empty(); }, 2000);
  // Starting this request cancels the first; the status seen below can then only come from the
  // second.
  http_get(&b, false, "/second", two, sizeof(two));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);
  EXPECT_STREQ(two, "second");
}

// The chunk callback has no user argument, so the test passes its vector through this pointer.
std::vector<size_t> *steps;
bool record_step(size_t length, int64_t) {
  steps->push_back(length);
  return true;
}

TEST_F(PhoneHttp, ChunkedDeliveryThroughTheCallersBuffer) {
  struct {
    size_t body;
    // 10000 = 4096 + 4096 + 1808; a body smaller than the buffer comes as a single step.
    std::vector<size_t> want;
  } cases[] = {{10000, {4096, 4096, 1808}}, {100, {100}}};
  for (const auto &c : cases) {
    raw_http_server server({{ok(std::string(c.body, 'c'))}});
    qz_sock_addr a = to(server.port);
    std::vector<size_t> got;
    steps = &got;
    char chunk[4096];
    http_get_with_callback(&a, false, "/", chunk, sizeof(chunk), record_step);
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);
    EXPECT_EQ(got, c.want);
  }
  {
    // A callback may abandon the request it serves; nothing of it comes back.
    raw_http_server server({{ok(std::string(10000, 'c'))}});
    qz_sock_addr a = to(server.port);
    char chunk[4096];
    // Static, since a lambda used as a plain function pointer cannot capture.
    static int calls;
    calls = 0;
    http_get_with_callback(&a, false, "/", chunk, sizeof(chunk), [](size_t, int64_t) {
      calls++;
      http_request_cancel();
      // True asks for more, yet the cancel just before it must win.
      return true;
    });
    ASSERT_TRUE(run_until([&] { return calls > 0; }));
    // Further steps give a transfer that wrongly survived the chance to call back again; the body
    // had enough data for two more chunks.
    for (int i = 0; i < 20; i++) qzloop_step(ploop_get(), 10);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);  // idle again
  }
  // A callback that asks to stop ends the transfer as a failure.
  raw_http_server server({{ok(std::string(10000, 'c'))}});
  qz_sock_addr a = to(server.port);
  char chunk[4096];
  // Answering false makes the sink refuse the write, and the operation then reports a failure.
  http_get_with_callback(&a, false, "/", chunk, sizeof(chunk), [](size_t, int64_t) { return false; });
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
}

TEST_F(PhoneHttp, Ipv6AddressesAreBracketedInHost) {
  raw_http_server server({{ok("six")}}, true);
  ASSERT_NE(server.port, 0);
  qz_sock_addr a;
  ASSERT_EQ(qz_sock_addr_parse_str_ext(&a, "::1", QZ_SOCK_ADDR_PARSE_NO_PORT), ERROR_SUCCESS);
  // The address was parsed without a port, so the server's is added afterwards.
  qz_sock_addr_set_port(&a, server.port);
  char buf[16] = {};
  http_get(&a, false, "/v6", buf, sizeof(buf));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(http_request_get_status(), HTTP_STATUS_COMPLETED);
  // The address as the runtime writes it, inside brackets.
  EXPECT_EQ(header(server.seen()[0][0], "Host"), "[0000:0000:0000:0000:0000:0000:0000:0001]");
}

// Connects to the same loopback address each time and varies only the name, so the result depends
// on the certificate check alone.
TEST_F(PhoneHttp, HttpsChecksTheServersName) {
  ASSERT_TRUE(pki && pki->ok);
  nginx_server nginx(*pki);
  ASSERT_TRUE(nginx.ok);
  write_file(nginx.www + "/fw.txt", "firmware");
  qz_sock_addr a = to(nginx.tls_port);
  struct {
    const char *host;
    int status;
  } cases[] = {{"localhost", HTTP_STATUS_COMPLETED}, {nullptr, HTTP_STATUS_COMPLETED}, {"wrong.test", HTTP_STATUS_FAILED}};
  for (const auto &c : cases) {
    char buf[16] = {};
    https_get(&a, c.host, false, "fw.txt", buf, sizeof(buf));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(http_request_get_status(), c.status) << (c.host ? c.host : "(none)");
    if (c.status == HTTP_STATUS_COMPLETED) {
      EXPECT_STREQ(buf, "firmware");
    }
  }
  // A POST goes out with its JSON type; the static server refuses the method.
  char reply[512];
  const char body[] = "{\"x\":1}";
  // The size leaves out the string's terminator, so 7 bytes are sent.
  https_post(&a, nullptr, "/fw.txt", body, sizeof(body) - 1, reply, sizeof(reply));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(http_request_get_status(), HTTP_STATUS_FAILED);
  // Code 13 shows that a full HTTP answer came back, so connection and TLS worked and only the
  // status was refused.
  EXPECT_EQ(http_request_get_error(), 13);
}

}  // namespace
