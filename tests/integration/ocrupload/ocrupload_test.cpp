// Crash reports end to end with the real core: a report waiting at start-up
// is packed, the core starts its own program again as the uploader (not a
// child it has to reap), and the uploader posts the archive over verified
// HTTPS to the stand-in crash-report server on port 443 of a loopback
// address of its own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/support/crash_server.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// settings.dat with three valid sections: the SUID, the crash-report host
// and one address for it, an unlock PIN and a sign-in token.
const char write_settings[] = R"(
import socket, struct, sys, zlib
path, host, address = sys.argv[1:4]
image = bytearray(7631)
def section(off, number, payload):
    image[off:off + 20] = struct.pack('<8sIII', b'SETTINGS', number, zlib.crc32(payload), len(payload))
    image[off + 20:off + 20 + len(payload)] = payload
s1 = bytearray(2028); struct.pack_into('<I', s1, 0, 1)
s2 = bytearray(1116); s2[1028:1060] = b'0123456789abcdef0123456789abcdef'
s3 = bytearray(4427)
s3[3076:3092] = struct.pack('<4I', *map(ord, '4321'))
s3[3128:3128 + len(host)] = host.encode()
s3[3390:3410] = struct.pack('<H4s12xH', 2, socket.inet_aton(address), 443)
s3[3550:3678] = bytes(range(1, 129))
section(0, 1, bytes(s1)); section(2048, 2, bytes(s2)); section(3184, 3, bytes(s3))
open(path, 'wb').write(image)
)";

// What the uploaded report holds: its entries, the reason, and whether the
// settings copy kept the SUID and host but lost the token and PIN.
const char read_report[] = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
s = z.read('settings.dat'); p = 3184 + 20
print(' '.join(sorted(names)))
print(z.read('ocr_reason.txt').decode(), end='')
print(s[2048 + 20 + 1028:2048 + 20 + 1060].decode(), s[p + 3128:p + 3137].decode(),
      s[p + 3550:p + 3678] == bytes(128), s[p + 3076:p + 3096] == bytes(20))
m = dict(l.split(': ', 1) for l in z.read('metadata.txt').decode().splitlines())
print(m['quorvane_version'], m['quorvane_build_rev'], m['quorvane_build_stamp'].startswith('Version '), m['product'],
      m['platform'])
)";

class OcrUpload : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    ASSERT_TRUE(pki.ok);
    if (geteuid() != 0) GTEST_SKIP() << "the crash-report server's port 443 needs root";
    std::random_device seed;
    std::mt19937 random(seed());
    address = "127.201." + std::to_string(1 + random() % 250) + "." + std::to_string(1 + random() % 250);
  }
  bool wait(const std::function<bool()> &done, int seconds = 60) {
    return wait_until(done, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
  }
  test_pki pki;
  std::string address;
};

TEST_F(OcrUpload, ReportAtStartUpIsPackedAndUploadedByTheCoresOwnUploader) {
  crash_server stub(QZ_SOURCE_DIR, pki.server_cert, pki.server_key, "200", address, 443);
  ASSERT_NE(stub.port, 0) << stub.process->output;
  fs::create_directories(data / "Logs");
  python_output(write_settings, {(data / "settings.dat").string(), "localhost", address});
  write_file(data / "ocr_reason.txt", "UI crash\n");
  write_file(data / "Logs/ui_log.txt", "ui says hello\n");

  pid_t core = start("quorvane-c", {"--service-ca-file", pki.ca});
  ASSERT_TRUE(wait([&] { return stub.requests().size() == 1; })) << read_file(root / "out.txt");
  // The uploader deletes the archive once the server took it.
  EXPECT_TRUE(wait([&] {
    for (const auto &e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("dump-", 0) == 0) return false;
    return true;
  }));
  EXPECT_FALSE(fs::exists(data / "ocr_reason.txt"));
  EXPECT_TRUE(fs::exists(data / "Logs/ui_log.txt"));
  std::string request = stub.requests()[0];
  EXPECT_NE(request.find("\"suid\": [\"0123456789abcdef0123456789abcdef\"]"), std::string::npos) << request;
  // The upload's protocol names the reporter by the SUID; no log line does.
  for (const fs::path &log : {root / "out.txt", data / "Logs/phone_log.txt"})
    EXPECT_EQ(read_file(log).find("0123456789abcdef0123456789abcdef"), std::string::npos) << log;
  EXPECT_NE(request.find("\"User-Agent\": \"curl/7.54.0 (Quorvane Hollin"), std::string::npos) << request;
  EXPECT_EQ(python_output(read_report, {stub.dir.path + "/upload-0.zip"}),
            "metadata.txt ocr_reason.txt settings.dat ui_log.txt\n"
            "UI crash\n"
            "0123456789abcdef0123456789abcdef localhost True True\n"
            "2.20.45 136821 True hollin Linux\n");
  // The core never had the uploader as its child, and nothing of it waits to be reaped.
  EXPECT_TRUE(alive(core));
  EXPECT_TRUE(children_of(core).empty());
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

// The uploader outlives the core, so it must hold nothing the core inherited
// (the supervisor's single-instance lock would keep the next start out).
TEST_F(OcrUpload, TheUploaderHoldsNoInheritedDescriptor) {
  crash_server stub(QZ_SOURCE_DIR, pki.server_cert, pki.server_key, "200", address, 443, 30);
  ASSERT_NE(stub.port, 0) << stub.process->output;
  fs::create_directories(data);
  python_output(write_settings, {(data / "settings.dat").string(), "localhost", address});
  write_file(data / "ocr_reason.txt", "UI crash\n");
  ASSERT_GE(stray_fd, 0);

  pid_t core = start("quorvane-c", {"--service-ca-file", pki.ca});
  // The server holds its answer back, so the uploader is still there.
  ASSERT_TRUE(wait([&] { return stub.requests().size() == 1; })) << read_file(root / "out.txt");
  pid_t uploader = 0;
  for (pid_t pid : children_of(getpid()))
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--ocr-upload") != std::string::npos) uploader = pid;
  ASSERT_NE(uploader, 0);
  std::vector<std::string> held;
  for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(uploader) + "/fd")) {
    std::error_code error;
    held.push_back(fs::read_symlink(entry.path(), error).string());
  }
  EXPECT_EQ(std::count(held.begin(), held.end(), (root / "stray").string()), 0) << ::testing::PrintToString(held);
  // The core itself still has it: the uploader closed it, not the core.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(core) + "/fd/" + std::to_string(stray_fd)));
  kill(uploader, SIGKILL);
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

TEST_F(OcrUpload, AnUntrustedServerGetsNothingAndTheArchiveStays) {
  crash_server stub(QZ_SOURCE_DIR, pki.foreign_cert, pki.foreign_key, "200", address, 443);
  ASSERT_NE(stub.port, 0) << stub.process->output;
  fs::create_directories(data);
  python_output(write_settings, {(data / "settings.dat").string(), "localhost", address});
  write_file(data / "dump-2026-01-01-00-00-00.zip", "PK\5\6" + std::string(18, '\0'));
  pid_t uploader = start("quorvane-c", {"--service-ca-file", pki.ca, "--ocr-upload"});
  EXPECT_EQ(wait_exit(uploader), 0);
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_TRUE(fs::exists(data / "dump-2026-01-01-00-00-00.zip"));
  EXPECT_NE(read_file(root / "out.txt").find("TLS certificate error"), std::string::npos) << read_file(root / "out.txt");
}

}  // namespace
