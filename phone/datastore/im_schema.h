#pragma once
// The file format of im.db: schema version, table statements, migration
// chain and the table of named statements.

#include <cstddef>
#include <cstdint>

#include "base/sqlite/sqlite_helper.h"

namespace qz::phone::datastore {

constexpr int64_t IM_DB_VERSION = 73;
constexpr size_t DATASTORE_TABLE_COUNT = 13;
constexpr size_t DATASTORE_OP_COUNT = 38;

struct datastore_statement {
  const char *name;
  const char *sql;
  int parameters;
};

extern const char *const datastore_tables[DATASTORE_TABLE_COUNT];
extern const datastore_statement datastore_ops[DATASTORE_OP_COUNT];
// The tables a sign-out empties, in order.
extern const char *const datastore_clear_statements[12];

}  // namespace qz::phone::datastore

const sqlite_migration_chain *datastore_get_migrations();
