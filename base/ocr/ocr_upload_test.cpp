// Report upload against the stand-in crash-report server over HTTPS with a
// test CA: accepted answers, refusals, an untrusted or misnamed server, an
// archive that cannot be opened, and a SOCKS4 proxy.
#include "base/ocr/ocr_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/ocr/hollin_ocr.h"
#include "base/qzc/os/path.h"
#include "tests/support/crash_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_environment.h"

namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// environment. Nothing reads the variable, it exists only to make the call happen.
[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new test_pki_environment);

// Not a real zip: the upload sends the bytes without looking into them. The size is also the seed,
// so equal sizes give equal contents.
std::string make_archive(const std::string &path, size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto &c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string sha256_of(const std::string &path) {
  std::string out;
  // The placeholder cannot be found in a recorded request, so a missing sha256sum makes the digest
  // check fail instead of passing unnoticed.
  if (!test_run({"sha256sum", path}, &out)) return "(failed)";
  return out.substr(0, 64);
}

// The server pinned to the loopback address with the host name its
// certificate carries; the system context trusts only the test CA.
ocr_upload_server server_for(uint16_t port, const char *host = "localhost") {
  // Zeroing leaves the fallback empty, the built-in host allowed and the TLS context null, which
  // selects the system one.
  ocr_upload_server s = {};
  snprintf(s.host, sizeof s.host, "%s", host);
  // The port in the address may stay 0, because choose_destination overwrites it with the server's
  // port field.
  qz_sock_addr_construct_addr4_port(&s.addresses[0], htonl(INADDR_LOOPBACK), 0);
  s.port = port;
  // The space and the ampersand force URL encoding: sent raw, the ampersand would end the
  // parameter early.
  snprintf(s.suid, sizeof s.suid, "%s", "5e1d 7&x");
  snprintf(s.user_agent, sizeof s.user_agent, "%s", "Quorvane Hollin test");
  return s;
}

// Without a stored server the configured one replaces the built-in host,
// named as host:port, address:port or [v6]:port; a malformed one is refused,
// and with the built-in host forbidden and none configured nothing is
// contacted and the reports stay.
TEST(OcrUpload, TheConfiguredServerReplacesTheBuiltInOne) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "200");
  ASSERT_NE(stub.port, 0);
  std::string port = std::to_string(stub.port);
  struct row {
    std::string fallback;
    bool forbidden;
    int result;
    // One stub serves all rows, so the count accumulates: the first two rows add one request each
    // and the others leave it at 2.
    size_t requests;  // the stub's count afterwards
    bool kept;
  } rows[] = {
      {"localhost:" + port, true, 0, 1, false},
      {"127.0.0.1:" + port, true, 0, 2, false},
      {"localhost:0", false, 1, 2, true},
      {"localhost:x", false, 1, 2, true},
      {"[::1", false, 1, 2, true},
      {"", true, 0, 2, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.fallback);
    temp_dir folder;
    std::string archive = folder.path + "/dump-2026-01-02-03-04-05.zip";
    make_archive(archive, 1000);
    ocr_upload_server s = server_for(0);
    // Both must go: a pinned server needs a host name and a valid address, and ocr_upload_folder
    // looks at the first address alone when it decides whether there is anywhere to send to.
    s.host[0] = 0;
    qz_sock_addr_clear(&s.addresses[0]);
    snprintf(s.fallback, sizeof s.fallback, "%s", r.fallback.c_str());
    // The malformed rows leave the built-in host allowed, which shows that a bad setting fails the
    // upload rather than falling back to that host.
    s.builtin_forbidden = r.forbidden;
    log_capture log(DEBUG_LEVEL_WARNING);
    EXPECT_EQ(ocr_upload_folder(folder.path.c_str(), &s), r.result);
    EXPECT_EQ(stub.requests().size(), r.requests);
    EXPECT_EQ(fs::exists(archive), r.kept);
    // This row returns 0 before an archive is even opened, so the warning is the only sign that
    // reports are waiting.
    if (r.fallback.empty()) {
      EXPECT_TRUE(log.has("the built-in ocr.quorvane.com is not contacted"));
    }
  }
}

TEST(OcrUpload, AcceptedAnswersDeleteTheArchiveAndSendWhatTheServerExpects) {
  ASSERT_TRUE(pki && pki->ok);
  for (const char *status : {"200", "201", "204"}) {
    SCOPED_TRACE(status);
    crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, status);
    ASSERT_NE(stub.port, 0);
    temp_dir folder;
    std::string archive = folder.path + "/dump-2026-01-02-03-04-05.zip";
    // Far larger than one read of the body: at 2048 bytes a piece, 300000 bytes take at least 147
    // reads, the last one short.
    make_archive(archive, 300000);
    // Taken before the upload, since an accepted archive is deleted.
    std::string digest = sha256_of(archive);
    ocr_upload_server s = server_for(stub.port);
    EXPECT_EQ(ocr_upload_folder(folder.path.c_str(), &s), 0);
    EXPECT_FALSE(fs::exists(archive));
    // The percentage is reset only when an upload starts, so the last value remains readable.
    // Integer division keeps it at 99 or less until the final byte has been read.
    EXPECT_EQ(ocr_upload_percent.load(), 100);
    EXPECT_FALSE(ocr_upload_in_progress.load());
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string &r = requests[0];
    EXPECT_NE(r.find("\"method\": \"POST\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"path\": \"/upload-1.0/\""), std::string::npos) << r;
    // The stub shows the decoded value, so the special characters survived the trip through the
    // query string.
    EXPECT_NE(r.find("\"suid\": [\"5e1d 7&x\"]"), std::string::npos) << r;
    EXPECT_NE(r.find("\"Content-Type\": \"application/zip\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"Accept\": \"text/plain\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"User-Agent\": \"curl/7.54.0 (Quorvane Hollin test)\""), std::string::npos) << r;
    // The name alone, without the stub's port, because the request is given the bare host.
    EXPECT_NE(r.find("\"Host\": \"localhost\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"length\": 300000"), std::string::npos) << r;
    EXPECT_NE(r.find(digest), std::string::npos) << r;
  }
}

TEST(OcrUpload, ARefusalKeepsThatArchiveAndTheRest) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "500");
  ASSERT_NE(stub.port, 0);
  temp_dir folder;
  for (int i = 0; i < 3; i++) make_archive(folder.path + "/dump-" + std::to_string(i) + ".zip", 1000);
  // Lacks the "dump-" prefix, so the pass does not pick it up.
  make_archive(folder.path + "/other.zip", 10);
  ocr_upload_server s = server_for(stub.port);
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(ocr_upload_folder(folder.path.c_str(), &s), 1);
  EXPECT_EQ(stub.requests().size(), 1u);  // the pass ends at the first failure
  // Whichever archive the listing yields first is the refused one; all three must remain, so the
  // order does not matter.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(fs::exists(folder.path + "/dump-" + std::to_string(i) + ".zip"));
  EXPECT_TRUE(log.has("failed with HTTP code 500"));
}

// The stub would answer 200, so only the failed certificate check can keep the archive. In the
// second case the pinned address still leads to the stub, without a lookup of the name, and the
// certificate does not carry that name.
TEST(OcrUpload, AServerThatCannotBeVerifiedIsRefused) {
  ASSERT_TRUE(pki && pki->ok);
  struct {
    const char *name;
    std::string cert, key;
    const char *host;
  } cases[] = {
      {"foreign CA", pki->foreign_cert, pki->foreign_key, "localhost"},
      {"wrong host name", pki->server_cert, pki->server_key, "crash.example"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    crash_server stub(QZ_SOURCE_DIR, c.cert, c.key, "200");
    ASSERT_NE(stub.port, 0);
    temp_dir folder;
    std::string archive = folder.path + "/dump-1.zip";
    make_archive(archive, 5000);
    ocr_upload_server s = server_for(stub.port, c.host);
    EXPECT_EQ(ocr_upload_folder(folder.path.c_str(), &s), 1);
    EXPECT_TRUE(fs::exists(archive));
    // The handshake fails before the POST, so no part of the report has been handed over.
    EXPECT_TRUE(stub.requests().empty());
  }
}

TEST(OcrUpload, AnArchiveThatCannotBeOpenedIsKeptAndTheOthersGo) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "200");
  ASSERT_NE(stub.port, 0);
  temp_dir folder;
  std::string good = folder.path + "/dump-good.zip", link = folder.path + "/dump-link.zip";
  make_archive(good, 2000);
  // Opening with O_NOFOLLOW fails on the link itself, whatever it points to.
  fs::create_symlink(folder.path + "/elsewhere.zip", link);
  // A directory can be opened for reading, so it is the regular-file check that turns it down.
  fs::create_directory(folder.path + "/dump-dir.zip");
  ocr_upload_server s = server_for(stub.port);
  log_capture log(DEBUG_LEVEL_WARNING);
  // Unreadable entries are passed over and a refusal ends the pass, so the good archive goes
  // wherever it stands in the list, yet the result is still 1.
  EXPECT_EQ(ocr_upload_folder(folder.path.c_str(), &s), 1);
  EXPECT_FALSE(fs::exists(good));
  // fs::exists would follow the dangling link and answer false, so the link itself is tested.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder.path + "/dump-dir.zip"));
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(log.count("kept, not uploaded"), 2);
}

// A one-connection SOCKS4 proxy that records what it was asked for.
const char socks4_proxy[] = R"(
import socket, struct, sys, threading
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
head = c.recv(8)
while not c.recv(1) == b'\0': pass
ver, cmd, port = struct.unpack('>BBH', head[:4]); ip = socket.inet_ntoa(head[4:8])
print('CONNECT', ver, cmd, ip, port, flush=True)
u = socket.create_connection((ip, port))
c.sendall(b'\0\x5a' + head[2:8])
def pipe(a, b):
    while True:
        d = a.recv(65536)
        if not d: break
        b.sendall(d)
    try: b.shutdown(socket.SHUT_WR)
    except OSError: pass
t = threading.Thread(target=pipe, args=(c, u)); t.start(); pipe(u, c); c.close(); u.close()
)";

TEST(OcrUpload, GoesThroughASocks4ProxyWhenOneIsSet) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "200");
  ASSERT_NE(stub.port, 0);
  test_process proxy({"python3", "-c", socks4_proxy});
  // The first line of output is the port the system chose; waiting for its newline ensures that
  // the number is complete and the proxy is listening.
  ASSERT_TRUE(proxy.wait_for("\n"));
  uint16_t proxy_port = static_cast<uint16_t>(std::stoi(proxy.output));
  proxy_settings p = {};
  p.type = OCR_PROXY_SOCKS4;
  qz_sock_addr_construct_addr4_port(&p.address, htonl(INADDR_LOOPBACK), proxy_port);
  hollin_ocr_set_proxy(&p);
  temp_dir folder;
  // A single archive, because the proxy accepts one connection and each archive opens its own.
  make_archive(folder.path + "/dump-1.zip", 4000);
  ocr_upload_server s = server_for(stub.port);
  EXPECT_EQ(ocr_upload_folder(folder.path.c_str(), &s), 0);
  // The proxy setting is shared by the whole process, so it is switched off again for later tests.
  // No ASSERT may stand between setting and clearing it, since that would leave the test early.
  p.type = 0;
  hollin_ocr_set_proxy(&p);
  // Version 4, command 1, then the stub's address and port: the proxy was asked for the real
  // destination, not for itself.
  EXPECT_TRUE(proxy.wait_for("CONNECT 4 1 127.0.0.1 " + std::to_string(stub.port))) << proxy.output;
  EXPECT_EQ(stub.requests().size(), 1u);
}

}  // namespace
