#pragma once
// The connection to im.db, owned by the datastore worker: opening,
// migrating or rebuilding the file, the transaction of one operation, and
// the named statements the operations use. Only one thread at a time uses
// it (the worker's, once it runs), so SQLite keeps no lock around its calls.

#include <sqlite3.h>

#include <array>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"
#include "base/qzc/wc/qz_wchar.h"
#include "base/sqlite/sqlite_helper.h"
#include "phone/datastore/datastore_op.h"
#include "phone/datastore/im_schema.h"

namespace qz::phone::datastore {

class datastore {
 public:
  explicit datastore(const path *folder);
  ~datastore();
  datastore(const datastore &) = delete;
  datastore &operator=(const datastore &) = delete;

  error_code begin();
  error_code commit();
  error_code rollback();
  error_code execute(const datastore_op_ref &op);
  sqlite3 *handle() const { return handle_; }
  // The named statement, reset and without bindings; null only when SQLite
  // cannot make it for want of memory or a readable file.
  sqlite3_stmt *prepare_statement(const char *name);
  void finalize_statements();
  // Resets every named statement used since the last release, which ends
  // any read it holds, and keeps it prepared: preparing anew cost more than
  // the write.
  void release_statements();
  error_code create_tables();
  // True when im.db could not be used and this run keeps its data in memory.
  bool in_memory() const { return in_memory_; }

 private:
  void open_file(const path *file);
  void open_memory();
  void set_pragmas();

  // The transaction's own statements, prepared once like the named ones.
  enum control : int { CONTROL_BEGIN, CONTROL_COMMIT, CONTROL_ROLLBACK, CONTROL_COUNT };
  // SQLITE_DONE, or the failure (logged).
  int run_control(control which);

  sqlite3 *handle_ = nullptr;
  bool in_transaction_ = false;
  bool in_memory_ = false;
  std::array<sqlite3_stmt *, CONTROL_COUNT> controls_{};
  size_t statement_index(const char *name);

  struct name_slot {
    const char *name;
    size_t index;
  };

  std::array<sqlite3_stmt *, DATASTORE_OP_COUNT> statements_{};
  // Bit i: statement i was handed out since its last release.
  uint64_t used_ = 0;
  static_assert(DATASTORE_OP_COUNT <= 64);
  std::array<name_slot, 16> names_{};
};

int sqlite3_bind_qz_path(sqlite3_stmt *stmt, int index, const path *value);
int sqlite3_bind_text32(sqlite3_stmt *stmt, int index, const qz_wchar *text);
// For columns that must hold a text: each character that has no UTF-8 form
// is bound as U+FFFD instead of the whole text becoming NULL.
int sqlite3_bind_text32_replacing(sqlite3_stmt *stmt, int index, const qz_wchar *text);
// Binds the whole compact JSON text of the tree's root, however long.
int sqlite3_bind_arbitree(sqlite3_stmt *stmt, int index, const arbitree *tree);
char *malloc_string_from_column(sqlite3_stmt *stmt, int column);

}  // namespace qz::phone::datastore
