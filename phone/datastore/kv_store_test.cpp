/*
 * Runs the key-value store against real SQLite files in a temporary directory and checks the
 * results both through its own calls and from outside, with the sqlite3 program and Python. The
 * fixture only prepares the path; each test opens the store itself, so it can first create or
 * damage the file. Setting the pointer to null after a close keeps the teardown from closing the
 * same store twice. Later tests damage pages or make writes, syncs, disk space and allocations
 * fail. Tests that change process limits, mounts or SQLite's allocator do so in a forked child,
 * which reports through its exit code.
 */
#include "phone/datastore/kv_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "base/sqlite/sqlite_helper.h"
#include "tests/support/ack_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/sqlite_aside.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/temp_dir.h"

namespace {

// Member order matters: the file name is built from the directory's path, so the directory must be
// declared first. The teardown closes the store before the members are destroyed, while the
// directory still exists.
struct KvStoreTest : ::testing::Test {
  temp_dir dir{"qz_kv_"};
  std::string file = dir.path + "/settings.db";
  path p;
  kv_store *store = nullptr;
  void SetUp() override {
    // With this mask a plain create would leave the file readable by group and others, so the
    // later checks for mode 600 hold only if the store narrows the mode itself.
    umask(022);
    ASSERT_EQ(path_init_cstr(&p, file.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override {
    if (store) kv_store_close(store);
  }
  void open() { ASSERT_EQ(kv_store_open(&p, 0, &store), ERROR_SUCCESS); }
  void reopen() {
    // The pointer is cleared before the new open, so that a failed open does not leave the
    // teardown holding a closed store.
    kv_store_close(store);
    store = nullptr;
    open();
  }
  std::string text(const char *key, error_code *err = nullptr, const char *table = "kv_data") {
    char *t = nullptr;
    error_code e = kv_store_tbl_get_text(store, table, key, &t);
    if (err) *err = e;
    std::string out = t ? t : "<none>";
    small_free(t);
    return out;
  }
};

// What one enumeration callback received, copied so that the test can compare it after the
// enumeration has ended.
struct entry {
  int32_t count;
  std::string key;  // "<end>" for the closing call
  int32_t type;
  std::string value;
};

// The enumeration callback, with the test's vector passed as the argument. A null key marks the
// closing call, so that case returns before the value is touched. Text is read up to its
// terminating zero but a blob by its length, so the bytes 00 07 arrive as a two-character string
// instead of an empty one.
void collect(kv_store *, int32_t count, const char *key, const kv_store_value *value, void *argument) {
  auto *out = static_cast<std::vector<entry> *>(argument);
  if (!key) {
    out->push_back({count, "<end>", 0, ""});
    return;
  }
  std::string v = value->type == KV_TYPE_INT ? std::to_string(value->integer)
                  : value->type == KV_TYPE_TEXT
                      ? std::string((const char *)value->data)
                      : std::string((const char *)value->data, value->length);
  out->push_back({count, key, value->type, v});
}

TEST_F(KvStoreTest, TableNames) {
  open();
  // Each character here is allowed in a table name, so the refusal comes from the length alone.
  std::string long_valid(SQLITE_STATEMENT_SIZE, 'a');
  const std::pair<std::string, error_code> rows[] = {
      {"", ERROR_INVALID_ARGUMENT},       {"1abc", ERROR_INVALID_ARGUMENT}, {"a-b", ERROR_INVALID_ARGUMENT},
      {"a b", ERROR_INVALID_ARGUMENT},    {"t;drop", ERROR_INVALID_ARGUMENT}, {"ab_1", ERROR_SUCCESS},
      {"_x", ERROR_SUCCESS},              {long_valid, ERROR_INVALID_ARGUMENT},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.first.substr(0, 20));
    EXPECT_EQ(kv_store_create_table(store, r.first.c_str()), r.second);
    // SQLite cannot bind a table name as a parameter, so each call that takes one has to check it.
    // A name refused at creation must therefore be refused by insert, get, remove and delete too,
    // with the same error.
    if (r.second != ERROR_SUCCESS) {
      int64_t v;
      EXPECT_EQ(kv_store_tbl_insert_int64(store, r.first.c_str(), "k", 1), ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(kv_store_tbl_get_int64(store, r.first.c_str(), "k", &v), ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(kv_store_tbl_remove(store, r.first.c_str(), "k"), ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(kv_store_delete_table(store, r.first.c_str()), ERROR_INVALID_ARGUMENT);
    }
  }
  EXPECT_EQ(kv_store_tbl_insert_int64(store, "ab_1", "k", 3), ERROR_SUCCESS);
  // The default table can be written to but not dropped, unlike one made by the caller.
  EXPECT_EQ(kv_store_delete_table(store, "kv_data"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kv_store_delete_table(store, "ab_1"), ERROR_SUCCESS);
  // A table that does not exist cannot take an insert, nor be read.
  int64_t v;
  EXPECT_EQ(kv_store_tbl_insert_int64(store, "ab_1", "k", 3), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kv_store_tbl_get_int64(store, "ab_1", "k", &v), ERROR_IO);
  // Only the accepted table that was never dropped remains beside the store's own two; none of the
  // refused names left a table behind.
  EXPECT_EQ(sqlite_cli(file, "select name from sqlite_master where type='table' order by name;"), "_x\nkv_data\nqz_metadata\n");
}

TEST_F(KvStoreTest, ValuesKeepTheirType) {
  open();
  int64_t v = 0;
  EXPECT_EQ(kv_store_insert_int64(store, "n", 5), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_insert_int64(store, "n", 7), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_get_int64(store, "n", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7);
  // A key keeps the type it was first stored with: 7 may replace 5, but text is refused until the
  // key is removed. A read as the wrong type is likewise an error of its own, distinct from an
  // absent key.
  EXPECT_EQ(kv_store_insert_text(store, "n", "seven"), ERROR_WRONG_TYPE);
  error_code err;
  EXPECT_EQ(text("n", &err), "<none>");
  EXPECT_EQ(err, ERROR_WRONG_TYPE);
  EXPECT_EQ(text("absent", &err), "<none>");
  EXPECT_EQ(err, ERROR_NOT_FOUND);
  EXPECT_EQ(kv_store_remove(store, "absent"), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_remove(store, "n"), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_insert_text(store, "n", "seven"), ERROR_SUCCESS);
  EXPECT_EQ(text("n"), "seven");

  const uint8_t bytes[] = {0, 1, 2, 0xff};
  EXPECT_EQ(kv_store_insert_blob(store, "b", bytes, sizeof bytes), ERROR_SUCCESS);
  // An empty blob may be given as a null pointer with length zero. It counts as a stored value, so
  // the read below must succeed and return a buffer that is not null.
  EXPECT_EQ(kv_store_insert_blob(store, "empty", nullptr, 0), ERROR_SUCCESS);
  void *out = nullptr;
  uint32_t length = 99;
  EXPECT_EQ(kv_store_get_blob(store, "b", &out, &length), ERROR_SUCCESS);
  ASSERT_EQ(length, sizeof bytes);
  EXPECT_EQ(memcmp(out, bytes, length), 0);
  small_free(out);
  // Cleared so that the pointer checked below can only come from the next read. The length still
  // holds 4 from the previous blob, so a zero afterwards shows that the call wrote it.
  out = nullptr;
  EXPECT_EQ(kv_store_get_blob(store, "empty", &out, &length), ERROR_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_NE(out, nullptr);
  small_free(out);
  EXPECT_EQ(kv_store_insert_text(store, "utf", "gr\xc3\xbc\xc3\x9f dich"), ERROR_SUCCESS);
  // The most negative value needs all 64 bits, so any narrowing on the way to the file or back
  // would show in the sqlite3 output.
  EXPECT_EQ(kv_store_insert_int64(store, "big", INT64_MIN), ERROR_SUCCESS);

  // The sqlite3 program reads what we wrote, with SQLite's own types.
  EXPECT_EQ(sqlite_cli(file, "select key, type, typeof(value), quote(value) from kv_data order by key;"),
            "b|3|blob|X'000102FF'\nbig|1|integer|-9223372036854775808\nempty|3|blob|X''\n"
            "n|2|text|'seven'\nutf|2|text|'gr\xc3\xbc\xc3\x9f dich'\n");
  EXPECT_EQ(file_mode_octal(file), "600");

  std::vector<entry> seen;
  EXPECT_EQ(kv_store_remove_all_from_table(store), ERROR_SUCCESS);
  // An empty table still produces one callback, the closing one, with a count of zero.
  EXPECT_EQ(kv_store_enumerate(store, collect, &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].count, 0);
  EXPECT_EQ(seen[0].key, "<end>");
}

// Statements stay prepared between calls: they must follow more tables
// than are kept, a table dropped and made again, and hold no lock that
// would keep another writer out.
TEST_F(KvStoreTest, KeptStatementsFollowTablesAndHoldNoLock) {
  open();
  // More tables than the store keeps statements for, so that going through them all must push some
  // statements out and prepare them again.
  const int tables = (int)KV_CACHED_TABLES + 3;
  for (int round = 0; round < 2; round++) {
    for (int t = 0; t < tables; t++) {
      std::string table = "t" + std::to_string(t);
      if (round == 0) {
        ASSERT_EQ(kv_store_create_table(store, table.c_str()), ERROR_SUCCESS);
      }
      // The value names both round and table: table 2 holds 2 in the first round and 102 in the
      // second. A statement aimed at the wrong table, or a row left from the first round, would
      // give a different number.
      ASSERT_EQ(kv_store_tbl_insert_int64(store, table.c_str(), "k", round * 100 + t), ERROR_SUCCESS);
    }
    // Reading backwards starts with the tables used last and ends with those used longest ago, so
    // kept and displaced statements are both exercised.
    for (int t = tables - 1; t >= 0; t--) {
      int64_t v = -1;
      EXPECT_EQ(kv_store_tbl_get_int64(store, ("t" + std::to_string(t)).c_str(), "k", &v), ERROR_SUCCESS);
      EXPECT_EQ(v, round * 100 + t);
    }
  }
  ASSERT_EQ(kv_store_delete_table(store, "t1"), ERROR_SUCCESS);
  int64_t v = -1;
  // The statements for this table were used just before the drop. The read must now fail, not
  // return the old 101, and once the table is made again it must find it empty.
  EXPECT_EQ(kv_store_tbl_get_int64(store, "t1", "k", &v), ERROR_IO);
  ASSERT_EQ(kv_store_create_table(store, "t1"), ERROR_SUCCESS);
  EXPECT_EQ(kv_store_tbl_get_int64(store, "t1", "k", &v), ERROR_NOT_FOUND);
  // Text is accepted although the dropped table held an integer under this key: the type rule
  // belongs to the stored row and goes with it.
  EXPECT_EQ(kv_store_tbl_insert_text(store, "t1", "k", "again"), ERROR_SUCCESS);
  EXPECT_EQ(text("k", nullptr, "t1"), "again");

  // After every kind of call, found or not, the sqlite3 program can write,
  // and the next read sees what it wrote.
  ASSERT_EQ(kv_store_insert_int64(store, "n", 1), ERROR_SUCCESS);
  ASSERT_EQ(kv_store_insert_text(store, "s", "text"), ERROR_SUCCESS);
  ASSERT_EQ(kv_store_insert_blob(store, "b", "xy", 2), ERROR_SUCCESS);
  // Each call turns its expected outcome, including an expected failure, into success, so that the
  // loop below needs one check for them all.
  const std::vector<std::function<error_code()>> calls = {
      [&] { return kv_store_get_int64(store, "n", &v); },
      [&] { return text("s") == "text" ? ERROR_SUCCESS : ERROR_IO; },
      [&] {
        void *bytes = nullptr;
        uint32_t length = 0;
        error_code err = kv_store_get_blob(store, "b", &bytes, &length);
        small_free(bytes);
        return err;
      },
      [&] { return kv_store_get_int64(store, "absent", &v) == ERROR_NOT_FOUND ? ERROR_SUCCESS : ERROR_IO; },
      [&] { return kv_store_get_int64(store, "s", &v) == ERROR_WRONG_TYPE ? ERROR_SUCCESS : ERROR_IO; },
      [&] { return kv_store_insert_text(store, "n", "x") == ERROR_WRONG_TYPE ? ERROR_SUCCESS : ERROR_IO; },
      [&] { return kv_store_remove(store, "absent"); },
  };
  // After each call a separate process updates the row. It can do so only if the call left no lock
  // behind, and the read that follows must see its number: after call 3 the sqlite3 program writes
  // 3 and the store must return 3, not the 2 of the round before. The update leaves the type
  // column alone, so the row still reads as an integer.
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i](), ERROR_SUCCESS);
    bool ok = false;
    sqlite_cli(file, "update kv_data set value = " + std::to_string(i) + " where key = 'n';", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kv_store_get_int64(store, "n", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, (int64_t)i);
  }
}

TEST_F(KvStoreTest, PythonWrittenFileReadsBack) {
  std::string script =
      "import sqlite3,sys\n"
      "c=sqlite3.connect(sys.argv[1])\n"
      "c.execute('create table qz_metadata (version INT NOT NULL)')\n"
      "c.execute('insert into qz_metadata values (0)')\n"
      "c.execute('create table kv_data ( key TEXT NOT NULL, type INT NOT NULL, value BLOB, UNIQUE(key))')\n"
      "c.executemany('insert into kv_data values (?,?,?)', [('i',1,-42),('t',2,'h\\u00e9'),"
      "('nulltext',2,None),('b',3,b'\\x00\\x07'),('e',3,b'')])\n"
      "c.commit()\nprint('ok')\n";
  // The file is written before the store first opens it. It has the expected tables and version 0,
  // so the store must take it as it is and keep its rows.
  ASSERT_EQ(python_output(script, {file}), "ok\n");
  open();
  int64_t v = 0;
  EXPECT_EQ(kv_store_get_int64(store, "i", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, -42);
  EXPECT_EQ(text("t"), "h\xc3\xa9");
  // A null in a row typed as text reads as an empty string, not as a missing value.
  EXPECT_EQ(text("nulltext"), "");
  std::vector<entry> seen;
  EXPECT_EQ(kv_store_enumerate(store, collect, &seen), ERROR_SUCCESS);
  std::map<std::string, entry> by_key;
  // Looked up by key because the test does not rely on the order of the rows. The closing call is
  // in the map too, under its own marker.
  for (const auto &e : seen) by_key[e.key] = e;
  // Five rows and the closing call make six entries. The count runs from 1 to 5 over the rows, and
  // the closing call repeats the total, 5.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back().count, 5);
  EXPECT_EQ(by_key["b"].value, std::string("\0\x07", 2));
  EXPECT_EQ(by_key["e"].value, "");
  EXPECT_EQ(by_key["nulltext"].value, "");
  EXPECT_EQ(by_key["i"].value, "-42");
  for (int i = 0; i < 5; i++) EXPECT_EQ(seen[i].count, i + 1);
  // And Python reads ours.
  EXPECT_EQ(kv_store_insert_text(store, "ours", "x"), ERROR_SUCCESS);
  // Python prints 'x' only for a value stored as SQLite text; a blob would come back as b'x'.
  EXPECT_EQ(python_output("import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
                          "print(c.execute(\"select type, value from kv_data where key='ours'\").fetchone())",
                          {file}),
            "(2, 'x')\n");
}

// Files that are not a usable store at version 0.
TEST_F(KvStoreTest, BrokenFilesAreRebuiltOrKept) {
  // One unusable starting file. When both strings are empty, the raw branch writes a file of zero
  // bytes.
  struct row {
    const char *name;
    std::string sql;      // made by the sqlite3 program when set
    std::string content;  // written raw otherwise
    bool rebuilt;
  };
  const row rows[] = {
      {"zero bytes", "", "", true},
      {"text", "", "just some words, not a database\n", true},
      {"no version table", "create table kv_data(key text, type int, value blob); insert into kv_data values('k',1,1);",
       "", true},
      {"another version", "create table qz_metadata(version int not null); insert into qz_metadata values(3);", "",
       true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the sound store that the previous row's rebuild left, which would otherwise be the
    // starting point for this one.
    unlink(file.c_str());
    if (!r.sql.empty()) {
      bool ok;
      sqlite_cli(file, r.sql, &ok);
      ASSERT_TRUE(ok);
    } else {
      std::ofstream(file, std::ios::binary) << r.content;
    }
    open();
    // The same tables and version must result whatever the file held before, and the insert that
    // follows shows that the rebuilt store takes data.
    EXPECT_EQ(sqlite_cli(file, "select name from sqlite_master where type='table' order by name; select version from qz_metadata;"),
              "kv_data\nqz_metadata\n0\n");
    EXPECT_EQ(kv_store_insert_int64(store, "k", 1), ERROR_SUCCESS);
    kv_store_close(store);
    store = nullptr;
  }
}

// A file damaged after it held data is rebuilt, but first moved aside whole,
// private, and said at warning level; only the newest three copies stay.
TEST_F(KvStoreTest, ADamagedFileIsMovedAsideBeforeTheRebuild) {
  auto read_bytes = [](const std::string &f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Opening for both reading and writing keeps the rest of the file; opening for writing alone
  // would truncate it and the damage would no longer be local.
  auto overwrite = [](const std::string &f, long at, const std::string &bytes) {
    std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(at);
    out << bytes;
  };
  // The damage is a function so that it runs only after the loop has stored a row and closed the
  // store.
  struct row {
    const char *name;
    std::function<void()> damage;
    bool readable;  // sqlite3 still reads the committed row from the copy
  };
  // SQLite's file header takes the first 100 bytes, so writing from offset 100 spoils the schema
  // page but leaves the header whole. The 16 characters written at offset 0 cover exactly the
  // header's magic string. There are five rows because only three copies may stay, so the last two
  // must push out the first two.
  const row rows[] = {
      {"another version", [&] { sqlite_cli(file, "update qz_metadata set version = 9;"); }, true},
      {"garbled schema page", [&] { overwrite(file, 100, std::string(300, 'x')); }, false},
      {"garbled header", [&] { overwrite(file, 0, "not a database!!"); }, false},
      {"another version again", [&] { sqlite_cli(file, "update qz_metadata set version = 10;"); }, true},
      {"and again", [&] { sqlite_cli(file, "update qz_metadata set version = 11;"); }, true},
  };
  std::vector<std::string> made;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    open();
    ASSERT_EQ(kv_store_insert_int64(store, "committed", 4242), ERROR_SUCCESS);
    kv_store_close(store);
    store = nullptr;
    r.damage();
    // Taken after the damage and before the open, as the copy must match the damaged file byte for
    // byte.
    std::string before = read_bytes(file);
    log_capture log(DEBUG_LEVEL_WARNING);
    open();
    auto copies = sqlite_aside_copies(file);
    ASSERT_FALSE(copies.empty());
    // The newest copy must be one not seen in an earlier row; otherwise a rebuild that made no
    // copy would pass on the strength of an old one.
    ASSERT_TRUE(std::find(made.begin(), made.end(), copies.back()) == made.end());
    made.push_back(copies.back());
    EXPECT_EQ(read_bytes(copies.back()), before);
    EXPECT_EQ(file_mode_octal(copies.back()), "600");
    if (r.readable) {
      EXPECT_EQ(sqlite_cli(copies.back(), "select value from kv_data where key = 'committed';"), "4242\n");
    }
    EXPECT_TRUE(log.has("Moved the damaged " + file + " aside to " + copies.back()));
    // The rebuilt store is empty and sound.
    int64_t value = 0;
    EXPECT_EQ(kv_store_get_int64(store, "committed", &value), ERROR_NOT_FOUND);
    EXPECT_EQ(sqlite_cli(file, "pragma integrity_check;"), "ok\n");
    kv_store_close(store);
    store = nullptr;
    // Only the store's own file is removed, so the next row starts fresh while the copies pile up
    // for the final check.
    unlink(file.c_str());
  }
  // Of the five names gathered, the last three must be the ones still present, in the same order.
  EXPECT_EQ(sqlite_aside_copies(file), std::vector<std::string>(made.end() - 3, made.end()));
}

TEST_F(KvStoreTest, AFileThatCannotBeReachedIsKept) {
  // A folder in the file's place: opening fails and nothing is deleted.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  // A file inside makes the folder's contents checkable: it must still be there after the failed
  // open.
  std::ofstream(file + "/keep") << "x";
  EXPECT_NE(kv_store_open(&p, 0, &store), ERROR_SUCCESS);
  // A failed open must leave the pointer null, which also keeps the teardown from closing
  // anything.
  EXPECT_EQ(store, nullptr);
  std::ifstream keep(file + "/keep");
  EXPECT_TRUE(keep.good());
}

TEST_F(KvStoreTest, AHalfFileNeverPassesForData) {
  open();
  // 200 values of 3000 bytes come to about 600 kB, spread over many pages, so cutting the file in
  // half takes away pages that hold rows.
  std::string big(3000, 'v');
  for (int i = 0; i < 200; i++) ASSERT_EQ(kv_store_insert_text(store, ("k" + std::to_string(i)).c_str(), big.c_str()), 0);
  kv_store_close(store);
  store = nullptr;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(truncate(file.c_str(), st.st_size / 2), 0);
  log_capture log;
  error_code err = kv_store_open(&p, 0, &store);
  if (err != ERROR_SUCCESS) return;  // kept: the caller runs from memory
  // The log line is what tells a rebuilt file from a kept one, so the capture has to start before
  // the open.
  bool rebuilt = log.has("Created " + file);
  // Rebuilt: empty and sound. Kept: what lies past the cut reads as an
  // error, never as absent or as another value.
  for (int i = 0; i < 200; i++) {
    error_code e;
    std::string t = text(("k" + std::to_string(i)).c_str(), &e);
    if (rebuilt) {
      EXPECT_EQ(e, ERROR_NOT_FOUND);
    } else {
      // In a kept file each key gives either its whole value or an I/O error. Not found would fail
      // here, since a caller would take lost data for data never written.
      EXPECT_TRUE(e == ERROR_SUCCESS ? t == big : e == ERROR_IO) << i << " " << e;
    }
  }
  if (rebuilt) {
    EXPECT_EQ(sqlite_cli(file, "pragma integrity_check;"), "ok\n");
  }
}

TEST_F(KvStoreTest, ABrokenTablePageGivesIoErrors) {
  open();
  ASSERT_EQ(kv_store_create_table(store, "cache"), ERROR_SUCCESS);
  ASSERT_EQ(kv_store_tbl_insert_int64(store, "cache", "k", 1), ERROR_SUCCESS);
  // The root pages of the table and of its key index.
  std::string pages = sqlite_cli(file, "select rootpage from sqlite_master where tbl_name='cache';");
  std::string size = sqlite_cli(file, "pragma page_size;");
  // Closed before the pages are overwritten, so that the reads after the next open come from the
  // damaged file and not from pages this connection had cached.
  kv_store_close(store);
  store = nullptr;
  long page_size = std::stol(size);
  for (const auto &page : split_lines(pages)) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 3 of a file with 4096-byte pages starts at (3 - 1) *
    // 4096 = 8192. The schema page is not among those listed, which is why the store still opens.
    f.seekp((std::stol(page) - 1) * page_size);
    std::string junk((size_t)page_size, '\x77');
    f.write(junk.data(), (std::streamsize)junk.size());
  }
  open();
  int64_t v;
  char *t = nullptr;
  std::vector<entry> seen;
  EXPECT_EQ(kv_store_tbl_get_int64(store, "cache", "k", &v), ERROR_IO);
  // An absent key must give the I/O error too, because with its index broken the table cannot show
  // that the key is missing.
  EXPECT_EQ(kv_store_tbl_get_int64(store, "cache", "absent", &v), ERROR_IO);
  EXPECT_EQ(kv_store_tbl_get_text(store, "cache", "k", &t), ERROR_IO);
  EXPECT_EQ(kv_store_tbl_insert_int64(store, "cache", "k", 2), ERROR_IO);
  EXPECT_EQ(kv_store_tbl_insert_int64(store, "cache", "new", 2), ERROR_IO);
  EXPECT_EQ(kv_store_tbl_remove(store, "cache", "k"), ERROR_IO);
  EXPECT_EQ(kv_store_tbl_remove_all_from_table(store, "cache"), ERROR_IO);
  // Even a failed enumeration ends with the closing call, so a callback that finishes its work
  // there is not left waiting.
  EXPECT_EQ(kv_store_tbl_enumerate(store, "cache", collect, &seen), ERROR_IO);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().key, "<end>");
  // The other tables still work.
  EXPECT_EQ(kv_store_insert_int64(store, "k", 1), ERROR_SUCCESS);
}

// Failing writes and syncs at every point of an insert: an error, never a
// success that did not land, and the store works again afterwards.
TEST_F(KvStoreTest, FailingWritesAndSyncs) {
  // In place before the open, because SQLite chooses the VFS when a connection is opened.
  sqlite_fault_vfs vfs;
  open();
  ASSERT_EQ(kv_store_insert_text(store, "kept", "before"), ERROR_SUCCESS);
  for (int which = 0; which < 2; which++) {
    // The starting count grows by one each time, which moves the failure step by step through the
    // insert. A large count may outlast the insert; then nothing has failed and no error is
    // demanded.
    for (int n = 0; n < 8; n++) {
      SCOPED_TRACE((which ? "sync " : "write ") + std::to_string(n));
      sqlite_fault_vfs::reset();
      (which ? sqlite_fault_vfs::syncs_left : sqlite_fault_vfs::writes_left) = n;
      std::string key = "k" + std::to_string(which) + "_" + std::to_string(n);
      error_code err = kv_store_insert_text(store, key.c_str(), "value");
      // Read before the reset below, which ends the fault so that the checks that follow run on
      // working storage.
      bool failed = sqlite_fault_vfs::failures > 0;
      sqlite_fault_vfs::reset();
      if (failed) {
        EXPECT_EQ(err, ERROR_IO);
      }
      error_code got;
      std::string value = text(key.c_str(), &got);
      // The returned code and the stored state must agree: success means the value is there, an
      // error means the key is absent, with nothing in between.
      if (err == ERROR_SUCCESS) {
        EXPECT_EQ(value, "value");
      } else {
        EXPECT_EQ(got, ERROR_NOT_FOUND);
      }
      EXPECT_EQ(text("kept"), "before");
    }
  }
  // A fresh connection shows what reached the file, not what the old one may still have held in
  // its cache.
  reopen();
  EXPECT_EQ(text("kept"), "before");
  EXPECT_EQ(sqlite_cli(file, "pragma integrity_check;"), "ok\n");
}

// The file-size limit, with SIGXFSZ ignored so that writes fail with EFBIG:
// in a child, as the limit binds the whole process.
TEST_F(KvStoreTest, FileSizeLimit) {
  open();
  ASSERT_EQ(kv_store_insert_text(store, "kept", "before"), ERROR_SUCCESS);
  // Closed before the fork, because an SQLite connection must not be carried into a child process.
  // The child opens its own.
  kv_store_close(store);
  store = nullptr;
  int code = run_forked([&] {
    signal(SIGXFSZ, SIG_IGN);
    kv_store *s;
    if (kv_store_open(&p, 0, &s) != ERROR_SUCCESS) _exit(2);
    // Set after the open, so that only the inserts meet the limit. Eight values of 8000 bytes make
    // 64000 of the 65536 bytes allowed, so the 100 tries below are more than enough to reach it.
    rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(8000, 'x');
    error_code err = ERROR_SUCCESS;
    int stored = 0;
    for (int i = 0; i < 100 && err == ERROR_SUCCESS; i++) {
      err = kv_store_insert_text(s, ("k" + std::to_string(i)).c_str(), big.c_str());
      if (err == ERROR_SUCCESS) stored = i + 1;
    }
    if (err != ERROR_IO) _exit(3);
    char *t = nullptr;
    // A failed write must not spoil reading: the row stored before the limit is still returned by
    // the same connection.
    if (kv_store_get_text(s, "kept", &t) != ERROR_SUCCESS || strcmp(t, "before") != 0) _exit(4);
    lim = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &lim);
    if (kv_store_insert_text(s, "after", "space") != ERROR_SUCCESS) _exit(5);
    kv_store_close(s);
    // At least one insert must have gone through, which shows that the limit struck a growing file
    // and not the very first write.
    _exit(stored > 0 ? 0 : 6);
  });
  EXPECT_EQ(code, 0);
  // Read by the parent once the child is gone. In key order "after" comes before "kept", so
  // "space" is printed first.
  EXPECT_EQ(sqlite_cli(file, "pragma integrity_check; select value from kv_data where key in ('kept','after') order by key;"),
            "ok\nspace\nbefore\n");
}

// A full file system: a 256 KiB tmpfs in a private mount namespace, in a
// child. Skipped where mount namespaces are refused.
TEST_F(KvStoreTest, FullDisk) {
  int code = run_forked([&] {
    // The small file system is mounted over the test's directory, so the path prepared by the
    // fixture now leads into it. The parent never opens a store in this test.
    if (!mount_small_tmpfs(dir.path, "256k")) _exit(SMALL_TMPFS_SKIP);
    kv_store *s;
    if (kv_store_open(&p, 0, &s) != ERROR_SUCCESS) _exit(2);
    if (kv_store_insert_text(s, "kept", "before") != ERROR_SUCCESS) _exit(3);
    std::string big(8000, 'x');
    error_code err = ERROR_SUCCESS;
    // Declared outside the loop because the clean-up needs it. It ends one past the key that
    // failed: if k30 is refused, it is 31 and k0 to k30 are removed. Removing the key that was
    // never stored does no harm.
    int i = 0;
    for (; i < 200 && err == ERROR_SUCCESS; i++) err = kv_store_insert_text(s, ("k" + std::to_string(i)).c_str(), big.c_str());
    if (err != ERROR_IO) _exit(4);
    char *t = nullptr;
    if (kv_store_get_text(s, "kept", &t) != ERROR_SUCCESS || strcmp(t, "before") != 0) _exit(5);
    small_free(t);
    // Space returns: the store takes writes again.
    for (int j = 0; j < i; j++) kv_store_remove(s, ("k" + std::to_string(j)).c_str());
    if (kv_store_insert_text(s, "after", "space") != ERROR_SUCCESS) _exit(6);
    // The store has to be closed first: a file system with a file open for writing cannot be
    // remounted read-only.
    kv_store_close(s);
    // A read-only file system: the file is kept, not rebuilt.
    if (!remount_read_only(dir.path)) _exit(SMALL_TMPFS_SKIP);
    // Opening may succeed or fail here. If it succeeds, writing must fail and the earlier row must
    // still be readable.
    if (kv_store_open(&p, 0, &s) == ERROR_SUCCESS) {
      if (kv_store_insert_text(s, "ro", "x") == ERROR_SUCCESS) _exit(7);
      t = nullptr;
      if (kv_store_get_text(s, "after", &t) != ERROR_SUCCESS || strcmp(t, "space") != 0) _exit(8);
      small_free(t);
      kv_store_close(s);
    }
    _exit(0);
  });
  if (code == SMALL_TMPFS_SKIP) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace

namespace {

// SQLite's allocator with the Nth allocation failing, for the child below.
std::atomic<long> allocations_left{-1};
// SQLite's own allocator functions, filled in by the child before the failing ones are installed,
// since those pass their calls on to it.
sqlite3_mem_methods real_methods;

// With the counter at 2, two allocations pass and the third finds 0, returns null and leaves the
// counter at -1. A negative counter means no failures, so exactly one allocation fails and the
// recovery after it runs with memory available.
void *failing_malloc(int n) {
  long left = allocations_left.load();
  if (left >= 0 && allocations_left.fetch_sub(1) == 0) return nullptr;
  return real_methods.xMalloc(n);
}
// Shares the counter with the function above, so the position of the failure counts both kinds of
// call. On failure the old block is left untouched, as SQLite expects of a failed reallocation.
void *failing_realloc(void *p, int n) {
  long left = allocations_left.load();
  if (left >= 0 && allocations_left.fetch_sub(1) == 0) return nullptr;
  return real_methods.xRealloc(p, n);
}

// Running out of memory anywhere in open, insert and get gives an error or
// a success, never a crash, and never costs the file its data.
TEST_F(KvStoreTest, FailingAllocations) {
  open();
  ASSERT_EQ(kv_store_insert_text(store, "kept", "before"), ERROR_SUCCESS);
  // No connection may be open when the library is shut down in the child, nor be carried across
  // the fork.
  kv_store_close(store);
  store = nullptr;
  int code = run_forked([&] {
    // The allocator can only change while the library is shut down.
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &real_methods);
    // A copy of the real table, so that freeing, size queries and the rest stay SQLite's own and
    // only the two allocating calls change.
    sqlite3_mem_methods methods = real_methods;
    methods.xMalloc = failing_malloc;
    methods.xRealloc = failing_realloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) _exit(2);
    if (sqlite3_initialize() != SQLITE_OK) _exit(3);
    int failures_seen = 0;
    // Each round lets one more allocation pass before the failure, which walks it through open,
    // insert and get.
    for (long n = 0; n < 400; n++) {
      allocations_left = n;
      kv_store *s = nullptr;
      if (kv_store_open(&p, 0, &s) == ERROR_SUCCESS) {
        kv_store_insert_text(s, ("k" + std::to_string(n)).c_str(), "v");
        char *t = nullptr;
        // A failed read is accepted here, but a read that claims success must return the right
        // value.
        if (kv_store_get_text(s, "kept", &t) == ERROR_SUCCESS && strcmp(t, "before") != 0) _exit(4);
        small_free(t);
        kv_store_close(s);
      }
      // The counter is negative only if the failure was reached, so this must be evaluated before
      // the counter is switched off. More than ten such rounds are required at the end; otherwise
      // the test could pass without having made anything fail.
      failures_seen += allocations_left < 0;
      allocations_left = -1;
      // With memory back, the file still holds what it held.
      if (kv_store_open(&p, 0, &s) != ERROR_SUCCESS) _exit(5);
      char *t = nullptr;
      if (kv_store_get_text(s, "kept", &t) != ERROR_SUCCESS || strcmp(t, "before") != 0) _exit(6);
      small_free(t);
      kv_store_close(s);
    }
    _exit(failures_seen > 10 ? 0 : 7);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sqlite_cli(file, "pragma integrity_check; select value from kv_data where key='kept';"), "ok\nbefore\n");
}

}  // namespace
