// Attachment operations on the worker's thread against the stand-in
// storage server over HTTPS: encrypted uploads, downloads with resume,
// decryption and checksum, the server's faults, cancels and the limit of
// five transfers at a time. Also copies and moves into the store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/hash/md5.h"
#include "base/hash/sha256.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qz_tls.h"
#include "base/qzloop/qzloop.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "tests/support/aes_ctr_oracle.h"
#include "tests/support/attachment_store_home.h"
#include "tests/support/hex_text.h"
#include "tests/support/storage_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki_environment.h"

namespace fs = std::filesystem;

namespace {

// Registered while the program's globals are set up, before the tests run; googletest then owns
// the object and deletes it.
[[maybe_unused]] auto *const env = ::testing::AddGlobalTestEnvironment(new test_pki_environment);

// Fixed, so that the test can give the same key to openssl and decrypt what the server stored.
const uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char *UID_TEXT = "00000042-0123456789abcdef0a0b0c";

// Shared by the whole suite: made in SetUpTestSuite, and taken down in the opposite order.
temp_dir *home;
storage_server *server;
qzloop *phone_loop;
im_attachment_worker *worker;

// A file that cannot be opened reads as empty, so a comparison with real content fails in the
// ordinary way.
std::vector<uint8_t> read_file(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string &file, const std::vector<uint8_t> &bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::string text_of(const path &p) {
  char t[4096];
  path_cstr(&p, t, sizeof t);
  return t;
}

// Copies the text with its terminator into small_alloc memory for an operation's string fields;
// the tests do not free it once the operation is submitted.
char *dup(const std::string &s) {
  auto *c = static_cast<char *>(small_alloc(s.size() + 1));
  memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

// Uploads, downloads and the openssl command all use this one value; with another the decrypted
// bytes would not match.
im_crypt_iv test_iv() {
  im_crypt_iv iv = {1, {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0, 0, 0, 1}};
  return iv;
}

// What the submitter saw of one operation.
struct outcome {
  bool done = false;
  // Starts as the code that marks an operation still running, so an outcome never reported cannot
  // look like a success.
  error_code err = ERROR_NO_DATA_YET;
  std::vector<uint64_t> progress;
  std::string file;
  uint8_t md5[16] = {};
};

// Serves progress and the end alike: ERROR_NO_DATA_YET means that the operation is still running,
// and another code ends it. File and digest are copied into the outcome, so the tests do not hold
// on to the state.
void on_state(uint32_t, im_attachment_op_state *state, void *user) {
  auto *o = static_cast<outcome *>(user);
  if (state->err == ERROR_NO_DATA_YET) {
    o->progress.push_back(state->progress);
    return;
  }
  o->done = true;
  o->err = state->err;
  o->file = text_of(state->file);
  memcpy(o->md5, state->md5, 16);
}

// Steps the loop until the condition holds or the time is up, and returns false in the latter
// case. The condition is tested first, so one already true costs no step. With a condition that is
// always false it simply keeps the loop running for the given seconds.
bool run_until(const std::function<bool()> &done, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    qzloop_step(phone_loop, 20);
  }
  return true;
}

// Fills in what uploads and downloads have in common. Key and IV are the same for both, so a
// download can decrypt what an upload stored; the caller adds the item, the size and, for a
// download, the name and checksum.
im_attachment_op *transfer(uint32_t type, const std::string &remote) {
  im_attachment_op *op = im_attachment_op_create(type);
  qz_sock_addr_construct_addr4_port(&op->server, htonl(INADDR_LOOPBACK), 5061);
  op->storage_port = server->port;
  op->tls = qz_tls_system();
  op->remote_host = dup("127.0.0.1");
  op->remote_path = dup(remote);
  snprintf(op->user_uid, sizeof op->user_uid, "%s", UID_TEXT);
  snprintf(op->suid, sizeof op->suid, "suid-7");
  memcpy(op->key, KEY, 16);
  op->iv = test_iv();
  return op;
}

// The outcome is passed as a bare pointer and must stay in place until the operation has ended or
// been cancelled.
uint32_t submit(im_attachment_op *op, outcome *o) {
  uint32_t id = 0;
  EXPECT_EQ(im_attachment_worker_submit_op(worker, op, on_state, o, &id), ERROR_SUCCESS);
  return id;
}

class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new temp_dir("qzxfer");
    ASSERT_TRUE(attachment_store_home(home->path));
    ASSERT_TRUE(pki && pki->ok);
    server = new storage_server(QZ_SOURCE_DIR, pki->server_cert, pki->server_key);
    ASSERT_NE(server->port, 0);
    ASSERT_EQ(qzloop_create(&phone_loop), ERROR_SUCCESS);
    // Created last because it is given the loop, and destroyed first so that it has stopped before
    // the loop goes away.
    ASSERT_EQ(im_attachment_worker_thread_create(phone_loop, &worker), ERROR_SUCCESS);
  }
  static void TearDownTestSuite() {
    im_attachment_worker_thread_destroy(worker);
    qzloop_destroy(phone_loop);
    delete server;
    delete home;
  }
  // Clears the faults and delays that the test before may have set.
  void SetUp() override { server->switches("{}"); }

  static std::string store_dir() { return text_of(im_attachment_store_get()->folder); }

  // Uploads bytes under remote and gives the plain file's path.
  static std::string upload(const std::vector<uint8_t> &bytes, const std::string &remote, outcome *o) {
    std::string plain = home->path + "/plain" + std::to_string(bytes.size());
    // The plain file is named after its size, so two uploads of equal size write the same file.
    write_file(plain, bytes);
    im_attachment_op *op = transfer(IM_ATT_OP_UPLOAD, remote);
    path_init_cstr(&op->item, plain.c_str());
    // Has to equal the file's real size; UploadOfAFileOfAnotherSizeContactsNobody shows that the
    // upload is refused otherwise.
    op->expected_size = bytes.size();
    submit(op, o);
    EXPECT_TRUE(run_until([&] { return o->done; }));
    return plain;
  }

  static im_attachment_op *download_op(const std::string &remote, const std::vector<uint8_t> &bytes) {
    im_attachment_op *op = transfer(IM_ATT_OP_DOWNLOAD, remote);
    op->filename = dup("report.bin");
    op->expected_size = bytes.size();
    // The digest of the plain bytes, not of the encrypted body, so it can match only after
    // decryption.
    md5_digest(bytes.data(), bytes.size(), op->expected_md5);
    return op;
  }
};

TEST_F(Transfer, UploadSendsTheEncryptedFileAndItsHashes) {
  std::vector<uint8_t> bytes = oracle_random_bytes(5 * 1024 * 1024, 1);
  outcome up;
  std::string plain = upload(bytes, "/prefix/up5m", &up);
  ASSERT_EQ(up.err, ERROR_SUCCESS);
  uint8_t md5[16];
  md5_digest(bytes.data(), bytes.size(), md5);
  // The digest reported to the submitter is also that of the plain file.
  EXPECT_EQ(memcmp(up.md5, md5, 16), 0);
  EXPECT_FALSE(up.progress.empty());
  auto lines = server->requests();
  ASSERT_FALSE(lines.empty());
  // The last request the server recorded is the upload just made.
  const std::string &put = lines.back();
  EXPECT_NE(put.find("\"method\": \"PUT\""), std::string::npos) << put;
  EXPECT_NE(put.find("\"problems\": []"), std::string::npos) << put;
  EXPECT_NE(put.find(std::string("\"user_uid\": \"") + UID_TEXT), std::string::npos) << put;
  EXPECT_NE(put.find("\"host\": \"127.0.0.1\""), std::string::npos) << put;
  // The stored body decrypts with openssl to the file.
  std::string stored;
  // Keeps whichever entry comes last, so it relies on there being one object, which holds as long
  // as this test is the first to upload.
  for (const auto &e : fs::directory_iterator(server->dir.path + "/objects")) stored = e.path();
  std::string back = home->path + "/decrypted";
  im_crypt_iv iv = test_iv();
  // openssl serves as a second implementation: had the tests decrypted with the code that
  // encrypted, an error made in both directions would go unseen.
  std::string cmd = "openssl enc -d -aes-128-ctr -nosalt -K " + hex_text(std::vector<uint8_t>(KEY, KEY + 16)) +
                    " -iv " + hex_text(std::vector<uint8_t>(iv.iv, iv.iv + 16)) + " -in " + stored + " -out " + back;
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes.
  EXPECT_TRUE(read_file(back) == bytes);
}

TEST_F(Transfer, UploadOfAFileOfAnotherSizeContactsNobody) {
  size_t before = server->requests().size();
  std::string plain = home->path + "/small";
  write_file(plain, {1, 2, 3});
  im_attachment_op *op = transfer(IM_ATT_OP_UPLOAD, "/prefix/wrong");
  path_init_cstr(&op->item, plain.c_str());
  // The file has three bytes. The mismatch must be found before a connection is made, which the
  // unchanged number of requests proves.
  op->expected_size = 4;
  outcome o;
  submit(op, &o);
  ASSERT_TRUE(run_until([&] { return o.done; }));
  EXPECT_EQ(o.err, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(Transfer, DownloadDecryptsAndChecks) {
  std::vector<uint8_t> bytes = oracle_random_bytes(300000, 2);
  outcome up;
  upload(bytes, "/prefix/dl", &up);
  ASSERT_EQ(up.err, ERROR_SUCCESS);
  struct {
    const char *switches;
    error_code err;
  } cases[] = {
      {"{}", ERROR_SUCCESS},
      {"{\"status\": 403}", ERROR_NOT_ALLOWED},
      {"{\"status\": 404}", ERROR_NOT_FOUND},
      {"{\"status\": 500}", ERROR_IO},
      {"{\"flip\": true}", ERROR_CHECKSUM},
      {"{\"endless\": true}", ERROR_IO},
  };
  // One object is fetched under different switches, so a different result can come only from the
  // server's behaviour.
  for (const auto &c : cases) {
    server->switches(c.switches);
    outcome o;
    submit(download_op("/prefix/dl", bytes), &o);
    ASSERT_TRUE(run_until([&] { return o.done; })) << c.switches;
    EXPECT_EQ(o.err, c.err) << c.switches;
    if (c.err == ERROR_SUCCESS) {
      EXPECT_TRUE(read_file(o.file) == bytes);
      EXPECT_EQ(fs::path(o.file).parent_path(), store_dir());
      // Removed so that the count at the end sees just what the failed downloads might have left.
      fs::remove(o.file);
    } else {
      EXPECT_EQ(o.file, "") << c.switches;
    }
  }
  // Nothing but the good download's file was left, and that was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_dir()), fs::directory_iterator{}), 0);
}

TEST_F(Transfer, CutDownloadResumesWithARange) {
  std::vector<uint8_t> bytes = oracle_random_bytes(200000, 3);
  outcome up;
  upload(bytes, "/prefix/resume", &up);
  ASSERT_EQ(up.err, ERROR_SUCCESS);
  struct {
    const char *second;  // switches for the resumed attempt
    error_code err;
  } cases[] = {{"{}", ERROR_SUCCESS}, {"{\"ignore_range\": true}", ERROR_SUCCESS}, {"{\"wrong_range\": true}", ERROR_IO}};
  // The stored object, encrypted: what a stopped download has of it.
  sha2_sha256_ctx sha;
  // The server keeps an object in a file named by the hex SHA-256 of its remote path, which is how
  // the test finds the encrypted bytes.
  sha2_SHA256_Init(&sha);
  sha2_SHA256_Update(&sha, "/prefix/resume", strlen("/prefix/resume"));
  char object[SHA256_HEX_SIZE];
  std::vector<uint8_t> stored = read_file(server->dir.path + "/objects/" + SHA256_End(&sha, object));
  // Counter mode adds no padding: the encrypted body is as long as the file, so a download can go
  // on from whatever byte it has reached.
  ASSERT_EQ(stored.size(), bytes.size());
  for (const auto &c : cases) {
    server->switches("{\"close_mid\": true}");
    outcome cut;
    submit(download_op("/prefix/resume", bytes), &cut);
    ASSERT_TRUE(run_until([&] { return cut.done; }));
    EXPECT_EQ(cut.err, ERROR_IO);
    // A failed download leaves nothing of itself; only a stopped one keeps
    // its part, as here.
    EXPECT_EQ(cut.file, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(store_dir()), fs::directory_iterator{}), 0);
    std::string partial = store_dir() + "/partial";
    // The first 100000 of 200000 encrypted bytes, since a part holds the body as received and not
    // yet decrypted.
    write_file(partial, std::vector<uint8_t>(stored.begin(), stored.begin() + static_cast<long>(stored.size() / 2)));
    uint64_t have = fs::file_size(partial);
    server->switches(c.second);
    im_attachment_op *op = download_op("/prefix/resume", bytes);
    // For a download the item names the part to go on with.
    path_init_cstr(&op->item, partial.c_str());
    outcome o;
    submit(op, &o);
    ASSERT_TRUE(run_until([&] { return o.done; }));
    EXPECT_EQ(o.err, c.err) << c.second;
    // The request must ask for the rest from the part's size on, here "bytes=100000-", even on the
    // rows where the server then answers with something else.
    EXPECT_NE(server->requests().back().find("\"range\": \"bytes=" + std::to_string(have) + "-\""), std::string::npos);
    if (c.err == ERROR_SUCCESS) {
      EXPECT_TRUE(read_file(o.file) == bytes) << c.second;
      if (!o.progress.empty() && std::string(c.second) == "{}") {
        // Progress counts from the start of the file, not of this attempt, so the first report
        // already includes the part.
        EXPECT_GE(o.progress.front(), have);
      }
    }
    // Each row starts from an empty store, as the count after its cut download expects.
    fs::remove_all(store_dir());
    fs::create_directories(store_dir());
  }
}

TEST_F(Transfer, ResumePathOutsideTheStoreIsNeverWritten) {
  std::vector<uint8_t> bytes = oracle_random_bytes(1000, 4);
  outcome up;
  upload(bytes, "/prefix/outside", &up);
  ASSERT_EQ(up.err, ERROR_SUCCESS);
  std::string victim = home->path + "/victim";
  write_file(victim, {'k', 'e', 'e', 'p'});
  im_attachment_op *op = download_op("/prefix/outside", bytes);
  // An existing file outside the store is offered as the part to go on with.
  path_init_cstr(&op->item, victim.c_str());
  outcome o;
  submit(op, &o);
  ASSERT_TRUE(run_until([&] { return o.done; }));
  // The download is not refused: it starts afresh in a file of its own, with the victim's four
  // bytes unchanged.
  EXPECT_EQ(o.err, ERROR_SUCCESS);
  EXPECT_TRUE(read_file(victim) == std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(read_file(o.file) == bytes);
}

TEST_F(Transfer, CancelKeepsThePartAndDiscardRemovesIt) {
  std::vector<uint8_t> bytes = oracle_random_bytes(400000, 5);
  outcome up;
  upload(bytes, "/prefix/cancel", &up);
  ASSERT_EQ(up.err, ERROR_SUCCESS);
  // Slows the body down, so that the transfer is still running when the cancel arrives.
  server->switches("{\"chunk_delay\": 0.2}");
  for (bool discard : {false, true}) {
    fs::remove_all(store_dir());
    fs::create_directories(store_dir());
    outcome o;
    uint32_t id = submit(download_op("/prefix/cancel", bytes), &o);
    // A first report of progress means that a part has been started, so there is something to keep
    // or discard.
    ASSERT_TRUE(run_until([&] { return !o.progress.empty(); }));
    ASSERT_EQ(im_attachment_worker_cancel_op(worker, id, discard), ERROR_SUCCESS);
    // Give the worker a moment to act on the cancel; nothing more is said.
    run_until([] { return false; }, 1);
    // A cancelled operation does not report an end, so the outcome stays as it was.
    EXPECT_FALSE(o.done);
    size_t files = static_cast<size_t>(std::distance(fs::directory_iterator(store_dir()), fs::directory_iterator{}));
    // Without discard the part stays for a later resume; with it the store is empty again.
    EXPECT_EQ(files, discard ? 0u : 1u);
  }
}

TEST_F(Transfer, AtMostFiveTransfersRun) {
  std::vector<uint8_t> bytes = oracle_random_bytes(200000, 6);
  outcome up;
  upload(bytes, "/prefix/slow", &up);
  ASSERT_EQ(up.err, ERROR_SUCCESS);
  // Keeps the first transfers busy long enough for a sixth to show itself if it were let through.
  server->switches("{\"chunk_delay\": 0.3}");
  size_t before = server->requests().size();
  outcome o[7];
  uint32_t ids[7];
  for (int i = 0; i < 7; i++) ids[i] = submit(download_op("/prefix/slow", bytes), &o[i]);
  // The seventh is cancelled while it waits: it never starts.
  ASSERT_EQ(im_attachment_worker_cancel_op(worker, ids[6], false), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return server->requests().size() >= before + 5; }));
  // Waits a second longer, since the fifth request alone would not prove that no sixth follows.
  run_until([] { return false; }, 1);
  EXPECT_EQ(server->requests().size(), before + 5);
  server->switches("{}");
  ASSERT_TRUE(run_until([&] {
    for (int i = 0; i < 6; i++)
      if (!o[i].done) return false;
    // The cancelled seventh is left out of the wait: it never reports an end.
    return true;
  }));
  for (int i = 0; i < 6; i++) EXPECT_EQ(o[i].err, ERROR_SUCCESS);
  EXPECT_FALSE(o[6].done);
  // Five at first and one more when a place became free; the seventh sent nothing.
  EXPECT_EQ(server->requests().size(), before + 6);
}

// From the store's own file system a move is a rename; from a tmpfs
// (/dev/shm) the rename fails with EXDEV and the file is copied block by
// block, then removed.
TEST_F(Transfer, CopyAndMoveIntoTheStoreAlsoFromAnotherFileSystem) {
  struct stat store_st, shm_st;
  ASSERT_EQ(stat(store_dir().c_str(), &store_st), 0);
  char shm_template[] = "/dev/shm/qz_attach.XXXXXX";
  // mkdtemp comes last in the chain, so the folder is made only when /dev/shm really is another
  // file system. It writes the final name into shm_template, which the rows below then copy.
  bool other_fs = stat("/dev/shm", &shm_st) == 0 && shm_st.st_dev != store_st.st_dev && mkdtemp(shm_template);
  if (!other_fs) std::cout << "/dev/shm is not another file system here: only the store's own is tried\n";
  // The odd 7 bytes make the last block of a copy an incomplete one.
  std::vector<uint8_t> bytes = oracle_random_bytes(300 * 1024 + 7, 5);
  struct row {
    std::string folder;
    bool move;
  } rows[] = {{home->path, false}, {home->path, true}, {shm_template, false}, {shm_template, true}};
  for (const row &r : rows) {
    if (r.folder == shm_template && !other_fs) continue;
    SCOPED_TRACE(r.folder + (r.move ? " move" : " copy"));
    std::string source = r.folder + "/source.txt";
    write_file(source, bytes);
    im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_COPYMOVE);
    path_init_cstr(&op->item, source.c_str());
    op->move = r.move;
    // The colon is forbidden in the store and comes out as "_".
    op->filename = dup("my:file.txt");
    outcome o;
    submit(op, &o);
    ASSERT_TRUE(run_until([&] { return o.done; }));
    EXPECT_EQ(o.err, ERROR_SUCCESS);
    EXPECT_EQ(fs::path(o.file).parent_path(), store_dir());
    // Just the beginning is compared: results of earlier rows stay in the store, so later ones are
    // called "my_file(1).txt" and so on.
    EXPECT_EQ(fs::path(o.file).filename().string().substr(0, 7), "my_file");
    EXPECT_TRUE(read_file(o.file) == bytes);
    EXPECT_EQ(fs::exists(source), !r.move);
    struct stat st;
    ASSERT_EQ(stat(o.file.c_str(), &st), 0);
    // A moved file must end up on the store's file system, wherever it came from.
    EXPECT_EQ(st.st_dev, store_st.st_dev);
    // After a move there is nothing left to remove, which fs::remove does not treat as an error.
    fs::remove(source);
  }
  if (other_fs) fs::remove_all(shm_template);
}

// A path that was a file when the sender checked it and is a FIFO by the
// time the single worker copies it is refused at once, left where it was,
// and the worker goes on to the next attachment.
TEST_F(Transfer, AFifoSwappedInForTheFileIsRefusedWithoutHoldingTheWorker) {
  std::string swapped = home->path + "/swapped.txt", plain = home->path + "/plain.txt";
  std::vector<uint8_t> bytes = oracle_random_bytes(1000, 6);
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    write_file(swapped, bytes);
    fs::remove(swapped);
    // The same path now names a FIFO. A plain open of one for reading waits until a writer comes,
    // and here none does.
    ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
    auto copy_in = [&](const std::string &source, outcome *o) {
      im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_COPYMOVE);
      path_init_cstr(&op->item, source.c_str());
      op->move = move;
      op->filename = dup("swapped.txt");
      submit(op, o);
    };
    outcome fifo, next;
    copy_in(swapped, &fifo);
    write_file(plain, bytes);
    // Queued behind the FIFO, so it can finish only if the worker was not held up.
    copy_in(plain, &next);
    bool done = run_until([&] { return fifo.done && next.done; }, 10);
    if (!done) {
      // Frees a worker held in the FIFO's open, so that the run can end.
      int writer = open(swapped.c_str(), O_WRONLY | O_NONBLOCK);
      // A FIFO opened for writing with O_NONBLOCK fails at once when nobody reads it, so the test
      // cannot block here itself and the descriptor may be negative.
      if (writer >= 0) close(writer);
      run_until([&] { return fifo.done && next.done; }, 10);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(fifo.err, ERROR_IO);
    struct stat st;
    EXPECT_EQ(lstat(swapped.c_str(), &st), 0);
    // Also holds for the move: a refused source is not removed.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(next.err, ERROR_SUCCESS);
    EXPECT_TRUE(read_file(next.file) == bytes);
    fs::remove(swapped);
    fs::remove(plain);
  }
}

}  // namespace
