// The settings store and the message store beside a plain sqlite3 C API
// loop running the same SQL with the same pragmas, on tmpfs (/dev/shm) and
// on disk ($TMPDIR). Compare items_per_second of each pair.
//
// Disk rounds are shorter: every commit waits for the disk (synchronous
// FULL), which is the cost being measured.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "phone/datastore/datastore_worker.h"
#include "phone/datastore/kv_store.h"

namespace {

using namespace qz::phone::datastore;

constexpr int TMPFS_COUNT = 10000;
constexpr int DISK_COUNT = 500;

// A fresh folder on tmpfs (arg 0) or on disk (arg 1).
struct bench_dir {
  std::string path;
  explicit bench_dir(int64_t on_disk) {
    const char *tmp = getenv("TMPDIR");
    std::string base = on_disk ? std::string(tmp && *tmp ? tmp : "/tmp") : "/dev/shm";
    path = base + "/qz_store_bench_XXXXXX";
    if (!mkdtemp(path.data())) path.clear();
  }
  ~bench_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

int count_for(int64_t on_disk) { return on_disk ? DISK_COUNT : TMPFS_COUNT; }

void label(benchmark::State &state) { state.SetLabel(state.range(0) ? "disk" : "tmpfs"); }

// ---- key-value: n inserts then n gets

void BM_kv_store(benchmark::State &state) {
  int n = count_for(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    bench_dir dir(state.range(0));
    path p;
    path_init_cstr(&p, (dir.path + "/settings.db").c_str());
    kv_store *store;
    if (kv_store_open(&p, 0, &store) != ERROR_SUCCESS) state.SkipWithError("open");
    state.ResumeTiming();
    for (int i = 0; i < n; i++) kv_store_insert_int64(store, ("key" + std::to_string(i)).c_str(), i);
    int64_t v;
    for (int i = 0; i < n; i++) kv_store_get_int64(store, ("key" + std::to_string(i)).c_str(), &v);
    state.PauseTiming();
    kv_store_close(store);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
  label(state);
}

void BM_kv_plain_sqlite(benchmark::State &state) {
  int n = count_for(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    bench_dir dir(state.range(0));
    sqlite3 *db;
    sqlite3_open((dir.path + "/settings.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE qz_metadata (version INT NOT NULL); INSERT INTO qz_metadata VALUES (0);"
                 "CREATE TABLE IF NOT EXISTS kv_data ( key TEXT NOT NULL, type INT NOT NULL, value BLOB, UNIQUE(key));",
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_stmt *update, *insert, *select;
    sqlite3_prepare_v2(db, "UPDATE kv_data SET value = ?3 WHERE key = ?1 and type = ?2;", -1, &update, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO kv_data ( key, type, value) values (?1, ?2, ?3);", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT type, value FROM kv_data WHERE key = ?1;", -1, &select, nullptr);
    for (int i = 0; i < n; i++) {
      std::string key = "key" + std::to_string(i);
      for (sqlite3_stmt *s : {update, insert}) {
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 2, 1);
        sqlite3_bind_int64(s, 3, i);
        sqlite3_step(s);
        if (sqlite3_changes(db) > 0 && s == update) break;
      }
    }
    for (int i = 0; i < n; i++) {
      std::string key = "key" + std::to_string(i);
      sqlite3_reset(select);
      sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(select) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
    }
    sqlite3_finalize(update);
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
  label(state);
}

// ---- message store: one row per operation, or grouped

void bind_stub(sqlite3_stmt *stmt, int64_t index) {
  sqlite3_bind_int64(stmt, 1, 1);
  sqlite3_bind_int64(stmt, 2, index);
  sqlite3_bind_int64(stmt, 3, index);
  sqlite3_bind_int(stmt, 4, 1);
  sqlite3_bind_int(stmt, 5, 0);
  sqlite3_bind_int(stmt, 6, 2);
  sqlite3_bind_int64(stmt, 7, 1700000000000 + index);
  sqlite3_bind_int(stmt, 8, 0);
  sqlite3_bind_text(stmt, 9, "{}", -1, SQLITE_STATIC);
}

class stub_insert : public datastore_op {
 public:
  stub_insert(int64_t index, int *finished) : index_(index), finished_(finished) {}
  std::string name() const override { return "stub"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("message-insert-stub");
    if (!stmt) return ERROR_IO;
    bind_stub(stmt, index_);
    return sqlite3_step(stmt) == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO;
  }
  void finish(error_code) override { ++*finished_; }

 private:
  int64_t index_;
  int *finished_;
};

// Rows per commit: 1 for single operations, 100 for grouped ones.
void run_worker(benchmark::State &state, int group) {
  int n = count_for(state.range(0));
  if (group > 1) n = state.range(0) ? 10 * group : 100 * group;
  for (auto _ : state) {
    state.PauseTiming();
    bench_dir dir(state.range(0));
    path folder;
    path_init_cstr(&folder, dir.path.c_str());
    qzloop *loop;
    qzloop_create(&loop);
    datastore_worker *worker;
    if (datastore_worker_create(loop, &folder, &worker) != ERROR_SUCCESS) state.SkipWithError("worker");
    int finished = 0;
    state.ResumeTiming();
    for (int i = 0; i < n; i += group) {
      if (group > 1) datastore_transaction_begin();
      for (int j = 0; j < group; j++)
        datastore_worker_submit(worker, datastore_make_handle(std::make_shared<stub_insert>(i + j, &finished)));
      if (group > 1) datastore_transaction_commit(worker);
    }
    while (finished < n) qzloop_step(loop, 10);
    // The worker is never destroyed; this one stays idle for the rest of
    // the program with its file gone.
  }
  state.SetItemsProcessed(state.iterations() * n);
  label(state);
}

void run_plain(benchmark::State &state, int group) {
  int n = count_for(state.range(0));
  if (group > 1) n = state.range(0) ? 10 * group : 100 * group;
  for (auto _ : state) {
    state.PauseTiming();
    bench_dir dir(state.range(0));
    sqlite3 *db;
    sqlite3_open((dir.path + "/im.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE qz_metadata (version INT NOT NULL); INSERT INTO qz_metadata VALUES (73);",
                 nullptr, nullptr, nullptr);
    for (const char *sql : datastore_tables) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "pragma journal_mode=WAL; pragma foreign_keys=ON;", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt;
    sqlite3_prepare_v2(db, datastore_ops[5].sql, -1, &stmt, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < n; i += group) {
      sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
      for (int j = 0; j < group; j++) {
        sqlite3_reset(stmt);
        bind_stub(stmt, i + j);
        sqlite3_step(stmt);
      }
      sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  label(state);
}

void BM_datastore_single(benchmark::State &state) { run_worker(state, 1); }
void BM_datastore_single_plain_sqlite(benchmark::State &state) { run_plain(state, 1); }
void BM_datastore_grouped(benchmark::State &state) { run_worker(state, 100); }
void BM_datastore_grouped_plain_sqlite(benchmark::State &state) { run_plain(state, 100); }

}  // namespace

#define STORE_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
STORE_BENCH(BM_kv_store);
STORE_BENCH(BM_kv_plain_sqlite);
STORE_BENCH(BM_datastore_single);
STORE_BENCH(BM_datastore_single_plain_sqlite);
STORE_BENCH(BM_datastore_grouped);
STORE_BENCH(BM_datastore_grouped_plain_sqlite);

BENCHMARK_MAIN();
