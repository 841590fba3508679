// The phone's client context against openssl s_server: it shows this
// installation's certificate and accepts only a server certificate signed
// directly by the service's CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/cmdline/cmdline.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"

namespace {

// Paths of the PEM files the server is started with. An empty chain means the server sends no
// extra certificates.
struct server_keys {
  std::string cert, key, chain;
};

// The fixture is set up once for the suite because the context under test is a single process-wide
// object that is built only once.
class PhoneTls : public ::testing::Test {
 public:
  static inline test_pki *pki;
  static inline temp_dir *home;

  static void SetUpTestSuite() {
    home = new temp_dir("qztls");
    // Must come before model_create, so that the installation data goes to the temporary folder
    // and not to the user's own.
    setenv("XDG_DATA_HOME", home->path.c_str(), 1);
    pki = new test_pki;
    ASSERT_TRUE(pki->ok);
    // An intermediate CA below ours, and a server certificate it signed.
    std::string d = pki->dir;
    // The intermediate is explicitly marked as a CA allowed to sign certificates, so the chain
    // through it is well formed and its length is what the client has to object to.
    ASSERT_TRUE(test_run({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", d + "/mid.key", "-out", d + "/mid.pem", "-subj", "/CN=Intermediate",
                          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign",
                          "-CA", pki->ca, "-CAkey", d + "/ca.key", "-days", "2"}));
    ASSERT_TRUE(test_run({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", d + "/below.key", "-out", d + "/below.pem", "-subj", "/CN=localhost",
                          "-CA", d + "/mid.pem", "-CAkey", d + "/mid.key", "-days", "2"}));
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ASSERT_TRUE(model_create());  // makes this installation's key and certificate
    static std::string ca = pki->ca;
    static char program[] = "phone_tls_test", option[] = "--service-ca-file";
    char *args[] = {program, option, ca.data()};
    ASSERT_EQ(cmdline_parse(3, args), ERROR_SUCCESS);
    // Comes last because building the context reads both the parsed CA option and the certificate
    // in the model.
    ASSERT_TRUE(phone_tls_create());
  }
  static void TearDownTestSuite() {
    delete pki;
    delete home;
  }

  // Handshakes with an s_server showing these keys; the server's output in seen.
  static bool handshake(const server_keys &keys, const std::vector<std::string> &extra, std::string *seen) {
    // Port 0 lets the system pick a free port. "-Verify" makes the server demand a client
    // certificate, and "-naccept 1" ends it after one connection.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", keys.cert, "-key",
                                     keys.key, "-Verify", "1", "-naccept", "1"};
    if (!keys.chain.empty()) args.insert(args.end(), {"-cert_chain", keys.chain});
    args.insert(args.end(), extra.begin(), extra.end());
    test_process server(args);
    EXPECT_TRUE(server.wait_for("ACCEPT 127.0.0.1:"));
    int port = atoi(server.output.substr(server.output.rfind(':') + 1).c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each socket operation to ten seconds, so a server that stops answering fails the test
    // instead of hanging it.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
      SSL *ssl = SSL_new(phone_tls_context()->ctx);
      SSL_set_fd(ssl, fd);
      // This shows only that the client accepted the server. What the server received is judged
      // from its output.
      ok = SSL_connect(ssl) == 1;
      if (ok) SSL_write(ssl, "x\n", 2);
      // SSL_set_fd leaves the descriptor with the caller, so freeing the connection does not close
      // it.
      SSL_free(ssl);
    }
    close(fd);
    // Waits for the server to finish with the connection before its output is copied, since the
    // client certificate is looked for there.
    server.wait_for("CONNECTION CLOSED", 30);
    *seen = server.output;
    return ok;
  }
};

TEST_F(PhoneTls, ShowsTheInstallationsCertificateToAServerOfTheServicesCa) {
  std::string seen;
  EXPECT_TRUE(handshake({pki->server_cert, pki->server_key, ""}, {}, &seen));
  EXPECT_NE(seen.find("Client certificate"), std::string::npos) << seen;
  std::string cert(model_get_phone()->client_certificate, model_get_phone()->client_certificate_length);
  // Skips the BEGIN line and compares the next 64 characters, the first full line of the Base64
  // body, which is enough to tell this certificate from another.
  EXPECT_NE(seen.find(cert.substr(cert.find('\n') + 1, 64)), std::string::npos) << "not our certificate";
}

TEST_F(PhoneTls, RefusesServersNotSignedDirectlyByTheCa) {
  std::string d = pki->dir;
  // Each case spoils one thing. The first server sends its intermediate too, so the path to the CA
  // is complete but too long; the last uses the certificate that the test above accepts, so only
  // the protocol version differs.
  struct {
    const char *what;
    server_keys keys;
    std::vector<std::string> extra;
  } cases[] = {
      {"through an intermediate", {d + "/below.pem", d + "/below.key", d + "/mid.pem"}, {}},
      {"another CA", {pki->foreign_cert, pki->foreign_key, ""}, {}},
      {"TLS 1.1 only", {pki->server_cert, pki->server_key, ""}, {"-no_tls1_2", "-no_tls1_3"}},
  };
  for (const auto &c : cases) {
    std::string seen;
    EXPECT_FALSE(handshake(c.keys, c.extra, &seen)) << c.what;
  }
}

TEST(PhoneRand, IntStaysInItsRangeEvenly) {
  // A range of one value: the count is 1, and any remainder by 1 is 0.
  EXPECT_EQ(prand_int(0, 0), 0u);
  int counts[3] = {};
  for (int i = 0; i < 30000; i++) {
    uint32_t r = prand_int(5, 7);
    ASSERT_GE(r, 5u);
    ASSERT_LE(r, 7u);
    counts[r - 5]++;
  }
  // 30000 draws over three values average 10000 each with a standard deviation of about 82. The
  // margin of 600 is over seven of those, so the random seed does not make the test flaky.
  for (int c : counts) EXPECT_NEAR(c, 10000, 600);
}

}  // namespace
