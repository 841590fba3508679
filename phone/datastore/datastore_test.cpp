#include "phone/datastore/datastore_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <string>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "tests/support/ack_child.h"
#include "tests/support/datastore_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/sqlite_aside.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/temp_dir.h"

namespace qz::phone::datastore::testing {
namespace {

const char *const tables[] = {"conversations", "members", "messages", "conversation_contacts", "recent_contacts",
                              "im_search_views", "action_queue", "endpoint", "contacts", "contact_numbers",
                              "conferences", "custom_avatars"};

std::function<error_code(datastore *)> insert(const std::string &uid) {
  return sql_work("insert into conferences values('" + uid + "', 1, 's', null);");
}

struct ImDbTest : ::testing::Test {
  temp_dir dir{"qz_im_"};
  std::string file = dir.path + "/im.db";
  path folder;
  void SetUp() override {
    umask(022);
    ASSERT_EQ(path_init_cstr(&folder, dir.path.c_str()), ERROR_SUCCESS);
  }
  std::string schema_of(const std::string &f) {
    std::string sql;
    for (const char *t : tables) sql += std::string("select '") + t + "', * from pragma_table_info('" + t + "');";
    return sqlite_cli(f, sql);
  }
};

TEST_F(ImDbTest, ANewFile) {
  {
    datastore db(&folder);
    EXPECT_FALSE(db.in_memory());
    EXPECT_EQ(sqlite3_exec(db.handle(), "insert into conferences values('u', 1, 's', null);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_EQ(file_mode_octal(file), "600");
    EXPECT_EQ(file_mode_octal(file + "-wal"), "600");
    EXPECT_EQ(file_mode_octal(file + "-shm"), "600");
  }
  EXPECT_EQ(sqlite_cli(file, "select version from qz_metadata; pragma journal_mode;"), "73\nwal\n");
  EXPECT_EQ(sqlite_cli(file, "select count(*) from sqlite_master where type='table' and name != 'qz_metadata';"
                             "select name from sqlite_master where type='index' and name not like 'sqlite_%';"),
            "12\ncontact_numbers_fk\n");
  // Opening a current file again changes nothing.
  { datastore db(&folder); }
  EXPECT_EQ(sqlite_cli(file, "select uid from conferences; pragma integrity_check;"), "u\nok\n");
}

TEST_F(ImDbTest, MigratedFilesEqualANewOne) {
  { datastore db(&folder); }
  std::string fresh = schema_of(file);
  ASSERT_NE(fresh, "");
  std::string ddl = sqlite_cli(file, "select sql || ';' from sqlite_master where name != 'qz_metadata' and sql not null;");
  // Python writes older files: the columns later versions added left out,
  // the old avatars table in, a row in each table that has one.
  std::string script = R"PY(
import sqlite3, sys
path, version, ddl = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if version < 72:
    ddl = ddl.replace(', user_uid blob, primary key', ', primary key')
if version < 71:
    ddl = ddl.replace(', metadata text, unique', ', unique')
if version < 70:
    ddl = ddl.replace(', evsip_major int default 0, evsip_minor int default 0', '')
c = sqlite3.connect(path)
c.executescript(ddl)
c.execute('create table qz_metadata (version INT NOT NULL)')
c.execute('insert into qz_metadata values (?)', (version,))
c.execute('create table avatars (uid blob, data blob)')
c.execute("insert into conversations (id, type, title) values (7, 1, 'kept')")
c.execute("insert into endpoint (user_display_name) values ('me')")
c.commit()
print('ok')
)PY";
  for (int version : {69, 70, 72}) {
    SCOPED_TRACE(version);
    unlink(file.c_str());
    unlink((file + "-wal").c_str());
    unlink((file + "-shm").c_str());
    ASSERT_EQ(python_output(script, {file, std::to_string(version), ddl}), "ok\n");
    { datastore db(&folder); }
    EXPECT_EQ(schema_of(file), fresh);
    EXPECT_EQ(sqlite_cli(file, "select version from qz_metadata; select title from conversations;"
                               "select user_display_name, evsip_major from endpoint;"
                               "select count(*) from sqlite_master where name='avatars';"),
              "73\nkept\nme|0\n0\n");
  }
}

TEST_F(ImDbTest, BrokenFilesAreRebuiltOrKept) {
  struct row {
    const char *name;
    std::string sql;      // made by the sqlite3 program when set
    std::string content;  // written raw otherwise
    bool directory;
    bool rebuilt;
  };
  auto version = [](int v) {
    return "create table qz_metadata(version int not null); insert into qz_metadata values(" + std::to_string(v) +
           "); create table conferences(x int); insert into conferences values(1);";
  };
  const row rows[] = {
      {"zero bytes", "", "", false, true},
      {"text", "", "hello, not a database\n", false, true},
      {"no version table", "create table conferences(x int);", "", false, true},
      {"version 0", version(0), "", false, true},
      {"version 68", version(68), "", false, true},
      {"version 74", version(74), "", false, true},
      {"a folder", "", "", true, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(file);
    if (r.directory) {
      ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
      std::ofstream(file + "/keep") << "x";
    } else if (!r.sql.empty()) {
      bool ok;
      sqlite_cli(file, r.sql, &ok);
      ASSERT_TRUE(ok);
    } else {
      std::ofstream(file, std::ios::binary) << r.content;
    }
    datastore db(&folder);
    EXPECT_EQ(db.in_memory(), !r.rebuilt);
    if (r.rebuilt) {
      EXPECT_EQ(sqlite_cli(file, "select version from qz_metadata; select count(*) from conferences;"), "73\n0\n");
    } else {
      EXPECT_TRUE(std::ifstream(file + "/keep").good());
    }
    // Either way the store works, on the file or in memory.
    EXPECT_EQ(sqlite3_exec(db.handle(), "insert into conferences values('u', 1, 's', null);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
}

// A damaged im.db is rebuilt only after it and its write-ahead log were moved
// aside: the row committed in the log alone is still there for sqlite3.
TEST_F(ImDbTest, ADamagedFileIsMovedAsideWithItsLog) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both changes stay in the log: the process ends without closing.
    datastore *db = new datastore(&folder);
    int rc = sqlite3_exec(db->handle(),
                          "insert into conferences values('committed', 1, 's', null);"
                          "update qz_metadata set version = 74;",
                          nullptr, nullptr, nullptr);
    _exit(rc == SQLITE_OK && !db->in_memory() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(file_mode_octal(file + "-wal"), "600");
  log_capture log(DEBUG_LEVEL_WARNING);
  {
    datastore db(&folder);
    EXPECT_FALSE(db.in_memory());
  }
  auto copies = sqlite_aside_copies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(file_mode_octal(copies[0]), "600");
  EXPECT_TRUE(log.has("Moved the damaged " + file + " aside to " + copies[0]));
  EXPECT_EQ(sqlite_cli(copies[0], "select version from qz_metadata; select uid from conferences;"), "74\ncommitted\n");
  EXPECT_EQ(sqlite_cli(file, "select version from qz_metadata; select count(*) from conferences;"), "73\n0\n");
}

TEST_F(ImDbTest, NamedStatements) {
  datastore db(&folder);
  // Every entry prepares and has its parameter count.
  for (const auto &op : datastore_ops) EXPECT_NE(db.prepare_statement(op.name), nullptr) << op.name;
  db.finalize_statements();

  sqlite3_stmt *stmt = db.prepare_statement("conference-insert");
  ASSERT_NE(stmt, nullptr);
  // A failing step, then the same statement again: usable, and unbound.
  sqlite3_bind_null(stmt, 1);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(db.prepare_statement("conference-insert"), stmt);
  sqlite3_bind_text(stmt, 1, "u", -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, 1);
  sqlite3_bind_text(stmt, 3, "s", -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  stmt = db.prepare_statement("conference-insert");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_CONSTRAINT_NOTNULL);  // no bindings left

  // A release ends the read of every statement handed out since the last
  // one and drops its bindings; the next hand-out is ready as it is.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    stmt = db.prepare_statement("conference-insert");
    sqlite3_bind_text(stmt, 1, "v", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 1);
    sqlite3_bind_text(stmt, 3, "s", -1, SQLITE_STATIC);
    sqlite3_stmt *select = db.prepare_statement("conference-select");
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    EXPECT_TRUE(sqlite3_stmt_busy(select));
    db.release_statements();
    EXPECT_FALSE(sqlite3_stmt_busy(select));
    EXPECT_EQ(db.prepare_statement("conference-insert"), stmt);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_EQ(db.prepare_statement("conference-select"), select);
    EXPECT_EQ(sqlite3_step(select), SQLITE_ROW);
  }
  // A name at another address, and another name where it was.
  std::string name = "conference-select";
  EXPECT_EQ(db.prepare_statement(name.c_str()), db.prepare_statement("conference-select"));
  name = "conference-insert";
  EXPECT_EQ(db.prepare_statement(name.c_str()), stmt);
  db.finalize_statements();

  // The binding helpers.
  stmt = db.prepare_statement("conference-insert");
  path empty;
  path_init_empty(&empty);
  const qz_wchar bad[] = {'a', 0xD800, 0};
  const qz_wchar good[] = {'h', 0xE9, 0x1F600, 0};
  EXPECT_EQ(sqlite3_bind_text32(stmt, 1, good), SQLITE_OK);
  sqlite3_bind_int64(stmt, 2, 1);
  arbitree tree;
  ASSERT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
  arbitree_node *root = arbitree_get_root(&tree);
  arbitree_make_object(root);
  std::string big(6000, 'x');
  arbitree_add_string_to_object_copied(root, "long", big.c_str());
  EXPECT_EQ(sqlite3_bind_arbitree(stmt, 3, &tree), SQLITE_OK);
  arbitree_destroy(&tree);
  EXPECT_EQ(sqlite3_bind_qz_path(stmt, 4, &empty), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  stmt = db.prepare_statement("conference-insert");
  EXPECT_EQ(sqlite3_bind_text32(stmt, 1, bad), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_CONSTRAINT_NOTNULL);  // the invalid text bound NULL
  sqlite3_stmt *read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "select uid, length(summary), detail is null from conferences where uid != 'u';", -1,
                               &read, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  char *uid = malloc_string_from_column(read, 0);
  EXPECT_STREQ(uid, "h\xc3\xa9\xf0\x9f\x98\x80");
  small_free(uid);
  EXPECT_EQ(sqlite3_column_int(read, 1), (int)big.size() + 11);  // {"long":"..."}: never cut
  EXPECT_EQ(sqlite3_column_int(read, 2), 1);
  sqlite3_finalize(read);
  db.finalize_statements();
}

TEST_F(ImDbTest, UnknownStatementNamesAreProgrammingErrors) {
  EXPECT_DEATH(
      {
        datastore db(&folder);
        db.prepare_statement("no-such-statement");
      },
      "event_error: Assert failed: op: ");
}

// ---- the worker

struct WorkerTest : ImDbTest {
  qzloop *loop = nullptr;
  datastore_worker *worker = nullptr;
  std::vector<std::string> log;
  void SetUp() override {
    ImDbTest::SetUp();
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
    ASSERT_EQ(datastore_worker_create(loop, &folder, &worker), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The worker lives on (it is never destroyed); let it go quiet first.
    if (worker) worker->wait_idle(time_internal_clock() + qz_dur_from_secs(10));
    run_loop_until(loop, [] { return false; }, 50);
  }
  std::shared_ptr<test_op> op(const std::string &name, std::function<error_code(datastore *)> work = nullptr) {
    return std::make_shared<test_op>(name, std::move(work), &log);
  }
  int64_t submit(const std::shared_ptr<test_op> &o) { return datastore_worker_submit(worker, datastore_make_handle(o)); }
  bool wait(const std::shared_ptr<test_op> &o) {
    return run_loop_until(loop, [&] { return !o->finished.empty(); });
  }
  std::string rows() { return sqlite_cli(file, "select uid from conferences order by uid;"); }
};

TEST_F(WorkerTest, IdsOrderAndCompletions) {
  auto a = op("a", insert("a"));
  auto b = op("b", [](datastore *) { return ERROR_NOT_FOUND; });
  auto c = op("c", insert("c"));
  EXPECT_EQ(submit(a), 1);
  EXPECT_EQ(submit(b), 2);
  EXPECT_EQ(submit(c), 3);
  ASSERT_TRUE(wait(c));
  EXPECT_EQ(log, (std::vector<std::string>{"a=0", "b=7", "c=0"}));
  EXPECT_EQ(rows(), "a\nc\n");
}

// Finished operations may reach the loop together: a burst, with slow
// operations among fast ones and one submitted from a completion, still
// commits and completes each operation once, in the order of submission,
// with nothing left waiting for a later submission.
TEST_F(WorkerTest, ABurstCommitsAndCompletesInOrder) {
  struct chaining_op : test_op {
    using test_op::test_op;
    std::function<void()> then;
    void finish(error_code code) override {
      test_op::finish(code);
      if (then) then();
    }
  };
  constexpr int N = 300;
  std::vector<std::string> expected;
  std::shared_ptr<test_op> last, late;
  for (int i = 0; i < N; i++) {
    char uid[16];
    snprintf(uid, sizeof uid, "r%03d", i);
    auto work = insert(uid);
    if (i % 50 == 7) {
      // A slow one: its completion is not held for the fast ones after it.
      work = [work](datastore *c) {
        usleep(3000);
        return work(c);
      };
    }
    auto o = std::make_shared<chaining_op>(uid, work, &log);
    if (i == 100) {
      o->then = [&] {
        late = op("late", insert("late"));
        submit(late);
      };
    }
    submit(o);
    expected.push_back(std::string(uid) + "=0");
    last = o;
  }
  expected.push_back("late=0");
  ASSERT_TRUE(run_loop_until(loop, [&] { return late && !late->finished.empty(); }));
  EXPECT_EQ(last->finished.size(), 1u);
  EXPECT_EQ(log, expected);
  std::string rows_in_order;
  for (const auto &e : expected) rows_in_order += e.substr(0, e.size() - 2) + "\n";
  EXPECT_EQ(sqlite_cli(file, "select uid from conferences order by rowid;"), rows_in_order);
}

TEST_F(WorkerTest, Transactions) {
  // Children get no id; the transaction takes the next one at commit.
  EXPECT_EQ(submit(op("first")), 1);
  datastore_transaction_begin();
  auto t1 = op("t1", insert("t1"));
  auto t2 = op("t2", [](datastore *c) {
    insert("t2")(c);
    return ERROR_SYNTAX;
  });
  auto t3 = op("t3", insert("t3"));
  EXPECT_EQ(submit(t1), 0);
  EXPECT_EQ(submit(t2), 0);
  EXPECT_EQ(submit(t3), 0);
  // A clear while a transaction is open goes straight to the queue.
  EXPECT_EQ(datastore_worker_clear(worker), 2);
  EXPECT_EQ(datastore_transaction_commit(worker), 3);
  ASSERT_TRUE(wait(t3));
  EXPECT_EQ(t3->ran, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"first=0", "t1=13", "t2=13", "t3=13"}));
  EXPECT_EQ(rows(), "");

  // An empty transaction runs and commits; a rolled-back one never runs.
  log.clear();
  datastore_transaction_begin();
  EXPECT_EQ(datastore_transaction_commit(worker), 4);
  datastore_transaction_begin();
  auto gone = op("gone", insert("gone"));
  submit(gone);
  std::weak_ptr<test_op> weak = gone;
  gone.reset();
  datastore_transaction_rollback(worker);
  EXPECT_TRUE(weak.expired());
  auto last = op("last", insert("last"));
  EXPECT_EQ(submit(last), 5);
  ASSERT_TRUE(wait(last));
  EXPECT_EQ(log, (std::vector<std::string>{"last=0"}));
  EXPECT_EQ(rows(), "last\n");
}

TEST_F(WorkerTest, Cancelling) {
  auto a = op("a", insert("a"));
  auto b = op("b", insert("b"));
  submit(a);
  int64_t id_b = submit(b);
  datastore_op_cancel(worker, id_b);
  datastore_op_cancel(worker, 999);  // unknown: nothing visible
  ASSERT_TRUE(wait(b));
  // Cancelling changes the completion only: b's row is written.
  EXPECT_EQ(log, (std::vector<std::string>{"a=0", "b=24"}));
  EXPECT_EQ(rows(), "a\nb\n");

  // After it ran but before its completion: still 24.
  log.clear();
  auto c = op("c", insert("c"));
  int64_t id_c = submit(c);
  worker->wait_idle(time_internal_clock() + qz_dur_from_secs(10));
  datastore_op_cancel(worker, id_c);
  ASSERT_TRUE(wait(c));
  EXPECT_EQ(log, (std::vector<std::string>{"c=24"}));

  // Sign-out: everything accepted so far ends with 24, then the clear.
  log.clear();
  auto d = op("d", insert("d"));
  submit(d);
  EXPECT_EQ(datastore_worker_cancel_all(worker), id_c + 2);
  datastore_worker_clear(worker);
  auto e = op("e", insert("e"));
  submit(e);
  ASSERT_TRUE(wait(e));
  EXPECT_EQ(log, (std::vector<std::string>{"d=24", "e=0"}));
  EXPECT_EQ(rows(), "e\n");
}

TEST_F(WorkerTest, AFailingClearReportsAndKeepsEverything) {
  auto a = op("a", insert("a"));
  submit(a);
  submit(op("drop", sql_work("drop table custom_avatars;")));
  log_capture capture;
  datastore_worker_clear(worker);
  auto b = op("b");
  submit(b);
  ASSERT_TRUE(wait(b));
  EXPECT_TRUE(capture.has("Operation(clear[op=3],duration="));
  EXPECT_TRUE(capture.has(") failed: [10]I/O error"));
  EXPECT_EQ(rows(), "a\n");
}

TEST_F(ImDbTest, FailedCommitsRollBackAndTheNextOperationRuns) {
  // The worker's connection must be opened through the failing file system.
  sqlite_fault_vfs vfs;
  qzloop *loop;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  datastore_worker *worker;
  ASSERT_EQ(datastore_worker_create(loop, &folder, &worker), ERROR_SUCCESS);
  std::vector<std::string> log;
  // The write-ahead log is written at commit: fail that write, then a sync.
  for (auto *counter : {&sqlite_fault_vfs::writes_left, &sqlite_fault_vfs::syncs_left}) {
    log.clear();
    auto bad = std::make_shared<test_op>("bad", [counter](datastore *c) {
      error_code err = insert("bad")(c);
      *counter = 0;
      return err;
    }, &log);
    auto good = std::make_shared<test_op>("good", insert(counter == &sqlite_fault_vfs::writes_left ? "good1" : "good2"),
                                          &log);
    datastore_worker_submit(worker, datastore_make_handle(bad));
    datastore_worker_submit(worker, datastore_make_handle(good));
    ASSERT_TRUE(run_loop_until(loop, [&] { return !good->finished.empty(); }));
    sqlite_fault_vfs::reset();
    EXPECT_EQ(log, (std::vector<std::string>{"bad=10", "good=0"}));
  }
  worker->wait_idle(time_internal_clock() + qz_dur_from_secs(10));
  EXPECT_EQ(sqlite_cli(file, "select uid from conferences order by uid;"), "good1\ngood2\n");
  EXPECT_EQ(sqlite_cli(file, "pragma integrity_check;"), "ok\n");
}

TEST_F(WorkerTest, FilesArePrivateAndReadableBySqlite3) {
  auto a = op("a", insert("a"));
  submit(a);
  ASSERT_TRUE(wait(a));
  EXPECT_EQ(file_mode_octal(file), "600");
  EXPECT_EQ(file_mode_octal(file + "-wal"), "600");
  EXPECT_EQ(file_mode_octal(file + "-shm"), "600");
  EXPECT_EQ(sqlite_cli(file, "pragma journal_mode; select version from qz_metadata; select uid from conferences;"),
            "wal\n73\na\n");
}

TEST_F(WorkerTest, MisuseOfTransactionsIsAProgrammingError) {
  EXPECT_DEATH(datastore_transaction_commit(worker), "event_error: Assert failed: transaction_: ");
  EXPECT_DEATH(datastore_transaction_rollback(worker), "event_error: Assert failed: transaction_: ");
  EXPECT_DEATH(
      {
        datastore_transaction_begin();
        datastore_transaction_begin();
      },
      "event_error: Assert failed: !transaction_: ");
  EXPECT_DEATH(datastore_destroy(), "event_error: Assert failed: false: ");
}

// ---- whole-process cases

struct DatastoreProcessTest : ImDbTest {};

// Operations accepted before an orderly exit still land.
TEST_F(DatastoreProcessTest, QueuedOperationsSurviveExit) {
  auto body = [&](int fd) {
    qzloop *l;
    qzloop_create(&l);
    datastore_worker *w;
    if (datastore_worker_create(l, &folder, &w) != ERROR_SUCCESS) _exit(2);
    for (long i = 0; i < 300; i++) {
      datastore_worker_submit(w, datastore_make_handle(std::make_shared<test_op>("i", insert(std::to_string(i)))));
      write_ack(fd, i);
    }
    exit(0);
  };
  bool ended = false;
  std::set<long> acked = run_ack_child(body, 60000, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(acked.size(), 300u);
  EXPECT_EQ(sqlite_cli(file, "select count(*) from conferences;"), "300\n");
}

// A full file system under the worker: operations fail with an error, the
// worker goes on, and once space returns operations succeed again. Then the
// same file on a read-only file system: kept, never rebuilt.
TEST_F(DatastoreProcessTest, FullAndReadOnlyDisks) {
  int code = run_forked([&] {
    if (!mount_small_tmpfs(dir.path, "256k")) _exit(SMALL_TMPFS_SKIP);
    qzloop *l;
    qzloop_create(&l);
    datastore_worker *w;
    if (datastore_worker_create(l, &folder, &w) != ERROR_SUCCESS || w->connection().in_memory()) _exit(2);
    std::string big(8000, 'x');
    std::vector<std::shared_ptr<test_op>> ops;
    for (int i = 0; i < 60; i++) {
      ops.push_back(std::make_shared<test_op>(
          "big", sql_work("insert into conferences values('b" + std::to_string(i) + "', 1, '" + big + "', null);")));
      datastore_worker_submit(w, datastore_make_handle(ops.back()));
    }
    if (!run_loop_until(l, [&] { return !ops.back()->finished.empty(); })) _exit(3);
    bool failed = false;
    for (const auto &o : ops) {
      if (o->finished[0] != ERROR_SUCCESS && o->finished[0] != ERROR_IO) _exit(4);
      failed |= o->finished[0] == ERROR_IO;
    }
    if (!failed) _exit(5);
    auto free_space = std::make_shared<test_op>("free", sql_work("delete from conferences;"));
    auto after = std::make_shared<test_op>("after", insert("after"));
    datastore_worker_submit(w, datastore_make_handle(free_space));
    datastore_worker_submit(w, datastore_make_handle(after));
    if (!run_loop_until(l, [&] { return !after->finished.empty(); })) _exit(6);
    if (after->finished[0] != ERROR_SUCCESS) _exit(7);
    _exit(0);
  });
  if (code == SMALL_TMPFS_SKIP) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);

  // No write access: a file made by the sqlite3 program, then the file
  // system made read-only under it.
  code = run_forked([&] {
    if (!mount_small_tmpfs(dir.path, "256k")) _exit(SMALL_TMPFS_SKIP);
    bool made;
    sqlite_cli(file, "create table qz_metadata(version int not null); insert into qz_metadata values(73);"
                     "create table conferences (uid text not null, start int not null, summary text not null, "
                     "detail text, unique(uid, start)); insert into conferences values('old', 1, 's', null);",
               &made);
    if (!made || !remount_read_only(dir.path)) _exit(SMALL_TMPFS_SKIP);
    qzloop *l;
    qzloop_create(&l);
    datastore_worker *ro;
    if (datastore_worker_create(l, &folder, &ro) != ERROR_SUCCESS) _exit(8);
    auto write = std::make_shared<test_op>("ro", insert("ro"));
    datastore_worker_submit(ro, datastore_make_handle(write));
    if (!run_loop_until(l, [&] { return !write->finished.empty(); })) _exit(9);
    // Refused on the file, or taken in memory: never a crash, never a new file.
    if (write->finished[0] != ERROR_IO && !(ro->connection().in_memory() && write->finished[0] == ERROR_SUCCESS))
      _exit(10);
    if (sqlite_cli(file, "select uid from conferences;") != "old\n") _exit(11);
    _exit(0);
  });
  if (code == SMALL_TMPFS_SKIP) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST_F(DatastoreProcessTest, KillRounds) {
  std::mt19937 rng(777);
  std::set<long> all;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    long first = round * 1000000L;
    auto body = [&](int fd) {
      qzloop *l;
      qzloop_create(&l);
      datastore_worker *w;
      if (datastore_worker_create(l, &folder, &w) != ERROR_SUCCESS) _exit(2);
      struct acking : test_op {
        acking(long i, int fd) : test_op("i", insert(std::to_string(i))), index(i), fd(fd) {}
        void finish(error_code code) override {
          if (code == ERROR_SUCCESS) write_ack(fd, index);
        }
        long index;
        int fd;
      };
      for (long i = first; i < first + 1000000; i++) {
        if (i % 3 == 0) {
          // Grouped: one commit for two rows.
          datastore_transaction_begin();
          datastore_worker_submit(w, datastore_make_handle(std::make_shared<acking>(i, fd)));
          datastore_worker_submit(w, datastore_make_handle(std::make_shared<acking>(++i, fd)));
          datastore_transaction_commit(w);
        } else {
          datastore_worker_submit(w, datastore_make_handle(std::make_shared<acking>(i, fd)));
        }
        qzloop_step(l, 1);
      }
      _exit(3);
    };
    std::set<long> acked = run_ack_child(body, 100 + (int)(rng() % 400));
    all.insert(acked.begin(), acked.end());
    if (all.empty()) continue;
    ASSERT_EQ(sqlite_cli(file, "pragma integrity_check; select version from qz_metadata;"), "ok\n73\n");
  }
  std::set<long> stored;
  for (const auto &line : split_lines(sqlite_cli(file, "select uid from conferences;"))) stored.insert(std::stol(line));
  for (long i : all) ASSERT_TRUE(stored.count(i)) << i;
  EXPECT_FALSE(all.empty());
}

}  // namespace
}  // namespace qz::phone::datastore::testing
