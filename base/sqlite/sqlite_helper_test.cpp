/*
 * Exercises the versioned opens, creation, migration and transactions on real files in a temporary
 * folder. Test files are mostly made and inspected through sqlite_cli, so what the helper wrote is
 * checked by something other than the helper. The fixture supplies the path in two forms, a string
 * for the tool and a path for the helper, and a base file with known tables. Tests that loop over
 * cases remove the file before each one, because the fixture is set up once per test.
 */
#include "base/sqlite/sqlite_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace {

// Tables made by make_file are the baseline for later checks: t has the single column x, and old
// exists to be dropped.
struct SqliteHelperTest : ::testing::Test {
  temp_dir dir{"qz_sqlite_"};
  std::string file = dir.path + "/store.db";
  path p;
  void SetUp() override {
    // Under 022 a new file would normally get 0644, so a mode of 600 seen later must come from the
    // helper.
    umask(022);
    ASSERT_EQ(path_init_cstr(&p, file.c_str()), ERROR_SUCCESS);
  }
  // A file at the version, with one table t(x) holding a row, made by the
  // sqlite3 program rather than by the helper.
  void make_file(int64_t version) {
    std::string sql = "create table qz_metadata(version int not null); insert into qz_metadata values(" +
                      std::to_string(version) + "); create table t(x int); insert into t values(1);" +
                      "create table old(y int);";
    bool ok;
    sqlite_cli(file, sql, &ok);
    ASSERT_TRUE(ok);
  }
  // The tool ends its output with a newline, which is why expected values look like "5\n".
  std::string version_of() { return sqlite_cli(file, "select version from qz_metadata;"); }
  std::string columns_of(const std::string &table) {
    return sqlite_cli(file, "select group_concat(name) from pragma_table_info('" + table + "');");
  }
};

// The remaining action slots are zeroed, and a zero kind is SQLITE_MIGRATION_NONE, which
// run_action passes over with success.
sqlite_migration_step step(int64_t from, int64_t to, sqlite_migration_action a0 = {},
                           sqlite_migration_action a1 = {}) {
  sqlite_migration_step s{};
  s.from = from;
  s.to = to;
  s.actions[0] = a0;
  s.actions[1] = a1;
  return s;
}

const sqlite_migration_action add_c = {SQLITE_MIGRATION_ADD_COLUMN, "t", "c text"};
// The default matters: it shows in the row that existed before the column was added.
const sqlite_migration_action add_d = {SQLITE_MIGRATION_ADD_COLUMN, "t", "d int default 7"};
const sqlite_migration_action drop_old = {SQLITE_MIGRATION_DROP_TABLE, "old", nullptr};
// ALTER TABLE fails on a table that does not exist, which makes a step break off after its earlier
// actions have run.
const sqlite_migration_action bad = {SQLITE_MIGRATION_ADD_COLUMN, "missing_table", "z int"};

TEST_F(SqliteHelperTest, OpenMissingFileCreatesNothing) {
  // Starts as a non-null value that is never dereferenced, so the null check below proves that the
  // open itself cleared it.
  sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
  sqlite_open_verdict verdict;
  EXPECT_EQ(sqlite_open_checked(&p, 1, &db, &verdict), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(verdict, SQLITE_OPEN_MISSING);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(file_mode_octal(file), "absent");
  // The null chain is not consulted, since the open stops at the missing file.
  EXPECT_EQ(sqlite_open_with_migrations(&p, 1, nullptr, &db), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(file_mode_octal(file), "absent");
}

TEST_F(SqliteHelperTest, OpenChecksVersion) {
  make_file(3);
  sqlite3 *db;
  sqlite_open_verdict verdict;
  // The file says 3 and 4 is asked for. The mismatch closes the connection, and the file itself
  // survives for the matching open below.
  EXPECT_EQ(sqlite_open_checked(&p, 4, &db, &verdict), ERROR_VERSION_MISMATCH);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(verdict, SQLITE_OPEN_DAMAGED);
  ASSERT_EQ(sqlite_open(&p, 3, &db), ERROR_SUCCESS);
  int64_t v = 0;
  EXPECT_EQ(sqlite_get_version(db, &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3);
  sqlite_close(db);
  EXPECT_EQ(file_mode_octal(file), "600");  // tightened from the program's 0644
}

TEST_F(SqliteHelperTest, CreateReplacesFileAndLeavesTransactionOpen) {
  make_file(9);
  sqlite3 *db;
  sqlite_transaction *tx;
  log_capture log;
  ASSERT_EQ(sqlite_create(&p, 5, &db, &tx), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Created " + file));
  // Autocommit is 0 while a transaction is open, so this shows that creation hands its transaction
  // over unfinished.
  EXPECT_EQ(sqlite3_get_autocommit(db), 0);
  ASSERT_EQ(sqlite3_exec(db, "create table mine(a int);", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite_commit_transaction(tx), ERROR_SUCCESS);
  // Has to follow the commit, because SQLite cannot switch to write-ahead logging inside a
  // transaction. The insert after it makes sure the companion files are in use.
  EXPECT_EQ(sqlite3_exec(db, "pragma journal_mode=wal;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "insert into mine values(1);", nullptr, nullptr, nullptr), SQLITE_OK);
  // The file, its write-ahead log and shared memory: private under umask 022.
  EXPECT_EQ(file_mode_octal(file), "600");
  EXPECT_EQ(file_mode_octal(file + "-wal"), "600");
  EXPECT_EQ(file_mode_octal(file + "-shm"), "600");
  EXPECT_EQ(version_of(), "5\n");
  // Neither t nor old from make_file is listed, so the earlier file was replaced and not reused.
  EXPECT_EQ(sqlite_cli(file, "select name from sqlite_master order by name;"), "mine\nqz_metadata\n");
  // Comes after the mode checks, since closing the last connection normally removes the -wal and
  // -shm files.
  sqlite_close(db);
}

TEST_F(SqliteHelperTest, CreateFailsWhenTheOldFileCannotGo) {
  // A folder in the file's place cannot be unlinked: creation must fail
  // instead of handing back whatever is there.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  // With something inside, the folder could not be removed as an empty directory either.
  std::ofstream(file + "/inside") << "x";
  sqlite3 *db;
  sqlite_transaction *tx;
  log_capture log;
  EXPECT_NE(sqlite_create(&p, 1, &db, &tx), ERROR_SUCCESS);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(tx, nullptr);
  EXPECT_TRUE(log.has("Failed to unlink " + file));
  sqlite_open_verdict verdict;
  // The folder passes the existence check, but no connection can be opened on it. That is judged
  // transient, so a store would keep what is there.
  EXPECT_NE(sqlite_open_checked(&p, 1, &db, &verdict), ERROR_SUCCESS);
  EXPECT_EQ(verdict, SQLITE_OPEN_TRANSIENT);
}

// The cases fail at different points. SQLite takes a zero-byte file for an empty database, so only
// the missing version table gives it away; an empty version table gets as far as the step, and
// read_version turns its SQLITE_DONE into SQLITE_NOTADB.
TEST_F(SqliteHelperTest, BrokenFilesAreJudgedDamaged) {
  struct broken {
    const char *name;
    std::string content;
    const char *sql;  // run by the sqlite3 program instead when set
  };
  const broken cases[] = {
      {"zero bytes", "", nullptr},
      {"text", "this is not a database at all, just words\n", nullptr},
      {"no version table", "", "create table t(x int);"},
      {"empty version table", "", "create table qz_metadata(version int not null);"},
      {"garbage header", std::string(4096, '\x5a'), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file.c_str());
    if (c.sql) {
      bool ok;
      sqlite_cli(file, c.sql, &ok);
      ASSERT_TRUE(ok);
    } else {
      std::ofstream(file, std::ios::binary) << c.content;
    }
    sqlite3 *db;
    // Preset to OK, so a verdict that was never written would fail the check.
    sqlite_open_verdict verdict = SQLITE_OPEN_OK;
    // Asks for version 0, the value open_versioned starts from, so a version that could not be
    // read must not pass as a matching 0.
    EXPECT_NE(sqlite_open_checked(&p, 0, &db, &verdict), ERROR_SUCCESS);
    EXPECT_EQ(verdict, SQLITE_OPEN_DAMAGED);
    EXPECT_EQ(db, nullptr);
  }
}

TEST_F(SqliteHelperTest, NextStepAndCanMigrate) {
  // Sorted by `from`, as the search requires, with two steps leaving 1 and nothing leaving 4 or 5.
  const sqlite_migration_step steps[] = {step(1, 2), step(1, 3), step(2, 3), step(3, 5), step(6, 7)};
  const sqlite_migration_chain chain = {steps, 5};
  struct row {
    int64_t current, target;
    int64_t next_to;  // -1: none
    bool can;
  } rows[] = {
      {1, 3, 3, true}, {1, 2, 2, true}, {2, 3, 3, true}, {1, 5, 3, true}, {1, 4, 3, false},
      {3, 4, -1, false}, {5, 5, -1, true}, {4, 5, -1, false}, {6, 7, 7, true}, {8, 7, -1, false},
      {0, 3, -1, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.current) + "->" + std::to_string(r.target));
    // From 1 to 5 the walk is 1 -> 3 -> 5. From 1 to 4 the first step is still 1 -> 3, but 3 -> 5
    // overshoots, so the target cannot be reached. From 5 to 5 there is no step and none is
    // needed, and from 8 to 7 nothing leads downwards.
    const sqlite_migration_step *s = sqlite_next_migration_step(r.current, r.target, &chain);
    EXPECT_EQ(s ? s->to : -1, r.next_to);
    EXPECT_EQ(sqlite_can_migrate(r.current, r.target, &chain), r.can);
  }
  const sqlite_migration_chain empty = {nullptr, 0};
  EXPECT_TRUE(sqlite_can_migrate(4, 4, &empty));
  EXPECT_FALSE(sqlite_can_migrate(3, 4, &empty));
}

TEST_F(SqliteHelperTest, MigrationTakesTheLongestStep) {
  // The two steps leave different traces: c appears only by way of 1 -> 2, while d and the loss of
  // old come only from 1 -> 3.
  const sqlite_migration_step steps[] = {step(1, 2, add_c), step(1, 3, add_d, drop_old)};
  const sqlite_migration_chain chain = {steps, 2};
  make_file(1);
  sqlite3 *db;
  ASSERT_EQ(sqlite_open_with_migrations(&p, 3, &chain, &db), ERROR_SUCCESS);
  sqlite_close(db);
  EXPECT_EQ(version_of(), "3\n");
  EXPECT_EQ(columns_of("t"), "x,d\n");
  EXPECT_EQ(sqlite_cli(file, "select x, d from t; select count(*) from sqlite_master where name='old';"),
            "1|7\n0\n");

  unlink(file.c_str());
  make_file(1);
  // With target 2 the step 1 -> 3 would overshoot, so the shorter one is taken and column c
  // appears instead of d.
  ASSERT_EQ(sqlite_open_with_migrations(&p, 2, &chain, &db), ERROR_SUCCESS);
  sqlite_close(db);
  EXPECT_EQ(version_of(), "2\n");
  EXPECT_EQ(columns_of("t"), "x,c\n");
}

// The first chain ends at 3 and is refused for target 4 before any transaction begins. The second
// completes 1 -> 2 and adds d before its bad action fails, so the unchanged columns show that the
// rollback undid a finished step too.
TEST_F(SqliteHelperTest, MigrationFailuresLeaveTheFileUntouched) {
  const sqlite_migration_step gap[] = {step(1, 2, add_c), step(2, 3, add_d)};
  const sqlite_migration_step failing[] = {step(1, 2, add_c), step(2, 3, add_d, bad)};
  struct row {
    const char *name;
    sqlite_migration_chain chain;
    int64_t target;
    sqlite_open_verdict verdict;
  } rows[] = {
      {"no path", {gap, 2}, 4, SQLITE_OPEN_DAMAGED},
      {"second step fails", {failing, 2}, 3, SQLITE_OPEN_DAMAGED},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    unlink(file.c_str());
    make_file(1);
    sqlite3 *db;
    sqlite_open_verdict verdict;
    EXPECT_EQ(sqlite_open_with_migrations_checked(&p, r.target, &r.chain, &db, &verdict), ERROR_NOT_FOUND);
    EXPECT_EQ(verdict, r.verdict);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(version_of(), "1\n");
    EXPECT_EQ(columns_of("t"), "x\n");
    EXPECT_EQ(sqlite_cli(file, "pragma integrity_check;"), "ok\n");
  }
}

TEST_F(SqliteHelperTest, MigrateAtTargetDoesNothing) {
  make_file(4);
  sqlite3 *db;
  ASSERT_EQ(sqlite_open(&p, 4, &db), ERROR_SUCCESS);
  log_capture log;
  // A null chain is fine here, because equal versions return before the chain is looked at.
  EXPECT_EQ(sqlite_migrate(db, 4, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(log.count("Migration"), 0);
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);
  sqlite_close(db);
}

TEST_F(SqliteHelperTest, TransactionsAndSchemaChanges) {
  make_file(1);
  sqlite3 *db;
  ASSERT_EQ(sqlite_open(&p, 1, &db), ERROR_SUCCESS);
  sqlite_transaction *tx;
  ASSERT_EQ(sqlite_begin_transaction(db, &tx), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_add_column(db, "t", "c text"), ERROR_SUCCESS);
  // ALTER TABLE takes part in the transaction, so the new column disappears with the rollback.
  EXPECT_EQ(sqlite_rollback_transaction(tx), ERROR_SUCCESS);
  EXPECT_EQ(columns_of("t"), "x\n");

  log_capture log;
  sqlite_transaction *second;
  ASSERT_EQ(sqlite_begin_transaction(db, &tx), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_begin_transaction(db, &second), ERROR_IO);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(log.has("BEGIN TRANSACTION failed: 1 ("));
  // A failed statement does not end the surrounding transaction: the drops and the commit that
  // follow still succeed.
  EXPECT_EQ(sqlite_add_column(db, "nowhere", "c text"), ERROR_IO);
  EXPECT_TRUE(log.has("ALTER TABLE failed: 1 ("));
  EXPECT_EQ(sqlite_drop_table(db, "old"), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_drop_table(db, "never_there"), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_commit_transaction(tx), ERROR_SUCCESS);
  // A commit that fails keeps its handle; releasing it afterwards treats "no
  // transaction is active" as done.
  ASSERT_EQ(sqlite_begin_transaction(db, &tx), ERROR_SUCCESS);
  // Ends the transaction behind the handle's back, which leaves the next commit with nothing to
  // commit.
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite_commit_transaction(tx), ERROR_IO);
  EXPECT_TRUE(log.has("COMMIT TRANSACTION failed: 1 ("));
  EXPECT_EQ(sqlite_rollback_or_release(tx), ERROR_SUCCESS);
  sqlite_close(db);
}

TEST_F(SqliteHelperTest, StatementsThatDoNotFitAreRefused) {
  make_file(1);
  sqlite3 *db;
  ASSERT_EQ(sqlite_open(&p, 1, &db), ERROR_SUCCESS);
  // The name alone fills the whole buffer size, so no statement built around it can fit.
  std::string long_name(SQLITE_STATEMENT_SIZE, 'a');
  EXPECT_EQ(sqlite_add_column(db, long_name.c_str(), "c text"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(sqlite_drop_table(db, long_name.c_str()), ERROR_INVALID_ARGUMENT);
  sqlite_close(db);
}

}  // namespace
