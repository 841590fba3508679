// The settings store and the message store beside a plain sqlite3 C API
// loop running the same SQL with the same pragmas, on tmpfs (/dev/shm) and
// on disk ($TMPDIR). Compare items_per_second of each pair. The IM store's
// pairs time one operation each: a chat list of 200 entries with previews
// (written at every send and read), a batch of 50 messages, and a
// conversation read back with its 250 newest messages.
//
// Disk rounds are shorter: every commit waits for the disk (synchronous
// FULL), which is the cost being measured.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/datastore/datastore_worker.h"
#include "phone/im/im_store.h"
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

// ---- IM store: the operations messaging runs most, each as one commit

constexpr uint32_t VIEW_ENTRIES = 200;
constexpr uint32_t BATCH = 50;
constexpr uint64_t BENCH_CONVERSATION = 4242;

char *copy(const std::string &text) {
  auto *out = static_cast<char *>(small_alloc(text.size() + 1));
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

im_message *bench_message(uint32_t index) {
  auto *m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  memset(m, 0, sizeof *m);
  dlist_init(&m->metadata.mentions);
  m->message_index = index;
  m->cloud_index = index;
  m->state = 2;
  m->timestamp = 1700000000000 + index;
  m->origin = index % 3;
  m->payload_string = copy("message text number " + std::to_string(index) + " with some words in it");
  return m;
}

im_member *bench_member(uint32_t index) {
  auto *m = static_cast<im_member *>(small_alloc(sizeof(im_member)));
  memset(m, 0, sizeof *m);
  m->member_index = index;
  m->name = copy("Member " + std::to_string(index));
  m->address = copy("member" + std::to_string(index) + "@example.test");
  return m;
}

im_search_view *bench_view() {
  auto *v = static_cast<im_search_view *>(small_alloc(sizeof(im_search_view)));
  memset(v, 0, sizeof *v);
  dlist_init(&v->entries);
  v->total_entries = VIEW_ENTRIES;
  for (uint32_t i = 0; i < VIEW_ENTRIES; i++) {
    auto *c = static_cast<action_contact *>(small_alloc(sizeof(action_contact)));
    memset(c, 0, sizeof *c);
    c->index = i;
    c->conversation_id = 1000 + i;
    c->conversation_type = 1;
    qz_mbstowcs(c->name, ("Conversation title " + std::to_string(i)).c_str(), CONTACT_NAME_LEN);
    c->last_activity = 1700000000 + i;
    auto *p = static_cast<im_message_preview *>(small_alloc(sizeof(im_message_preview)));
    p->message = bench_message(i);
    p->members = static_cast<im_member **>(small_alloc(sizeof(im_member *)));
    p->members[0] = bench_member(i % 3);
    p->member_count = 1;
    c->preview = p;
    dlist_push_back_i(&v->entries, c);
  }
  return v;
}

struct im_bench_store {
  bench_dir dir;
  qzloop *loop = nullptr;
  datastore_worker *worker = nullptr;
  int finished = 0;
  error_code failed = ERROR_SUCCESS;  // the last code that was not success
  explicit im_bench_store(int64_t on_disk) : dir(on_disk) {
    path folder;
    path_init_cstr(&folder, dir.path.c_str());
    qzloop_create(&loop);
    datastore_worker_create(loop, &folder, &worker);
  }
  void run(datastore_op_handle *handle) {
    int before = finished;
    datastore_worker_submit(worker, handle);
    while (finished == before) qzloop_step(loop, 1);
  }
  static im_bench_store *done(error_code code, void *user) {
    auto *store = static_cast<im_bench_store *>(user);
    if (code != ERROR_SUCCESS) store->failed = code;
    ++store->finished;
    return store;
  }
  static void done_view(error_code code, void *user, im_search_view *) { done(code, user); }
  static void done_messages(error_code code, void *user, dlist *list) {
    while (auto *m = static_cast<im_message *>(dlist_pop_front(list))) im_message_free(m);
    done(code, user);
  }
  static void done_conversations(error_code code, void *user, dlist *list) {
    while (auto *c = static_cast<im_conversation *>(dlist_pop_front(list))) im_conversation_free(c);
    done(code, user);
  }
  static void done_conversation(error_code code, void *user, im_conversation_dto *result) {
    im_conversation_free(result->conversation);
    if (dlist_size(&result->messages) != IM_STORE_RECENT_MESSAGES) code = ERROR_NOT_FOUND;
    while (auto *m = static_cast<im_message *>(dlist_pop_front(&result->messages))) im_message_free(m);
    done(code, user);
  }
  // Every operation of the round succeeded, else the round is void.
  void check(benchmark::State &state) const {
    if (failed != ERROR_SUCCESS) state.SkipWithError("an operation failed");
  }
  void store_batch(uint32_t first) {
    dlist list;
    dlist_init(&list);
    for (uint32_t i = 0; i < BATCH; i++) dlist_push_back_i(&list, bench_message(first + i));
    run(datastore_im_store_messages(BENCH_CONVERSATION, &list, this, done_messages));
  }
};

// The plain loop's file: the same tables, pragmas and statements.
struct plain_store {
  bench_dir dir;
  sqlite3 *db = nullptr;
  explicit plain_store(int64_t on_disk) : dir(on_disk) {
    sqlite3_open((dir.path + "/im.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE qz_metadata (version INT NOT NULL); INSERT INTO qz_metadata VALUES (73);",
                 nullptr, nullptr, nullptr);
    for (const char *sql : datastore_tables) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "pragma journal_mode=WAL; pragma foreign_keys=ON;", nullptr, nullptr, nullptr);
  }
  ~plain_store() {
    for (auto &entry : statements) sqlite3_finalize(entry.second);
    sqlite3_close(db);
  }
  sqlite3_stmt *statement(const char *name) {
    for (auto &entry : statements)
      if (entry.first == name) {
        sqlite3_reset(entry.second);
        sqlite3_clear_bindings(entry.second);
        return entry.second;
      }
    for (const datastore_statement &op : datastore_ops)
      if (strcmp(op.name, name) == 0) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, op.sql, -1, &stmt, nullptr);
        statements.emplace_back(name, stmt);
        return stmt;
      }
    return nullptr;
  }
  void string_row(uint32_t index, int preview) {
    sqlite3_stmt *m = statement("message-insert-string");
    std::string payload = "message text number " + std::to_string(index) + " with some words in it";
    sqlite3_bind_int64(m, 1, preview ? 1000 + index : (int64_t)BENCH_CONVERSATION);
    sqlite3_bind_int(m, 2, (int)index);
    sqlite3_bind_int(m, 3, (int)index);
    sqlite3_bind_int(m, 4, 0);
    sqlite3_bind_int(m, 5, 0);
    sqlite3_bind_int(m, 6, 2);
    sqlite3_bind_int64(m, 7, 1700000000000 + index);
    sqlite3_bind_int(m, 8, preview);
    sqlite3_bind_int(m, 9, (int)(index % 3));
    sqlite3_bind_text(m, 10, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(m);
  }
  std::vector<std::pair<std::string, sqlite3_stmt *>> statements;
};

void BM_im_search_view(benchmark::State &state) {
  im_bench_store store(state.range(0));
  im_search_view *view = bench_view();
  for (auto _ : state) store.run(datastore_im_store_search_view(view, &store, im_bench_store::done_view));
  datastore_im_free_search_view(view);
  store.check(state);
  state.SetItemsProcessed(state.iterations() * VIEW_ENTRIES);
  label(state);
}

void BM_im_search_view_plain_sqlite(benchmark::State &state) {
  plain_store store(state.range(0));
  for (auto _ : state) {
    sqlite3_exec(store.db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    sqlite3_stmt *clear = store.statement("conversation-contacts-clear");
    sqlite3_bind_int(clear, 1, 0);
    sqlite3_step(clear);
    sqlite3_stmt *row = store.statement("im-search-view-insert");
    sqlite3_bind_int(row, 1, 0);
    sqlite3_bind_int(row, 2, (int)VIEW_ENTRIES);
    sqlite3_bind_int(row, 3, 0);
    sqlite3_bind_int(row, 4, 0);
    sqlite3_step(row);
    for (uint32_t i = 0; i < VIEW_ENTRIES; i++) {
      std::string title = "Conversation title " + std::to_string(i);
      sqlite3_stmt *entry = store.statement("conversation-contact-insert");
      sqlite3_bind_int(entry, 1, 0);
      sqlite3_bind_int(entry, 2, (int)i);
      sqlite3_bind_int64(entry, 3, 1000 + i);
      sqlite3_bind_int64(entry, 4, 1);
      sqlite3_bind_text(entry, 5, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(entry, 6, (int)(1700000000 + i));
      sqlite3_bind_int(entry, 10, 0);
      sqlite3_bind_int64(entry, 11, 0);
      sqlite3_bind_int64(entry, 12, 0);
      sqlite3_bind_int64(entry, 13, 0);
      sqlite3_step(entry);
      for (const char *name : {"member-preview-delete", "message-preview-delete"}) {
        sqlite3_stmt *del = store.statement(name);
        sqlite3_bind_int64(del, 1, 1000 + i);
        sqlite3_step(del);
      }
      store.string_row(i, 1);
      std::string name = "Member " + std::to_string(i % 3);
      std::string address = "member" + std::to_string(i % 3) + "@example.test";
      sqlite3_stmt *member = store.statement("member-insert");
      sqlite3_bind_int64(member, 1, 1000 + i);
      sqlite3_bind_int(member, 2, (int)(i % 3));
      sqlite3_bind_text(member, 4, address.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(member, 6, name.c_str(), -1, SQLITE_TRANSIENT);
      for (int column : {7, 8, 10, 11, 12, 13, 14}) sqlite3_bind_int(member, column, 0);
      sqlite3_bind_int(member, 15, 1);
      sqlite3_step(member);
    }
    sqlite3_exec(store.db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * VIEW_ENTRIES);
  label(state);
}

void BM_im_store_messages(benchmark::State &state) {
  im_bench_store store(state.range(0));
  uint32_t first = 0;
  for (auto _ : state) {
    store.store_batch(first);
    first += BATCH;
  }
  store.check(state);
  state.SetItemsProcessed(state.iterations() * BATCH);
  label(state);
}

void BM_im_store_messages_plain_sqlite(benchmark::State &state) {
  plain_store store(state.range(0));
  uint32_t first = 0;
  for (auto _ : state) {
    sqlite3_exec(store.db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < BATCH; i++) store.string_row(first + i, 0);
    sqlite3_exec(store.db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
    first += BATCH;
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  label(state);
}

void BM_im_load_conversation(benchmark::State &state) {
  im_bench_store store(state.range(0));
  dlist conversations;
  dlist_init(&conversations);
  auto *c = static_cast<im_conversation *>(small_alloc(sizeof(im_conversation)));
  memset(c, 0, sizeof *c);
  dlist_init(&c->members);
  c->id = BENCH_CONVERSATION;
  c->title = copy("A conversation");
  for (uint32_t i = 0; i < 5; i++) dlist_push_back_i(&c->members, bench_member(i));
  dlist_push_back_i(&conversations, c);
  store.run(datastore_im_store_conversations(&conversations, &store, im_bench_store::done_conversations));
  for (uint32_t first = 0; first < 300; first += BATCH) store.store_batch(first);
  for (auto _ : state) store.run(datastore_im_load_conversation(BENCH_CONVERSATION, &store, im_bench_store::done_conversation));
  store.check(state);
  state.SetItemsProcessed(state.iterations() * IM_STORE_RECENT_MESSAGES);
  label(state);
}

// Reads the same rows and copies the same texts the store keeps.
void BM_im_load_conversation_plain_sqlite(benchmark::State &state) {
  plain_store store(state.range(0));
  sqlite3_exec(store.db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  for (uint32_t i = 0; i < 300; i++) store.string_row(i, 0);
  sqlite3_exec(store.db, "insert into conversations (id, type, title, encryption_key) values "
                         "(4242, 1, 'A conversation', zeroblob(16));", nullptr, nullptr, nullptr);
  for (uint32_t i = 0; i < 5; i++)
    sqlite3_exec(store.db, ("insert into members (conversation_id, member_index, name, address, for_preview) values "
                            "(4242, " + std::to_string(i) + ", 'Member', 'member@example.test', 0);").c_str(),
                 nullptr, nullptr, nullptr);
  sqlite3_exec(store.db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  auto text_copy = [](sqlite3_stmt *stmt, int column) {
    const unsigned char *t = sqlite3_column_text(stmt, column);
    if (!t) return;
    size_t n = (size_t)sqlite3_column_bytes(stmt, column);
    auto *out = static_cast<char *>(small_alloc(n + 1));
    memcpy(out, t, n + 1);
    benchmark::DoNotOptimize(out);
    small_free(out);
  };
  for (auto _ : state) {
    sqlite3_exec(store.db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    sqlite3_stmt *row = store.statement("conversation-select");
    sqlite3_bind_int64(row, 1, (int64_t)BENCH_CONVERSATION);
    if (sqlite3_step(row) == SQLITE_ROW) text_copy(row, 2);
    sqlite3_stmt *members = store.statement("member-select");
    sqlite3_bind_int64(members, 1, (int64_t)BENCH_CONVERSATION);
    sqlite3_bind_int(members, 2, 0);
    while (sqlite3_step(members) == SQLITE_ROW)
      for (int column : {3, 5}) text_copy(members, column);
    sqlite3_stmt *messages = store.statement("message-select-recent");
    sqlite3_bind_int64(messages, 1, (int64_t)BENCH_CONVERSATION);
    while (sqlite3_step(messages) == SQLITE_ROW) {
      // The columns the store reads of a text message: the common ones,
      // origin and text, and the metadata (the row's last column).
      for (int column = 1; column < 8; column++) benchmark::DoNotOptimize(sqlite3_column_int64(messages, column));
      text_copy(messages, 8);
      benchmark::DoNotOptimize(sqlite3_column_type(messages, 39));
    }
    sqlite3_stmt *contacts = store.statement("contacts-select");
    sqlite3_bind_int64(contacts, 1, (int64_t)BENCH_CONVERSATION);
    while (sqlite3_step(contacts) == SQLITE_ROW) {
    }
    sqlite3_exec(store.db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * IM_STORE_RECENT_MESSAGES);
  label(state);
}

}  // namespace

#define STORE_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
STORE_BENCH(BM_kv_store);
STORE_BENCH(BM_kv_plain_sqlite);
STORE_BENCH(BM_datastore_single);
STORE_BENCH(BM_datastore_single_plain_sqlite);
STORE_BENCH(BM_datastore_grouped);
STORE_BENCH(BM_datastore_grouped_plain_sqlite);

#define IM_STORE_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)
IM_STORE_BENCH(BM_im_search_view);
IM_STORE_BENCH(BM_im_search_view_plain_sqlite);
IM_STORE_BENCH(BM_im_store_messages);
IM_STORE_BENCH(BM_im_store_messages_plain_sqlite);
IM_STORE_BENCH(BM_im_load_conversation);
IM_STORE_BENCH(BM_im_load_conversation_plain_sqlite);

BENCHMARK_MAIN();
