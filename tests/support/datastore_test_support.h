#pragma once
// Test operations and a loop driver shared by the message store's tests.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "phone/datastore/datastore_worker.h"
#include "tests/support/temp_dir.h"

namespace qz::phone::datastore::testing {

// An operation whose work and completion are given as functions; its
// completion code lands in `finished`.
class test_op : public datastore_op {
 public:
  test_op(std::string name, std::function<error_code(datastore *)> work, std::vector<std::string> *log = nullptr)
      : name_(std::move(name)), work_(std::move(work)), log_(log) {}
  std::string name() const override { return name_; }
  error_code exec(datastore *connection) override {
    ran++;
    return work_ ? work_(connection) : ERROR_SUCCESS;
  }
  void finish(error_code code) override {
    finished.push_back(code);
    if (log_) log_->push_back(name_ + "=" + std::to_string(code));
  }
  int ran = 0;
  std::vector<error_code> finished;

 private:
  std::string name_;
  std::function<error_code(datastore *)> work_;
  std::vector<std::string> *log_;
};

// Work that runs one SQL text on the connection.
inline std::function<error_code(datastore *)> sql_work(std::string sql) {
  return [sql](datastore *c) {
    return sqlite3_exec(c->handle(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS : ERROR_IO;
  };
}

inline bool run_loop_until(qzloop *loop, const std::function<bool()> &done, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < deadline) qzloop_step(loop, 10);
  return done();
}

// A worker of its own over a fresh folder; a fixture calls start() in its
// SetUp and stop() in its TearDown.
struct datastore_test_worker {
  temp_dir dir{"qz_store_"};
  std::string file = dir.path + "/im.db";
  path folder;
  qzloop *loop = nullptr;
  datastore_worker *worker = nullptr;

  // The folder only, for a test that makes its worker in a child process.
  bool prepare() {
    umask(022);
    return path_init_cstr(&folder, dir.path.c_str()) == ERROR_SUCCESS;
  }
  bool start() {
    return prepare() && qzloop_create(&loop) == ERROR_SUCCESS &&
           datastore_worker_create(loop, &folder, &worker) == ERROR_SUCCESS;
  }
  // Lets what is queued run and complete.
  void stop() {
    if (!worker) return;
    worker->wait_idle(time_internal_clock() + qz_dur_from_secs(10));
    run_loop_until(loop, [] { return false; }, 50);
  }
};

}  // namespace qz::phone::datastore::testing
