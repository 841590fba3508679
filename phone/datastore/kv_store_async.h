#pragma once
// The settings store on a worker thread of its own ("kv_store_async"), so
// that threads that must not block can read and write settings. Operations
// run in queue order; completions run on the loop given at open.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/path.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_sync.h"
#include "phone/datastore/kv_store.h"

enum : int32_t {
  KV_OP_OPEN = 0,
  KV_OP_CLOSE = 1,
  KV_OP_DELETE = 2,
  KV_OP_INSERT = 3,
  KV_OP_GET = 4,
  KV_OP_REMOVE = 5,
  KV_OP_REMOVE_ALL = 6,
  KV_OP_CREATE_TABLE = 7,
  KV_OP_DELETE_TABLE = 8,
  KV_OP_ENUMERATE = 9,
};

enum : int32_t {
  KV_VALUE_NONE = 0,
  KV_VALUE_INT = 1,
  KV_VALUE_TEXT = 2,
  KV_VALUE_BLOB = 3,
};

struct kv_store_async;
struct kv_store_op;

typedef void (*kv_store_op_callback)(kv_store_op *op, void *argument);
// Entry callback of an enumeration, on the worker thread: each entry with a
// running count, then once more with the total and no key.
typedef void (*kv_store_async_entry_callback)(kv_store_async *store, int32_t count, const char *key,
                                              const kv_store_value *value, void *argument);

struct kv_store_op {
  dlist_node link;
  error_code status;  // ERROR_TRY_AGAIN until the worker ran it
  char *table;        // null: the default table
  char *key;
  int32_t kind;
  int32_t value_type;
  int64_t integer;
  void *data;  // text or blob: the store's copy for an insert, the result of a get
  uint32_t length;
  kv_store_op_callback callback;
  void *callback_argument;
  kv_store_async_entry_callback entry_callback;
  void *entry_argument;
};

struct kv_store_async {
  path file;
  int64_t version;
  kv_store *store;
  qz_thread thread;
  os_cond queue_guard;
  bool closing;
  dlist pending;
  os_lock finished_guard;
  dlist finished;
  qzloop *loop;
  qzloop_sync_event_waitable finished_event;
  // Under finished_guard: the worker has ended with completions still to
  // deliver, so the delivery on the loop frees the record.
  bool destroy_on_loop;
  dlist_node open_link;  // in the list of stores drained at exit
  bool listed;
};

// One piece of a gathered blob.
struct kv_store_blob_piece {
  const void *data;
  size_t length;
};

error_code kv_store_async_open(const path *file, int64_t version, qzloop *loop, kv_store_async **store);
error_code kv_store_async_open_op(kv_store_async *store);
error_code kv_store_async_close(kv_store_async *store, kv_store_op_callback callback, void *argument);
error_code kv_store_async_close_blocking(kv_store_async *store);
error_code kv_store_async_delete(kv_store_async *store, kv_store_op_callback callback, void *argument);

error_code kv_store_tbl_async_insert_int(kv_store_async *store, const char *table, const char *key, int64_t value,
                                         kv_store_op_callback callback, void *argument);
error_code kv_store_async_insert_int(kv_store_async *store, const char *key, int64_t value,
                                     kv_store_op_callback callback, void *argument);
error_code kv_store_tbl_async_insert_text(kv_store_async *store, const char *table, const char *key,
                                          const char *text, kv_store_op_callback callback, void *argument);
error_code kv_store_async_insert_text(kv_store_async *store, const char *key, const char *text,
                                      kv_store_op_callback callback, void *argument);
error_code kv_store_tbl_async_insert_blob(kv_store_async *store, const char *table, const char *key,
                                          const void *bytes, uint32_t length, kv_store_op_callback callback,
                                          void *argument);
error_code kv_store_async_insert_blob(kv_store_async *store, const char *key, const void *bytes, uint32_t length,
                                      kv_store_op_callback callback, void *argument);
error_code kv_store_tbl_async_insert_blob_v(kv_store_async *store, const char *table, const char *key,
                                            const kv_store_blob_piece *pieces, size_t count,
                                            kv_store_op_callback callback, void *argument);
error_code kv_store_async_insert_blob_v(kv_store_async *store, const char *key, const kv_store_blob_piece *pieces,
                                        size_t count, kv_store_op_callback callback, void *argument);
error_code kv_store_tbl_async_get_int(kv_store_async *store, const char *table, const char *key,
                                      kv_store_op_callback callback, void *argument);
error_code kv_store_async_get_int(kv_store_async *store, const char *key, kv_store_op_callback callback,
                                  void *argument);
error_code kv_store_tbl_async_get_text(kv_store_async *store, const char *table, const char *key,
                                       kv_store_op_callback callback, void *argument);
error_code kv_store_async_get_text(kv_store_async *store, const char *key, kv_store_op_callback callback,
                                   void *argument);
error_code kv_store_tbl_async_get_blob(kv_store_async *store, const char *table, const char *key,
                                       kv_store_op_callback callback, void *argument);
error_code kv_store_async_get_blob(kv_store_async *store, const char *key, kv_store_op_callback callback,
                                   void *argument);
error_code kv_store_tbl_async_remove(kv_store_async *store, const char *table, const char *key,
                                     kv_store_op_callback callback, void *argument);
error_code kv_store_async_remove(kv_store_async *store, const char *key, kv_store_op_callback callback,
                                 void *argument);
error_code kv_store_tbl_async_remove_all_from_table(kv_store_async *store, const char *table,
                                                    kv_store_op_callback callback, void *argument);
error_code kv_store_async_remove_all_from_table(kv_store_async *store, kv_store_op_callback callback,
                                                void *argument);
error_code kv_store_async_create_table(kv_store_async *store, const char *table, kv_store_op_callback callback,
                                       void *argument);
error_code kv_store_async_delete_table(kv_store_async *store, const char *table, kv_store_op_callback callback,
                                       void *argument);
error_code kv_store_tbl_async_enumerate(kv_store_async *store, const char *table,
                                        kv_store_async_entry_callback entry_callback, void *entry_argument,
                                        kv_store_op_callback callback, void *argument);
error_code kv_store_async_enumerate(kv_store_async *store, kv_store_async_entry_callback entry_callback,
                                    void *entry_argument, kv_store_op_callback callback, void *argument);

// Reading a finished operation inside its completion callback.
error_code kv_store_op_status(const kv_store_op *op);
error_code kv_store_op_int(const kv_store_op *op, int64_t *value);
error_code kv_store_op_text(const kv_store_op *op, const char **text);
error_code kv_store_op_blob(const kv_store_op *op, const void **bytes, uint32_t *length);
void kv_store_async_free(void *pointer);
