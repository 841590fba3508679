/*
 * Tests the asynchronous store through its public calls on a real database file in a temporary
 * folder. The fixture steps the loop itself while it waits, so completion callbacks run on the
 * test's own thread and record can append to results without a lock. Typically a test queues
 * operations, waits for a number of results and compares them, and some then read the file with
 * the sqlite command line. The last two do their writing in a child process that exits or is
 * killed, and check what reached the file.
 */
#include "phone/datastore/kv_store_async.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ack_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace {

// A copy of what one completion offered, needed because the operation is freed after its callback.
// The outcome of all three getters is kept, so a test can also check that the wrong ones refuse.
struct result {
  int32_t kind;
  error_code status;
  error_code as_int, as_text, as_blob;
  int64_t integer = 0;
  std::string text;
};

struct KvStoreAsyncTest : ::testing::Test {
  temp_dir dir{"qz_kva_"};
  // Built from dir.path, so dir has to stay declared above it.
  std::string file = dir.path + "/settings.db";
  path p;
  qzloop *loop = nullptr;
  kv_store_async *store = nullptr;
  std::vector<result> results;

  void SetUp() override {
    // Under this mask a file created with mode 666 would end up as 644, so the 600 expected in
    // FilesArePrivate cannot come from the mask.
    umask(022);
    ASSERT_EQ(path_init_cstr(&p, file.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  }
  void TearDown() override {
    // A test that closes the store itself sets store to null, because the record may already be
    // freed.
    if (store) kv_store_async_close_blocking(store);
    // Completions still due are delivered before the loop goes.
    run_until([] { return false; }, 100);
    qzloop_destroy(loop);
  }
  void open() { ASSERT_EQ(kv_store_async_open(&p, 0, loop, &store), ERROR_SUCCESS); }

  // Asks once more after the last step, so a condition met just at the deadline still counts. The
  // deadline keeps a lost completion from hanging the test.
  bool run_until(const std::function<bool()> &done, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) qzloop_step(loop, 10);
    return done();
  }
  static void record(kv_store_op *op, void *argument) {
    auto *self = static_cast<KvStoreAsyncTest *>(argument);
    result r{op->kind, kv_store_op_status(op), ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS};
    r.as_int = kv_store_op_int(op, &r.integer);
    const char *t = nullptr;
    r.as_text = kv_store_op_text(op, &t);
    if (t) r.text = t;
    const void *b = nullptr;
    uint32_t n = 0;
    r.as_blob = kv_store_op_blob(op, &b, &n);
    // Assigned with a length, since a blob may hold zero bytes that would cut a C string short.
    if (b) r.text.assign(static_cast<const char *>(b), n);
    self->results.push_back(r);
  }
  bool wait_results(size_t n) {
    return run_until([&] { return results.size() >= n; });
  }
};

// Nine operations are queued, but the three inserts without a callback leave no result, hence six
// rows. Reading "second" shows that both writes ran before the get.
TEST_F(KvStoreAsyncTest, OperationsRunInQueueOrder) {
  open();
  EXPECT_EQ(kv_store_async_insert_text(store, "k", "first", nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_insert_text(store, "k", "second", record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_get_text(store, "k", record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_get_text(store, "missing", record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_insert_int(store, "n", 42, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_get_int(store, "n", record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_remove(store, "n", record, this), ERROR_SUCCESS);
  // Joined, these make the four bytes a, b, zero and c. The middle piece checks that a null
  // pointer with length 0 is allowed.
  const kv_store_blob_piece pieces[] = {{"ab", 2}, {nullptr, 0}, {"\0c", 2}};
  EXPECT_EQ(kv_store_async_insert_blob_v(store, "b", pieces, 3, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_get_blob(store, "b", record, this), ERROR_SUCCESS);
  ASSERT_TRUE(wait_results(6));
  // The missing key shows ERROR_NOT_FOUND only through the text getter; the other two stop at
  // ERROR_WRONG_TYPE before they look at the status.
  struct expect {
    int32_t kind;
    error_code status, as_int, as_text, as_blob;
    std::string text;
    int64_t integer;
  } rows[] = {
      {KV_OP_INSERT, ERROR_SUCCESS, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, "", 0},
      {KV_OP_GET, ERROR_SUCCESS, ERROR_WRONG_TYPE, ERROR_SUCCESS, ERROR_WRONG_TYPE, "second", 0},
      {KV_OP_GET, ERROR_NOT_FOUND, ERROR_WRONG_TYPE, ERROR_NOT_FOUND, ERROR_WRONG_TYPE, "", 0},
      {KV_OP_GET, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_WRONG_TYPE, ERROR_WRONG_TYPE, "", 42},
      {KV_OP_REMOVE, ERROR_SUCCESS, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, "", 0},
      {KV_OP_GET, ERROR_SUCCESS, ERROR_WRONG_TYPE, ERROR_WRONG_TYPE, ERROR_SUCCESS, std::string("ab\0c", 4), 0},
  };
  ASSERT_EQ(results.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].kind, rows[i].kind);
    EXPECT_EQ(results[i].status, rows[i].status);
    EXPECT_EQ(results[i].as_int, rows[i].as_int);
    EXPECT_EQ(results[i].as_text, rows[i].as_text);
    EXPECT_EQ(results[i].as_blob, rows[i].as_blob);
    EXPECT_EQ(results[i].text, rows[i].text);
    EXPECT_EQ(results[i].integer, rows[i].integer);
  }
}

// The first five calls are refused on the spot without a callback, so the single result belongs to
// the last create_table.
TEST_F(KvStoreAsyncTest, SubmissionErrors) {
  open();
  EXPECT_EQ(kv_store_tbl_async_insert_text(store, nullptr, "k", "v", nullptr, nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kv_store_tbl_async_get_text(store, nullptr, "k", record, this), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kv_store_async_create_table(store, nullptr, nullptr, nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kv_store_async_insert_text(store, "k", nullptr, nullptr, nullptr), ERROR_OUT_OF_MEMORY);
  // With a 64-bit size_t the first length alone is over the limit; with 32 bits, adding 2
  // overflows. Either way the call is refused before any piece is read.
  const kv_store_blob_piece huge[] = {{"a", SIZE_MAX}, {"b", 2}};
  EXPECT_EQ(kv_store_tbl_async_insert_blob_v(store, "t", "k", huge, 2, nullptr, nullptr), ERROR_INVALID_ARGUMENT);
  // A bad table name reaches the worker and comes back as its status.
  EXPECT_EQ(kv_store_async_create_table(store, "a-b", record, this), ERROR_SUCCESS);
  ASSERT_TRUE(wait_results(1));
  EXPECT_EQ(results[0].status, ERROR_INVALID_ARGUMENT);
}

// Three operations get in, the close included, and the three after it are refused. The final query
// finds only a, so the refused insert of b left no trace.
TEST_F(KvStoreAsyncTest, CloseRefusesLaterWorkAndFinishesEarlier) {
  open();
  EXPECT_EQ(kv_store_async_insert_int(store, "a", 1, record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_get_int(store, "a", record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_close(store, record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_insert_int(store, "b", 2, record, this), ERROR_END_OF_FILE);
  EXPECT_EQ(kv_store_async_get_int(store, "a", record, this), ERROR_END_OF_FILE);
  EXPECT_EQ(kv_store_async_close(store, record, this), ERROR_END_OF_FILE);
  store = nullptr;
  ASSERT_TRUE(wait_results(3));
  EXPECT_EQ(results[0].kind, KV_OP_INSERT);
  EXPECT_EQ(results[1].integer, 1);
  EXPECT_EQ(results[2].kind, KV_OP_CLOSE);
  EXPECT_EQ(results[2].status, ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select key, value from kv_data;"), "a|1\n");
}

TEST_F(KvStoreAsyncTest, EnumerationAndTables) {
  open();
  struct seen_entry {
    int32_t count;
    std::string key;
  };
  // Static because a lambda that captures cannot become a plain function pointer. The worker fills
  // it, and the test reads it only after the later completions have arrived.
  static std::vector<seen_entry> seen;
  seen.clear();
  auto entry = [](kv_store_async *, int32_t count, const char *key, const kv_store_value *, void *) {
    seen.push_back({count, key ? key : "<end>"});
  };
  EXPECT_EQ(kv_store_async_create_table(store, "tls_cache", nullptr, nullptr), ERROR_SUCCESS);
  for (const char *k : {"x", "y", "z"})
    EXPECT_EQ(kv_store_tbl_async_insert_blob(store, "tls_cache", k, "blob", 4, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_tbl_async_enumerate(store, "tls_cache", entry, nullptr, record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_tbl_async_remove_all_from_table(store, "tls_cache", record, this), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_delete_table(store, "tls_cache", record, this), ERROR_SUCCESS);
  // The default table cannot be deleted; the refusal arrives as the status of the fourth result.
  EXPECT_EQ(kv_store_async_delete_table(store, "kv_data", record, this), ERROR_SUCCESS);
  ASSERT_TRUE(wait_results(4));
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(seen[i].count, i + 1);
  EXPECT_EQ(seen[3].count, 3);
  EXPECT_EQ(seen[3].key, "<end>");
  EXPECT_EQ(results[0].status, ERROR_SUCCESS);
  EXPECT_EQ(results[1].status, ERROR_SUCCESS);
  EXPECT_EQ(results[2].status, ERROR_SUCCESS);
  EXPECT_EQ(results[3].status, ERROR_INVALID_ARGUMENT);
}

TEST_F(KvStoreAsyncTest, AnUnusablePlaceFallsBackToMemory) {
  // The folder is a plain file: nothing can be made there.
  std::ofstream(dir.path + "/notafolder") << "x";
  ASSERT_EQ(path_init_cstr(&p, (dir.path + "/notafolder/settings.db").c_str()), ERROR_SUCCESS);
  // In place before the open, because the warning comes from the worker and may be logged at once.
  log_capture log;
  open();
  EXPECT_EQ(kv_store_async_insert_text(store, "k", "v", nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_async_get_text(store, "k", record, this), ERROR_SUCCESS);
  ASSERT_TRUE(wait_results(1));
  EXPECT_EQ(results[0].text, "v");
  EXPECT_TRUE(log.has("/notafolder/settings.db, err = [10]I/O error, trying \":memory:\""));
}

TEST_F(KvStoreAsyncTest, FailedOperationsWithoutCallbackAreLogged) {
  open();
  log_capture log;
  EXPECT_EQ(kv_store_tbl_async_insert_int(store, "no_such_table", "k", 1, nullptr, nullptr), ERROR_SUCCESS);
  // Serves as a barrier: operations run in order, so once this result is in, the failed insert
  // before it has been logged.
  EXPECT_EQ(kv_store_async_get_int(store, "k", record, this), ERROR_SUCCESS);
  ASSERT_TRUE(wait_results(1));
  EXPECT_TRUE(log.has("kv_store_async operation 3 on k failed: [2]Invalid argument"));
}

TEST_F(KvStoreAsyncTest, FilesArePrivate) {
  open();
  EXPECT_EQ(kv_store_async_insert_int(store, "k", 1, nullptr, nullptr), ERROR_SUCCESS);
  // The join guarantees that the worker has opened and written the file before its mode is read.
  EXPECT_EQ(kv_store_async_close_blocking(store), ERROR_SUCCESS);
  store = nullptr;
  EXPECT_EQ(file_mode_octal(file), "600");
}

// Writes the core acknowledged, then SIGTERM's orderly exit: the exit
// handler closes the store, so every queued write lands.
TEST_F(KvStoreAsyncTest, QueuedWritesSurviveExit) {
  auto body = [&](int fd) {
    qzloop *l;
    qzloop_create(&l);
    kv_store_async *s;
    if (kv_store_async_open(&p, 0, l, &s) != ERROR_SUCCESS) _exit(2);
    // Each acknowledgement follows the queuing, not the write itself, so writes may still be
    // pending when the loop ends.
    for (long i = 0; i < 200; i++) {
      kv_store_async_insert_int(s, ("k" + std::to_string(i)).c_str(), i, nullptr, nullptr);
      write_ack(fd, i);
    }
    // Unlike _exit, exit runs the registered handlers, which is what this test depends on.
    exit(0);
  };
  bool ended = false;
  std::set<long> acked = run_ack_child(body, 60000, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(acked.size(), 200u);
  // The sum 0 + 1 + ... + 199 is 199 * 200 / 2 = 19900, so the values are checked along with their
  // number.
  EXPECT_EQ(sqlite_cli(file, "select count(*), sum(value) from kv_data;"), "200|19900\n");
}

// kill -9 at random points: every write whose completion the child saw is
// in the file, the file is sound, and reopening keeps it.
TEST_F(KvStoreAsyncTest, KillRounds) {
  // A fixed seed gives the same series of delays in every run.
  std::mt19937 rng(12345);
  std::set<long> all;
  long next = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    // Each round has its own 100000 numbers, 0 to 99999, then 100000 to 199999 and so on. No round
    // overwrites an earlier key, so a stored value identifies one write.
    long first = next;
    auto body = [&](int fd) {
      qzloop *l;
      qzloop_create(&l);
      kv_store_async *s;
      if (kv_store_async_open(&p, 0, l, &s) != ERROR_SUCCESS) _exit(2);
      struct ctx {
        int fd;
        long index;
      };
      // Frees its ctx after a failed write too, but acknowledges only successful ones.
      auto ack = [](kv_store_op *op, void *argument) {
        auto *c = static_cast<ctx *>(argument);
        if (kv_store_op_status(op) == ERROR_SUCCESS) write_ack(c->fd, c->index);
        delete c;
      };
      for (long i = first; i < first + 100000; i++) {
        kv_store_async_insert_int(s, ("k" + std::to_string(i)).c_str(), i, ack, new ctx{fd, i});
        // Gives completions a chance to be delivered between inserts, so acknowledgements go out
        // while more writes are being queued.
        qzloop_step(l, 0);
      }
      _exit(3);
    };
    // The remainder is 0 to 249, so the time given is 50 to 299.
    std::set<long> acked = run_ack_child(body, 50 + (int)(rng() % 250));
    next = first + 100000;
    all.insert(acked.begin(), acked.end());
    // Killed before the first file was complete: nothing was acknowledged
    // and the next open makes it again.
    if (all.empty()) continue;
    std::string count = sqlite_cli(file, "pragma integrity_check; select count(*) from qz_metadata;");
    ASSERT_EQ(count, "ok\n1\n");
  }
  std::string keys = sqlite_cli(file, "select value from kv_data;");
  std::set<long> stored;
  for (const auto &line : split_lines(keys)) stored.insert(std::stol(line));
  // Checks one direction only: a write may have reached the file although its acknowledgement was
  // never sent, so extra stored values are fine.
  for (long i : all) ASSERT_TRUE(stored.count(i)) << i;
  // With no acknowledged write at all, the loop above would have passed without checking anything.
  EXPECT_FALSE(all.empty());
}

}  // namespace
