#include "phone/datastore/conference_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/datastore_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace qz::phone::datastore::testing {
namespace {

struct ConferenceStoreTest : ::testing::Test, datastore_test_worker {
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override { stop(); }
  static conference_dto dto(const std::string &title, int64_t start) {
    conference_dto d;
    d.summary.title = title;
    d.summary.uid = "conf-1";
    d.summary.start = start;
    d.summary.end = start + 3600;
    d.summary.id = 7;
    d.summary.occur_id = 8;
    return d;
  }
  void store(const std::string &uid, int64_t start, const conference_dto &d) {
    datastore_worker_submit(worker, datastore_make_handle(std::make_shared<store_occurrence>(std::make_pair(uid, start), d)));
  }
  struct loaded {
    bool done = false;
    error_code code = ERROR_UNKNOWN;
    std::vector<conference_dto> list;
  };
  std::shared_ptr<loaded> submit_load() {
    auto result = std::make_shared<loaded>();
    datastore_worker_submit(worker, datastore_make_handle(std::make_shared<load_occurrences>(
                                        [result](error_code code, std::vector<conference_dto> &list) {
                                          result->done = true;
                                          result->code = code;
                                          result->list = list;
                                        })));
    return result;
  }
  loaded load() {
    auto result = submit_load();
    EXPECT_TRUE(run_loop_until(loop, [&] { return result->done; }));
    return *result;
  }
};

TEST_F(ConferenceStoreTest, StoreAndLoad) {
  EXPECT_EQ(load().list.size(), 0u);
  conference_dto plain = dto("first", 5);
  store("conf-1", 5, plain);
  loaded l = load();
  EXPECT_EQ(l.code, ERROR_SUCCESS);
  ASSERT_EQ(l.list.size(), 1u);
  EXPECT_EQ(l.list[0], plain);
  EXPECT_FALSE(l.list[0].detail);

  // The same key replaces; another start adds; a start 2^32 away is another
  // occurrence, not the same one.
  store("conf-1", 5, dto("second", 5));
  store("conf-1", 6, dto("other start", 6));
  conference_dto far = dto("far", (1LL << 32) + 5);
  far.detail.emplace();
  far.detail->canceled = true;
  far.detail->owner.email = "o@x";
  far.detail->parent_settings.title = "p";
  far.detail->settings.title = "moved";
  store("conf-1", (1LL << 32) + 5, far);
  l = load();
  ASSERT_EQ(l.list.size(), 3u);
  EXPECT_EQ(sqlite_cli(file, "select start, json_extract(summary, '$.title'), json_extract(detail, '$.settings.title') "
                             "from conferences order by start;"),
            "5|second|\n6|other start|\n4294967301|far|moved\n");
  bool found = false;
  for (const auto &d : l.list) found |= d == far;
  EXPECT_TRUE(found);
}

TEST_F(ConferenceStoreTest, LoadingAfterCancelAllStillReads) {
  store("conf-1", 1, dto("a", 1));
  datastore_worker_cancel_all(worker);
  auto result = submit_load();
  datastore_worker_cancel_all(worker);
  ASSERT_TRUE(run_loop_until(loop, [&] { return result->done; }));
  EXPECT_EQ(result->code, ERROR_CANCELLED);
  EXPECT_EQ(result->list.size(), 1u);
}

TEST_F(ConferenceStoreTest, RowsThatDoNotReadAreSkipped) {
  store("conf-1", 1, dto("good", 1));
  auto bad = std::make_shared<test_op>(
      "bad rows", sql_work("insert into conferences values('x', 2, 'not json', null);"
                           "insert into conferences values('y', 3, '{\"title\":\"no other fields\"}', null);"
                           "insert into conferences values('z', 4, '{\"end\":1,\"id\":1,\"occur_id\":1,\"start\":4,"
                           "\"title\":\"t\",\"uid\":\"z\"}', '[1]');"));
  datastore_worker_submit(worker, datastore_make_handle(bad));
  log_capture capture;
  loaded l = load();
  EXPECT_EQ(l.code, ERROR_SUCCESS);
  ASSERT_EQ(l.list.size(), 1u);
  EXPECT_EQ(l.list[0].summary.title, "good");
  EXPECT_EQ(capture.count("Skipping a stored conference occurrence that does not read: [13]Syntax error"), 3);
}

// A table whose pages are overwritten: the file still opens, and storing and
// loading report a failure, never success.
TEST(ConferenceStoreBroken, ABrokenTableFailsItsOperations) {
  temp_dir dir("qz_confb_");
  std::string file = dir.path + "/im.db";
  path folder;
  ASSERT_EQ(path_init_cstr(&folder, dir.path.c_str()), ERROR_SUCCESS);
  {
    datastore db(&folder);
    ASSERT_EQ(sqlite3_exec(db.handle(), "insert into conferences values('u', 1, '{}', null);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  std::string pages = sqlite_cli(file, "select rootpage from sqlite_master where tbl_name='conferences';");
  long page_size = std::stol(sqlite_cli(file, "pragma page_size;"));
  for (const auto &page : split_lines(pages)) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::stol(page) - 1) * page_size);
    std::string junk((size_t)page_size, '\x55');
    f.write(junk.data(), (std::streamsize)junk.size());
  }
  qzloop *loop;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  datastore_worker *worker;
  ASSERT_EQ(datastore_worker_create(loop, &folder, &worker), ERROR_SUCCESS);
  EXPECT_FALSE(worker->connection().in_memory());
  std::vector<error_code> codes;
  struct recording_store : store_occurrence {
    recording_store(std::vector<error_code> *codes)
        : store_occurrence(std::make_pair(std::string("v"), int64_t{2}), conference_dto{}), codes(codes) {}
    void finish(error_code code) override { codes->push_back(code); }
    std::vector<error_code> *codes;
  };
  datastore_worker_submit(worker, datastore_make_handle(std::make_shared<recording_store>(&codes)));
  datastore_worker_submit(worker, datastore_make_handle(std::make_shared<load_occurrences>(
                                      [&](error_code code, std::vector<conference_dto> &) { codes.push_back(code); })));
  ASSERT_TRUE(run_loop_until(loop, [&] { return codes.size() == 2; }));
  EXPECT_EQ(codes, (std::vector<error_code>{ERROR_UNKNOWN, ERROR_UNKNOWN}));
  worker->wait_idle(time_internal_clock() + qz_dur_from_secs(10));
}

}  // namespace
}  // namespace qz::phone::datastore::testing
