// The client against real servers on loopback: nginx (plain and TLS),
// openssl s_server serving crafted responses, and a Python stub that
// reports what it was sent. Bodies are compared with curl's by sha256.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/qzurl/qzurl_request_builder.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_pki_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"

namespace {

// Drives the client through its public builder against server processes on loopback, and checks
// status, body and success as seen by the completion callback. The Servers fixture owns the loop,
// and its fetch runs one request by stepping that loop until on_done has filled a result. The
// certificates come from the environment registered here, which has to happen before the tests
// start, so SetUp can refuse to go on without them. Tests start a server, learn its port and then
// fetch from it.
[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new test_pki_environment);

std::string sha256(const std::string &file) {
  std::string out;
  if (!test_run({"sha256sum", file}, &out)) return "(failed)";
  // The digest is 64 hex digits; the file name printed after it would make equal files compare as
  // different.
  return out.substr(0, 64);
}

// openssl s_server answering each GET with a file that holds a whole response.
struct crafted_server {
  // Declared before the process, so it is destroyed after it: the server is gone before its
  // directory is removed.
  temp_dir dir{"qzcraft"};
  std::unique_ptr<test_process> process;
  uint16_t port = 0;
  crafted_server(const std::vector<std::pair<std::string, std::string>> &files, const std::string &cert,
                 const std::string &key) {
    for (const auto &f : files) write_file(dir.path + "/" + f.first, f.second);
    // With -HTTP, s_server sends the named file as the complete response, headers included, which
    // lets a test put malformed framing on the wire. It looks files up in its working directory,
    // hence env -C. Port 0 lets the system choose a free one.
    process = std::make_unique<test_process>(std::vector<std::string>{
        "env", "-C", dir.path, "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-HTTP"});
    if (process->wait_for("ACCEPT")) {
      size_t at = process->output.find("ACCEPT");
      size_t colon = process->output.find(':', at), end = process->output.find('\n', at);
      if (colon != std::string::npos && colon < end) port = static_cast<uint16_t>(atoi(process->output.c_str() + colon + 1));
    }
  }
};

struct result {
  // Counted rather than flagged, so that fetch can tell a missing callback from a repeated one.
  int calls = 0;
  bool success = false;
  int32_t status = -1;
  int64_t range = 0;
  std::string text;
};

// Copies everything out now, because the request and its handle do not outlive the callback for
// long. The getters' errors can be ignored: a failed request leaves status at -1 and range at 0.
void on_done(qzurl_response_handle h, void *arg) {
  auto *r = static_cast<result *>(arg);
  r->calls++;
  r->success = qzurl_request_response_get_success(h);
  qzurl_request_response_get_http_code(h, &r->status);
  qzurl_request_response_get_content_range(h, &r->range);
}

class Servers : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(pki && pki->ok) << "could not mint test certificates";
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The pool is destroyed first, then the loop runs what that left outstanding, and the loop
    // itself goes last. Another order would leave pool work without a loop to run on.
    qzurl_connection_pool_handle pool{loop, 0};
    qzurl_connection_pool_search_and_destroy(&pool);
    qzloop_run_outstanding(loop, 20, nullptr);
    qzloop_destroy(loop);
  }
  // One request to its end; the body into the file, or read back as text
  // when no file is named (a file takes bodies of any framing).
  result fetch(const std::string &url, const std::string &file = "", qzurl_headerlist *headers = nullptr,
               const qz_sock_addr *address = nullptr, const std::string &post = "") {
    result r;
    qzurl_request_builder b;
    const srb_chain_vtable *c = qzurl_request_builder_create(&b);
    // The client's own limit of 60 seconds is shorter than the 90 seconds waited below, so a
    // stalled request should end with a reported failure before the test gives up on it.
    c->set_url(&b, url.c_str())->set_qzloop(&b, loop)->set_callback(&b, on_done, &r)->set_timeout(&b, qz_dur_from_secs(60));
    // The request takes the list over and destroys it, so callers make a new one for each fetch
    // and do not free it.
    if (headers) c->set_headers(&b, headers);
    if (address) c->set_address(&b, address);
    if (!post.empty()) c->set_method(&b, QZURL_REQUEST_POST)->set_request_data_memory(&b, post.data(), post.size(), true);
    std::string target = file.empty() ? scratch.path + "/body" : file;
    c->set_response_data_filename(&b, target.c_str());
    EXPECT_EQ(qzurl_request_perform(&b), ERROR_SUCCESS);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!r.calls && std::chrono::steady_clock::now() < deadline) qzloop_step(loop, 20);
    // Zero means that the deadline passed; two would mean that completion was reported twice
    // within one loop step.
    EXPECT_EQ(r.calls, 1) << url;
    if (file.empty()) {
      std::vector<uint8_t> bytes = test_pki::slurp(target);
      r.text.assign(bytes.begin(), bytes.end());
      // A failed request may leave part of a body in the file, or an earlier fetch's body, since
      // the scratch file is reused. Clearing the text keeps either from being taken for a result.
      if (!r.success) r.text.clear();
    }
    return r;
  }
  qzloop *loop = nullptr;
  temp_dir scratch{"qzbody"};
};

TEST_F(Servers, NginxBodiesMatchCurlPlainAndTls) {
  nginx_server nginx(*pki);
  ASSERT_TRUE(nginx.ok) << (nginx.process ? nginx.process->output : "");
  std::string small = "hello from nginx\n";
  std::string text;
  for (int i = 0; i < 5000; i++) text += "line " + std::to_string(i) + " of a compressible text\n";
  // This is 104857600 bytes, a multiple of 8, so the loop below fills it completely. The
  // generator's fixed seed makes the data the same in each run.
  std::string big(100u << 20, '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    uint64_t v = random();
    memcpy(&big[i], &v, 8);
  }
  write_file(nginx.www + "/small.txt", small);
  write_file(nginx.www + "/gz/text.txt", text);
  write_file(nginx.www + "/big.bin", big);
  big.clear();
  temp_dir out;
  for (bool tls : {false, true}) {
    std::string base = std::string(tls ? "https" : "http") + "://localhost:" +
                       std::to_string(tls ? nginx.tls_port : nginx.port);
    for (std::string path : {"/small.txt", "/gz/text.txt", "/big.bin"}) {
      std::string ours = out.path + "/ours", theirs = out.path + "/curl";
      // Made anew in each round, as fetch gives the list away.
      qzurl_headerlist *h = qzurl_headerlist_create();
      qzurl_headerlist_append(h, "Accept-Encoding", "gzip");
      result r = fetch(base + path, ours, h);
      EXPECT_TRUE(r.success) << base << path;
      EXPECT_EQ(r.status, 200) << base << path;
      // Without --compressed, curl saves the gzip bytes as they came. The hashes therefore compare
      // the encoded body, with just the chunk framing removed.
      ASSERT_TRUE(test_run({"curl", "-sS", "--cacert", pki->ca, "-H", "Accept-Encoding: gzip", "-o", theirs,
                            base + path}));
      EXPECT_EQ(sha256(ours), sha256(theirs)) << base << path;
    }
  }
  // The compressed one really came in chunks, the others with a length.
  std::string headers;
  // Writes the headers to standard output and drops the body, to prove that the fetch of this path
  // above did exercise chunked decoding.
  ASSERT_TRUE(test_run({"curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", "Accept-Encoding: gzip",
                        "http://127.0.0.1:" + std::to_string(nginx.port) + "/gz/text.txt"},
                       &headers));
  EXPECT_NE(headers.find("Transfer-Encoding: chunked"), std::string::npos) << headers;
}

TEST_F(Servers, NginxRangesStatusWithoutReasonAndHostNames) {
  nginx_server nginx(*pki);
  ASSERT_TRUE(nginx.ok);
  std::string data;
  for (int i = 0; i < 1000; i++) data += static_cast<char>('a' + i % 26);
  write_file(nginx.www + "/data.txt", data);
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port);
  qzurl_headerlist *h = qzurl_headerlist_create();
  qzurl_headerlist_append(h, "Range", "bytes=100-199");
  result range = fetch(base + "/data.txt", "", h);
  EXPECT_EQ(range.status, 206);
  // The total from the Content-Range header, not the 100 bytes sent. Both ends of a byte range are
  // inclusive, so 100-199 matches substr(100, 100).
  EXPECT_EQ(range.range, 1000);
  EXPECT_EQ(range.text, data.substr(100, 100));

  result teapot = fetch(base + "/teapot");
  // Success means that a response was received, so a 4xx status does not turn it off.
  EXPECT_TRUE(teapot.success);
  EXPECT_EQ(teapot.status, 420);

  // TLS checks the name asked for, not only the chain.
  qz_sock_addr local;
  // The port can be 0 because the request puts the URL's port into the address.
  qz_sock_addr_construct_addr4_port(&local, htonl(INADDR_LOOPBACK), 0);
  std::string tls = ":" + std::to_string(nginx.tls_port) + "/data.txt";
  EXPECT_TRUE(fetch("https://localhost" + tls, "", nullptr, &local).success);
  EXPECT_TRUE(fetch("https://127.0.0.1" + tls, "", nullptr, &local).success);
  // The fixed address skips the name lookup, so this reaches the same server as the two requests
  // above and differs from them in the name alone. The refusal thus comes from the certificate
  // check, not from a name that does not resolve.
  EXPECT_FALSE(fetch("https://wrong.test" + tls, "", nullptr, &local).success);
}

TEST_F(Servers, CraftedResponsesOverTls) {
  // In "both", the chunked coding must win over the length of 3, or the body would be cut short.
  // The numbers in "overflow" (decimal) and "hugechunk" (hexadecimal) are both 2 to the power of
  // 64, one more than 64 bits hold, and would wrap to 0 in careless parsing. Chunk extensions, as
  // in "ext", are refused.
  std::vector<std::pair<std::string, std::string>> files = {
      {"lower", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: text/plain\r\n\r\nlower"},
      {"both", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nboth\r\n0\r\n\r\n"},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n"},
      {"ext", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n0\r\n\r\n"},
      {"overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nx"},
      {"hugechunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n"},
      {"noreason", "HTTP/1.1 204\r\n\r\n"},
  };
  crafted_server server(files, pki->server_cert, pki->server_key);
  ASSERT_NE(server.port, 0) << server.process->output;
  std::string base = "https://localhost:" + std::to_string(server.port) + "/";
  struct {
    const char *name;
    bool success;
    std::string text;
  } cases[] = {{"lower", true, "lower"},   {"both", true, "both"},       {"chunks", true, "onetwo"},
               {"ext", false, ""},         {"overflow", false, ""},      {"hugechunk", false, ""},
               {"noreason", true, ""}};
  for (const auto &c : cases) {
    result r = fetch(base + c.name);
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

TEST_F(Servers, ForeignCertificateIsRefused) {
  // The response itself is well formed, so the certificate is what makes the request fail.
  crafted_server server({{"x", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}}, pki->foreign_cert, pki->foreign_key);
  ASSERT_NE(server.port, 0);
  result r = fetch("https://localhost:" + std::to_string(server.port) + "/x");
  EXPECT_FALSE(r.success);
}

// Echoes what it was sent as JSON, in an HTTP/1.0 answer without a length.
const char *const python_stub = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length', 0))
        body = self.rfile.read(n).decode('latin-1')
        out = json.dumps({'method': self.command, 'path': self.path,
                          'headers': [[k, v] for k, v in self.headers.items()], 'body': body}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print('PORT', s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST_F(Servers, PythonStubSeesBodyAndHeaders) {
  test_process stub({"python3", "-c", python_stub});
  // The stub prints its port line once it is bound, and flushes it; waiting for the newline makes
  // sure that the number is complete.
  ASSERT_TRUE(stub.wait_for("\n")) << stub.output;
  // The offset of 5 skips "PORT" and the space after it.
  uint16_t port = static_cast<uint16_t>(atoi(stub.output.c_str() + stub.output.find("PORT") + 5));
  // The é is written as its two UTF-8 bytes, which makes the size in bytes, expected in
  // Content-Length below, one more than the number of characters.
  std::string body = "{\"name\": \"caf\xc3\xa9\", \"n\": [1, 2, 3]}";
  qzurl_headerlist *h = qzurl_headerlist_create();
  qzurl_headerlist_append(h, "Content-Type", "application/json");
  qzurl_headerlist_append(h, "X-Request", "42");
  result r = fetch("http://127.0.0.1:" + std::to_string(port) + "/api/v1?q=a%20b", "", h, nullptr, body);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.status, 200);
  std::string want_body = "\"body\": \"{\\\"name\\\": \\\"caf\\u00c3\\u00a9\\\", \\\"n\\\": [1, 2, 3]}\"";
  EXPECT_NE(r.text.find("\"method\": \"POST\""), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\"path\": \"/api/v1?q=a%20b\""), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("[\"X-Request\", \"42\"]"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("[\"Content-Length\", \"" + std::to_string(body.size()) + "\"]"), std::string::npos);
  EXPECT_NE(r.text.find("[\"Host\", \"127.0.0.1\"]"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(want_body), std::string::npos) << r.text;
}

}  // namespace
