// The debug-upload thread against the stand-in crash-report server over
// HTTPS: a request packs and uploads, refusals are retried with growing
// waits, a pause holds the upload, and a long failure gives up with the
// archive kept. Also the cleared copy of settings.dat.
#include "phone/common/debugupload/debug_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/ocr/hollin_ocr.h"
#include "base/ocr/ocr_upload.h"
#include "base/qzc/os/path.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "tests/support/crash_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_environment.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new test_pki_environment);

temp_dir *root;
std::string data;
uint16_t server_port;

bool test_server(ocr_upload_server *s) {
  snprintf(s->host, sizeof s->host, "localhost");
  qz_sock_addr_construct_addr4_port(&s->addresses[0], htonl(INADDR_LOOPBACK), 0);
  s->port = server_port;
  snprintf(s->user_agent, sizeof s->user_agent, "test");
  return true;
}

// One data folder and one service thread for the whole program.
class DebugUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new temp_dir("qzdu");
    setenv("XDG_DATA_HOME", root->path.c_str(), 1);
    path base;
    path_init_empty(&base);
    path_append_c(&base, "Quorvane");
    path_set_base_dir(&base);
    path folder;
    ASSERT_TRUE(path_init_crash_dumps(&folder));
    ASSERT_EQ(path_makedirs(&folder), ERROR_SUCCESS);
    char text[1024];
    ASSERT_TRUE(path_cstr(&folder, text, sizeof text));
    data = text;
    hollin_ocr_set_folder(&folder);
    static const hollin_ocr_hooks hooks = {test_server, nullptr, nullptr, "9.8.7", 0, nullptr};
    hollin_ocr_set_hooks(&hooks);
    debug_upload_retry = {300, 200, 60000};
    ASSERT_EQ(debug_upload_start(false), ERROR_SUCCESS);
  }

  static std::vector<std::string> archives() {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("dump-", 0) == 0) found.push_back(e.path().string());
    return found;
  }

  static bool wait_until(const std::function<bool()> &done, int seconds = 30) {
    return ::wait_until(done, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
  }

  static int state() {
    int s, percent;
    debug_upload_get_state(&s, &percent);
    return s;
  }
};

TEST_F(DebugUpload, FeedbackIsPackedWithItsReasonAndUploaded) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "201");
  ASSERT_NE(stub.port, 0);
  server_port = stub.port;
  debug_upload_with_reason("App feedback (fb-42)");
  ASSERT_TRUE(wait_until([&] { return stub.requests().size() == 1 && state() == DEBUG_UPLOAD_WAITING; }));
  EXPECT_TRUE(archives().empty());
  EXPECT_FALSE(fs::exists(data + "/ocr_reason.txt"));
  EXPECT_EQ(python_output(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(z.read('ocr_reason.txt').decode(), end='')
print(z.namelist()[-1])
print([l for l in z.read('metadata.txt').decode().splitlines() if l.startswith('quorvane')])
)",
                          {stub.dir.path + "/upload-0.zip"}),
            "Debug upload: App feedback (fb-42)\nmetadata.txt\n"
            "['quorvane_version: 9.8.7', 'quorvane_build_rev: 0']\n");
}

TEST_F(DebugUpload, RefusalsAreRetriedWithGrowingWaits) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "500,503,200");
  ASSERT_NE(stub.port, 0);
  server_port = stub.port;
  debug_upload_logs(false, false);
  ASSERT_TRUE(wait_until([&] { return stub.requests().size() == 3 && state() == DEBUG_UPLOAD_WAITING; }));
  EXPECT_TRUE(archives().empty());
  // Waits of 300 ms, then 500 ms, between the attempts.
  std::string gaps = python_output(R"(
import json, sys
t = [json.loads(l)['time'] for l in open(sys.argv[1])]
print(' '.join('%d' % ((b - a) * 1000) for a, b in zip(t, t[1:])))
)",
                                   {stub.dir.path + "/record.jsonl"});
  int first = 0, second = 0;
  ASSERT_EQ(sscanf(gaps.c_str(), "%d %d", &first, &second), 2) << gaps;
  EXPECT_GE(first, 300);
  EXPECT_GE(second, 500);
  EXPECT_GT(second, first);
}

TEST_F(DebugUpload, APauseHoldsTheUploadUntilResumed) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "200");
  ASSERT_NE(stub.port, 0);
  server_port = stub.port;
  debug_upload_pause();
  debug_upload_pcap();
  ASSERT_TRUE(wait_until([&] { return state() == DEBUG_UPLOAD_UPLOADING; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_EQ(archives().size(), 1u);
  debug_upload_unpause();
  ASSERT_TRUE(wait_until([&] { return stub.requests().size() == 1 && state() == DEBUG_UPLOAD_WAITING; }));
  EXPECT_TRUE(archives().empty());
}

TEST_F(DebugUpload, AServerThatKeepsRefusingIsGivenUpWithTheArchiveKept) {
  ASSERT_TRUE(pki && pki->ok);
  crash_server stub(QZ_SOURCE_DIR, pki->server_cert, pki->server_key, "500");
  ASSERT_NE(stub.port, 0);
  server_port = stub.port;
  debug_upload_retry.give_up_ms = 1500;
  log_capture log(DEBUG_LEVEL_ERROR);
  debug_upload_logs(false, false);
  ASSERT_TRUE(wait_until([&] { return log.has("Uploading zip files has taken too long: baling out."); }));
  ASSERT_TRUE(wait_until([&] { return state() == DEBUG_UPLOAD_WAITING; }));
  debug_upload_retry.give_up_ms = 60000;
  EXPECT_GE(stub.requests().size(), 2u);
  auto kept = archives();
  EXPECT_EQ(kept.size(), 1u);
  for (const auto &a : kept) fs::remove(a);
}

TEST_F(DebugUpload, SettingsCopyClearsTokenAndPinAndKeepsTheRest) {
  // Uses the suite's data folder through its own settings file.
  ASSERT_FALSE(data.empty());
  model_local_settings_t local = {};
  snprintf(local.suid, sizeof local.suid, "00112233445566778899aabbccddeeff");
  snprintf(local.ocr_host, sizeof local.ocr_host, "crash.example");
  for (int i = 0; i < 4; i++) local.unlock_pin[i] = '1' + static_cast<qz_wchar>(i);
  local.token_present = 1;
  for (size_t i = 0; i < sizeof local.token; i++) local.token[i] = static_cast<uint8_t>(0xA0 + i % 16);
  static uint8_t image[SETTINGS_FILE_SIZE];
  settings_build_image(&local, image);
  ASSERT_TRUE(settings_save(0, image, sizeof image));
  std::string copy = root->path + "/copy.dat";
  ASSERT_TRUE(debug_upload_settings_copy(copy.c_str()));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(debug_upload_settings_copy(copy.c_str()));  // never over an existing file
  // An independent reader: the three sections check out, token and PIN are
  // zero, and every other byte is the original's.
  EXPECT_EQ(python_output(R"(
import struct, sys, zlib
a = open(sys.argv[1], 'rb').read(); b = open(sys.argv[2], 'rb').read()
assert len(a) == len(b) == 7631
for off in (0, 2048, 3184):
    magic, num, crc, size = struct.unpack_from('<8sIII', b, off)
    assert magic == b'SETTINGS' and zlib.crc32(b[off + 20:off + 20 + size]) == crc, off
p = 3184 + 20
assert b[p + 3076:p + 3096] == bytes(20) and a[p + 3076:p + 3080] != bytes(4)
assert b[p + 3550:p + 3678] == bytes(128) and a[p + 3550:p + 3678] != bytes(128)
diff = [i for i in range(len(a)) if a[i] != b[i]]
assert all(3184 + 12 <= i < 3184 + 16 or p + 3076 <= i < p + 3096 or p + 3550 <= i < p + 3678 for i in diff), diff
print('ok')
)",
                          {data + "/settings.dat", copy}),
            "ok\n");
}

}  // namespace
