/*
 * Runs key-value store calls on one worker thread per store and hands the results back on the
 * caller's loop. A public call checks its arguments, copies what it needs into an operation record
 * and queues it on pending under queue_guard; the worker pops records in order and runs them
 * against the blocking store. A record with a callback then moves to finished, under
 * finished_guard, where deliver calls back and frees it; one without is freed by the worker. A
 * close or delete is the last record a store accepts, after which the worker or the loop frees the
 * store.
 */
#include "phone/datastore/kv_store_async.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/os_exit.h"

namespace {

// Stores still open, closed and waited for at process exit: a reply the
// phone loop already gave (settings_set, say) must not lose its write.
os_lock open_stores_lock;
// Initialised by the first kv_store_async_open, so it may be touched only once a store has been
// listed. Like the flag below and each store's listed field, it is guarded by open_stores_lock.
dlist open_stores;
bool exit_handler_registered;

// Steps back from the embedded link to the record that holds it. If open_link sat at offset 40, a
// link at 0x1028 would give the store at 0x1000.
kv_store_async *store_of_link(dlist_node *link) {
  return reinterpret_cast<kv_store_async *>(reinterpret_cast<char *>(link) - offsetof(kv_store_async, open_link));
}

// The listed flag covers stores that were never listed, as when open fails halfway, and those
// start_close already took off. Without it a second removal would work on stale links.
void unlist(kv_store_async *store) {
  os_lock_obtain(&open_stores_lock);
  if (store->listed) {
    dlist_remove_i(&open_stores, &store->open_link);
    store->listed = false;
  }
  os_lock_release(&open_stores_lock);
}

// The size counts the terminator, so "abc" takes 4 bytes. The text must not be null; a null return
// means the allocation failed.
char *copy_text(const char *text) {
  size_t n = strlen(text) + 1;
  auto *out = (char *)small_alloc(n);
  if (out) memcpy(out, text, n);
  return out;
}

// Fields that were not used are null and go to small_free as they are. data is either the copy
// made for an insert or the buffer a get put there.
void free_op(kv_store_op *op) {
  small_free(op->table);
  small_free(op->key);
  small_free(op->data);
  small_free(op);
}

// Makes an operation record with copies of the table name and key.
error_code make_op(int32_t kind, int32_t value_type, const char *table, const char *key,
                   kv_store_op_callback callback, void *argument, kv_store_op **out) {
  *out = nullptr;
  auto *op = (kv_store_op *)small_alloc(sizeof(kv_store_op));
  if (!op) return ERROR_OUT_OF_MEMORY;
  // Zeroing comes before anything can fail, because free_op below may be given a half-built
  // record.
  memset(op, 0, sizeof *op);
  op->status = ERROR_TRY_AGAIN;
  op->kind = kind;
  op->value_type = value_type;
  op->callback = callback;
  op->callback_argument = argument;
  // A null table or key stays null and is no error; only a failed copy of one that was given is.
  if ((table && !(op->table = copy_text(table))) || (key && !(op->key = copy_text(key)))) {
    free_op(op);
    return ERROR_OUT_OF_MEMORY;
  }
  *out = op;
  return ERROR_SUCCESS;
}

// Takes over the record either way: it is queued, or freed when the store is closing. Callers must
// not touch op afterwards, since the worker may already have run and freed it.
error_code submit(kv_store_async *store, kv_store_op *op) {
  os_cond_obtain(&store->queue_guard);
  if (store->closing) {
    os_cond_release(&store->queue_guard);
    free_op(op);
    return ERROR_END_OF_FILE;
  }
  // Set in the same locked step that queues the record, so nothing can get in behind a close or
  // delete. The worker can therefore stop after it without looking at the queue again.
  if (op->kind == KV_OP_CLOSE || op->kind == KV_OP_DELETE) store->closing = true;
  dlist_push_back_i(&store->pending, op);
  os_cond_signal(&store->queue_guard);
  os_cond_release(&store->queue_guard);
  return ERROR_SUCCESS;
}

// The null store check here also serves the public calls that make none of their own, such as the
// gets, the removes and the close.
error_code queue_simple(kv_store_async *store, int32_t kind, int32_t value_type, const char *table,
                        const char *key, kv_store_op_callback callback, void *argument) {
  if (!store) return ERROR_INVALID_ARGUMENT;
  kv_store_op *op;
  error_code err = make_op(kind, value_type, table, key, callback, argument, &op);
  return err != ERROR_SUCCESS ? err : submit(store, op);
}

// Owns data from the moment of the call: it is freed here if no record can be made, by submit if
// the store is closing, or with the record after the operation. Callers never free their copy,
// whatever is returned.
error_code queue_insert(kv_store_async *store, const char *table, const char *key, int32_t value_type,
                        int64_t integer, void *data, uint32_t length, kv_store_op_callback callback,
                        void *argument) {
  kv_store_op *op;
  error_code err = make_op(KV_OP_INSERT, value_type, table, key, callback, argument, &op);
  if (err != ERROR_SUCCESS) {
    small_free(data);
    return err;
  }
  op->integer = integer;
  op->data = data;
  op->length = length;
  return submit(store, op);
}

const char *table_of(const kv_store_op *op) { return op->table ? op->table : KV_DEFAULT_TABLE; }

// Lives on the stack of run_op, which relies on the enumeration being over when
// kv_store_tbl_enumerate returns.
struct enumerate_context {
  kv_store_async *store;
  kv_store_op *op;
};

// Runs on the worker thread, not on the loop, so an entry callback must guard whatever it shares
// with the loop's thread. After the last entry comes one more call with a null key and the total:
// three entries give the counts 1, 2, 3 and 3.
void enumerate_entry(kv_store *, int32_t count, const char *key, const kv_store_value *value, void *argument) {
  auto *c = static_cast<enumerate_context *>(argument);
  if (c->op->entry_callback) c->op->entry_callback(c->store, count, key, value, c->op->entry_argument);
}

// A failure here does not reach the caller of kv_store_async_open. The store falls back to memory,
// so later operations work but their data is gone once it closes; only a failure of the second
// attempt hits the assertion.
void run_open(kv_store_async *store) {
  error_code err = kv_store_open(&store->file, store->version, &store->store);
  if (err == ERROR_SUCCESS) return;
  char name[4 * PATH_CHARS + 1];
  QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_WARNING, "Failed to open kv_store %s, err = %p{error}, trying \":memory:\"",
         path_cstr(&store->file, name, sizeof name), &err);
  // Overwrites the real path, so the warning that names it has to be logged first.
  path_init_cstr(&store->file, ":memory:");
  err = kv_store_open(&store->file, store->version, &store->store);
  QZ_ASSERT(err == ERROR_SUCCESS, "Failed to open kv_store %s, err = %p{error}",
            path_cstr(&store->file, name, sizeof name), &err);
}

// Results land in the record itself, where the kv_store_op_ getters find them during the callback.
error_code run_get(kv_store *s, kv_store_op *op) {
  const char *table = table_of(op);
  switch (op->value_type) {
    case KV_VALUE_INT: return kv_store_tbl_get_int64(s, table, op->key, &op->integer);
    case KV_VALUE_TEXT: return kv_store_tbl_get_text(s, table, op->key, reinterpret_cast<char **>(&op->data));
    default: return kv_store_tbl_get_blob(s, table, op->key, &op->data, &op->length);
  }
}

// Text is passed without a length and so ends at its first zero byte; a blob carries op->length
// and may contain zero bytes.
error_code run_insert(kv_store *s, kv_store_op *op) {
  const char *table = table_of(op);
  switch (op->value_type) {
    case KV_VALUE_INT: return kv_store_tbl_insert_int64(s, table, op->key, op->integer);
    case KV_VALUE_TEXT: return kv_store_tbl_insert_text(s, table, op->key, static_cast<const char *>(op->data));
    default: return kv_store_tbl_insert_blob(s, table, op->key, op->data, op->length);
  }
}

// Runs one operation; true when it ended the store.
bool run_op(kv_store_async *store, kv_store_op *op) {
  kv_store *s = store->store;
  error_code err = ERROR_SUCCESS;
  // Gets and inserts are the kinds queued with a value type, and they leave before the switch. The
  // test on value_type depends on KV_VALUE_NONE being zero; otherwise a remove would end up in
  // run_get.
  if (op->kind != KV_OP_OPEN && op->kind != KV_OP_CLOSE && op->kind != KV_OP_DELETE && op->value_type) {
    err = op->kind == KV_OP_INSERT ? run_insert(s, op) : run_get(s, op);
    op->status = err;
    return false;
  }
  switch (op->kind) {
    case KV_OP_OPEN: run_open(store); break;
    case KV_OP_CLOSE:
    case KV_OP_DELETE:
      err = op->kind == KV_OP_CLOSE ? kv_store_close(s) : kv_store_delete(s);
      // Cleared whatever the result, so free_store does not close the same store again.
      store->store = nullptr;
      op->status = err;
      return true;
    case KV_OP_REMOVE: err = kv_store_tbl_remove(s, table_of(op), op->key); break;
    case KV_OP_REMOVE_ALL: err = kv_store_tbl_remove_all_from_table(s, table_of(op)); break;
    case KV_OP_CREATE_TABLE: err = kv_store_create_table(s, table_of(op)); break;
    case KV_OP_DELETE_TABLE: err = kv_store_delete_table(s, table_of(op)); break;
    case KV_OP_ENUMERATE: {
      enumerate_context c = {store, op};
      err = kv_store_tbl_enumerate(s, table_of(op), enumerate_entry, &c);
      break;
    }
    default: QZ_ASSERT(false, "Unhandled operation type: %d", op->kind);
  }
  op->status = err;
  return false;
}

// Unlisting comes first because it waits for open_stores_lock: a start_close in progress on
// another thread is then done with the record before it is torn down.
void free_store(kv_store_async *store) {
  unlist(store);
  if (store->store) kv_store_close(store->store);
  qzloop_sync_event_unregister(store->loop, &store->finished_event);
  os_cond_destroy(&store->queue_guard);
  os_lock_deinit(&store->finished_guard);
  small_free(store);
}

// Operations run with neither guard held, so a caller can queue more work while a slow one is
// under way.
void *worker(void *argument) {
  auto *store = static_cast<kv_store_async *>(argument);
  for (;;) {
    os_cond_obtain(&store->queue_guard);
    while (dlist_empty(&store->pending)) os_cond_wait(&store->queue_guard);
    auto *op = static_cast<kv_store_op *>(dlist_pop_front(&store->pending));
    os_cond_release(&store->queue_guard);
    bool ended = run_op(store, op);
    if (op->callback) {
      // From here the record belongs to the loop. deliver may free it as soon as the guard is
      // released, so nothing further down may read op on this path.
      os_lock_obtain(&store->finished_guard);
      dlist_push_back_i(&store->finished, op);
      qzloop_sync_event_signal(&store->finished_event);
      os_lock_release(&store->finished_guard);
    } else {
      // Nobody else will hear of it.
      if (op->status != ERROR_SUCCESS && !(op->kind == KV_OP_GET && op->status == ERROR_NOT_FOUND))
        QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_WARNING, "kv_store_async operation %d on %s failed: %p{error}",
               op->kind, op->key ? op->key : table_of(op), &op->status);
      free_op(op);
    }
    if (ended) break;
  }
  // Decides who frees the store. If completions are waiting, the loop must do it after delivering
  // them, so the flag is set and the event signalled under the guard that deliver also takes. If
  // none are left, the worker does it.
  os_lock_obtain(&store->finished_guard);
  bool deliveries_left = !dlist_empty(&store->finished);
  if (deliveries_left) {
    store->destroy_on_loop = true;
    qzloop_sync_event_signal(&store->finished_event);
  }
  os_lock_release(&store->finished_guard);
  if (!deliveries_left) free_store(store);
  return nullptr;
}

// Keeps finished_guard through the callbacks, so the worker waits with its next completion until
// this batch is done. A callback can still queue operations, because submit takes only
// queue_guard.
void deliver(qzloop_sync_event_waitable *, void *argument) {
  auto *store = static_cast<kv_store_async *>(argument);
  os_lock_obtain(&store->finished_guard);
  kv_store_op *op;
  while ((op = static_cast<kv_store_op *>(dlist_head(&store->finished))) != nullptr) {
    op->callback(op, op->callback_argument);
    dlist_remove_i(&store->finished, op);
    free_op(op);
  }
  // Reset while the guard is held and the list is empty: a completion added later signals again
  // and is not lost.
  qzloop_sync_event_reset(&store->finished_event);
  // Copied before the release, since a worker that finds nothing left to deliver may free the
  // store right after it.
  bool destroy = store->destroy_on_loop;
  os_lock_release(&store->finished_guard);
  if (destroy) free_store(store);
}

// Queues the close of a store taken off the exit list and gives its thread.
// Called under open_stores_lock, which keeps the worker from freeing the
// record meanwhile.
error_code start_close(kv_store_async *store, qz_thread *thread) {
  // Taken off whatever the close returns. Otherwise close_all_at_exit, which looks at the head
  // each time, could meet the same store forever.
  if (store->listed) {
    dlist_remove_i(&open_stores, &store->open_link);
    store->listed = false;
  }
  *thread = store->thread;
  error_code err = kv_store_async_close(store, nullptr, nullptr);
  // ERROR_END_OF_FILE means a close or delete was queued earlier. The thread is ending anyway, so
  // the caller can join it as after a fresh close.
  return err == ERROR_END_OF_FILE ? ERROR_SUCCESS : err;
}

// Takes one store per pass and starts again from the head, since the list may change in between.
// Each close goes behind the writes already queued, so the join returns only after they have run.
void close_all_at_exit(void *) {
  for (;;) {
    os_lock_obtain(&open_stores_lock);
    dlist_node *link = open_stores.head;
    qz_thread thread = 0;
    error_code err = link ? start_close(store_of_link(link), &thread) : ERROR_SUCCESS;
    // Must come before the join: the worker's free_store takes this lock in unlist, and joining
    // while holding it would leave both threads waiting.
    os_lock_release(&open_stores_lock);
    if (!link) return;
    if (err == ERROR_SUCCESS) qz_thread_join(thread, nullptr);
  }
}

// Lets a form that requires a table name refuse null, which further down would silently select the
// default table. Callers use the result as a truth value, with ERROR_SUCCESS as zero.
error_code check_table(const char *table) { return table ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT; }

}  // namespace

// Returns once the thread is started, not once the file is open, so success says nothing about the
// file. Callbacks arrive only while the given loop is being run. On an error *out stays null.
error_code kv_store_async_open(const path *file, int64_t version, qzloop *loop, kv_store_async **out) {
  *out = nullptr;
  char name[4 * PATH_CHARS + 1];
  path_cstr(file, name, sizeof name);
  auto *store = (kv_store_async *)small_alloc(sizeof(kv_store_async));
  if (!store) {
    error_code err = ERROR_OUT_OF_MEMORY;
    QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_WARNING, "Failed to alloc kv_store_async for %s, err = %p{error}", name, &err);
    return err;
  }
  memset(static_cast<void *>(store), 0, sizeof *store);
  path_init_clone(&store->file, file);
  store->version = version;
  os_cond_init(&store->queue_guard);
  os_lock_init(&store->finished_guard);
  dlist_init(&store->pending);
  dlist_init(&store->finished);
  store->loop = loop;
  error_code err = qzloop_sync_event_register(loop, deliver, store, &store->finished_event);
  if (err != ERROR_SUCCESS) {
    QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_WARNING, "Failed to register qzloop_sync_event for %s, err = %p{error}",
           name, &err);
    // Undone by hand, because free_store would unregister an event that was never registered.
    os_cond_destroy(&store->queue_guard);
    os_lock_deinit(&store->finished_guard);
    small_free(store);
    return err;
  }
  // Queued before the thread exists and before the caller has the store, so it is sure to run
  // first and later operations find store->store set.
  err = kv_store_async_open_op(store);
  if (err != ERROR_SUCCESS) {
    QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_WARNING, "Failed to create kv_store_async open operation for %s, err = %p{error}",
           name, &err);
    free_store(store);
    return err;
  }
  err = qz_thread_create(&store->thread, worker, store, "kv_store_async", -1);
  if (err != ERROR_SUCCESS) {
    QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_WARNING, "Failed to create kv_store_async thread for %s, err = %p{error}",
           name, &err);
    // With no worker, nobody else would free the queued open record. It is the only one, as the
    // store has not been handed out.
    free_op(static_cast<kv_store_op *>(dlist_pop_front(&store->pending)));
    free_store(store);
    return err;
  }
  os_lock_obtain(&open_stores_lock);
  // One handler serves every store, so the list is set up and the handler registered on the first
  // successful open only.
  if (!exit_handler_registered) {
    exit_handler_registered = true;
    dlist_init(&open_stores);
    os_on_exit(close_all_at_exit, nullptr);
  }
  dlist_push_back_i(&open_stores, &store->open_link);
  store->listed = true;
  os_lock_release(&open_stores_lock);
  *out = store;
  return ERROR_SUCCESS;
}

error_code kv_store_async_open_op(kv_store_async *store) {
  return queue_simple(store, KV_OP_OPEN, KV_VALUE_NONE, nullptr, nullptr, nullptr, nullptr);
}

// Once this succeeds the caller must treat the store as gone, since it is freed after its last
// operation without further notice.
error_code kv_store_async_close(kv_store_async *store, kv_store_op_callback callback, void *argument) {
  return queue_simple(store, KV_OP_CLOSE, KV_VALUE_NONE, nullptr, nullptr, callback, argument);
}

// Joins the worker, so earlier operations have run on return, but their callbacks may still be
// due. In that case the store stays allocated until the loop runs deliver.
error_code kv_store_async_close_blocking(kv_store_async *store) {
  if (!store) return ERROR_INVALID_ARGUMENT;
  // The record may be freed by the worker as soon as the close runs.
  qz_thread thread;
  os_lock_obtain(&open_stores_lock);
  error_code err = start_close(store, &thread);
  os_lock_release(&open_stores_lock);
  return err != ERROR_SUCCESS ? err : qz_thread_join(thread, nullptr);
}

error_code kv_store_async_delete(kv_store_async *store, kv_store_op_callback callback, void *argument) {
  return queue_simple(store, KV_OP_DELETE, KV_VALUE_NONE, nullptr, nullptr, callback, argument);
}

error_code kv_store_tbl_async_insert_int(kv_store_async *store, const char *table, const char *key, int64_t value,
                                         kv_store_op_callback callback, void *argument) {
  if (!store || check_table(table) || !key) return ERROR_INVALID_ARGUMENT;
  return queue_insert(store, table, key, KV_VALUE_INT, value, nullptr, 0, callback, argument);
}

error_code kv_store_async_insert_int(kv_store_async *store, const char *key, int64_t value,
                                     kv_store_op_callback callback, void *argument) {
  if (!store || !key) return ERROR_INVALID_ARGUMENT;
  return queue_insert(store, nullptr, key, KV_VALUE_INT, value, nullptr, 0, callback, argument);
}

error_code kv_store_tbl_async_insert_text(kv_store_async *store, const char *table, const char *key,
                                          const char *text, kv_store_op_callback callback, void *argument) {
  if (!store || check_table(table) || !key) return ERROR_INVALID_ARGUMENT;
  // Null text skips the copy and comes back as ERROR_OUT_OF_MEMORY, the same code as a failed
  // allocation.
  char *copy = text ? copy_text(text) : nullptr;
  if (!copy) return ERROR_OUT_OF_MEMORY;
  return queue_insert(store, table, key, KV_VALUE_TEXT, 0, copy, 0, callback, argument);
}

error_code kv_store_async_insert_text(kv_store_async *store, const char *key, const char *text,
                                      kv_store_op_callback callback, void *argument) {
  if (!store || !key) return ERROR_INVALID_ARGUMENT;
  char *copy = text ? copy_text(text) : nullptr;
  if (!copy) return ERROR_OUT_OF_MEMORY;
  return queue_insert(store, nullptr, key, KV_VALUE_TEXT, 0, copy, 0, callback, argument);
}

// Joins the pieces into one buffer, so the caller may reuse its memory on return. A null table is
// accepted because the forms without a table come through here too. For lengths 2, 0 and 2, total
// is 4 and the two copies land at offsets 0 and 2.
error_code kv_store_tbl_async_insert_blob_v(kv_store_async *store, const char *table, const char *key,
                                            const kv_store_blob_piece *pieces, size_t count,
                                            kv_store_op_callback callback, void *argument) {
  if (!store || !key || (count && !pieces)) return ERROR_INVALID_ARGUMENT;
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    if (!pieces[i].data && pieces[i].length) return ERROR_INVALID_ARGUMENT;
    // The record keeps the length as uint32_t, and the cast at the end depends on this check. A
    // first piece of 4294967295 bytes passes; one byte more makes 4294967296 and is refused.
    if (__builtin_add_overflow(total, pieces[i].length, &total) || total > UINT32_MAX)
      return ERROR_INVALID_ARGUMENT;
  }
  // An empty blob still gets one byte, so a null result can only mean that memory ran out.
  auto *copy = (char *)small_alloc(total ? total : 1);
  if (!copy) return ERROR_OUT_OF_MEMORY;
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    // Skipped for empty pieces, whose pointer may be null: memcpy must not be given null even for
    // zero bytes.
    if (pieces[i].length) memcpy(copy + at, pieces[i].data, pieces[i].length);
    at += pieces[i].length;
  }
  return queue_insert(store, table, key, KV_VALUE_BLOB, 0, copy, (uint32_t)total, callback, argument);
}

error_code kv_store_async_insert_blob_v(kv_store_async *store, const char *key, const kv_store_blob_piece *pieces,
                                        size_t count, kv_store_op_callback callback, void *argument) {
  return kv_store_tbl_async_insert_blob_v(store, nullptr, key, pieces, count, callback, argument);
}

error_code kv_store_tbl_async_insert_blob(kv_store_async *store, const char *table, const char *key,
                                          const void *bytes, uint32_t length, kv_store_op_callback callback,
                                          void *argument) {
  if (check_table(table)) return ERROR_INVALID_ARGUMENT;
  kv_store_blob_piece piece = {bytes, length};
  return kv_store_tbl_async_insert_blob_v(store, table, key, &piece, 1, callback, argument);
}

error_code kv_store_async_insert_blob(kv_store_async *store, const char *key, const void *bytes, uint32_t length,
                                      kv_store_op_callback callback, void *argument) {
  kv_store_blob_piece piece = {bytes, length};
  return kv_store_tbl_async_insert_blob_v(store, nullptr, key, &piece, 1, callback, argument);
}

// Makes two functions per type: for int, kv_store_tbl_async_get_int, which insists on a table, and
// kv_store_async_get_int, which reads the default one. The type queued here later decides which
// getter may read the result.
#define KV_GET_FORMS(suffix, type)                                                                          \
  error_code kv_store_tbl_async_get_##suffix(kv_store_async *store, const char *table, const char *key,    \
                                             kv_store_op_callback callback, void *argument) {              \
    if (check_table(table) || !key) return ERROR_INVALID_ARGUMENT;                                         \
    return queue_simple(store, KV_OP_GET, type, table, key, callback, argument);                           \
  }                                                                                                         \
  error_code kv_store_async_get_##suffix(kv_store_async *store, const char *key, kv_store_op_callback callback, \
                                         void *argument) {                                                  \
    if (!key) return ERROR_INVALID_ARGUMENT;                                                                \
    return queue_simple(store, KV_OP_GET, type, nullptr, key, callback, argument);                          \
  }
KV_GET_FORMS(int, KV_VALUE_INT)
KV_GET_FORMS(text, KV_VALUE_TEXT)
KV_GET_FORMS(blob, KV_VALUE_BLOB)
#undef KV_GET_FORMS

error_code kv_store_tbl_async_remove(kv_store_async *store, const char *table, const char *key,
                                     kv_store_op_callback callback, void *argument) {
  if (check_table(table) || !key) return ERROR_INVALID_ARGUMENT;
  return queue_simple(store, KV_OP_REMOVE, KV_VALUE_NONE, table, key, callback, argument);
}

error_code kv_store_async_remove(kv_store_async *store, const char *key, kv_store_op_callback callback,
                                 void *argument) {
  if (!key) return ERROR_INVALID_ARGUMENT;
  return queue_simple(store, KV_OP_REMOVE, KV_VALUE_NONE, nullptr, key, callback, argument);
}

error_code kv_store_tbl_async_remove_all_from_table(kv_store_async *store, const char *table,
                                                    kv_store_op_callback callback, void *argument) {
  if (check_table(table)) return ERROR_INVALID_ARGUMENT;
  return queue_simple(store, KV_OP_REMOVE_ALL, KV_VALUE_NONE, table, nullptr, callback, argument);
}

error_code kv_store_async_remove_all_from_table(kv_store_async *store, kv_store_op_callback callback,
                                                void *argument) {
  return queue_simple(store, KV_OP_REMOVE_ALL, KV_VALUE_NONE, nullptr, nullptr, callback, argument);
}

// Only a null name is refused at once. A malformed one such as "a-b" is queued and comes back as
// the status of the operation.
error_code kv_store_async_create_table(kv_store_async *store, const char *table, kv_store_op_callback callback,
                                       void *argument) {
  if (check_table(table)) return ERROR_INVALID_ARGUMENT;
  return queue_simple(store, KV_OP_CREATE_TABLE, KV_VALUE_NONE, table, nullptr, callback, argument);
}

error_code kv_store_async_delete_table(kv_store_async *store, const char *table, kv_store_op_callback callback,
                                       void *argument) {
  if (check_table(table)) return ERROR_INVALID_ARGUMENT;
  return queue_simple(store, KV_OP_DELETE_TABLE, KV_VALUE_NONE, table, nullptr, callback, argument);
}

// Builds its record directly, because the entry callback must be in place before submit hands the
// record to the worker. entry_callback runs for each entry on the worker, callback once on the
// loop afterwards.
error_code kv_store_tbl_async_enumerate(kv_store_async *store, const char *table,
                                        kv_store_async_entry_callback entry_callback, void *entry_argument,
                                        kv_store_op_callback callback, void *argument) {
  if (!store) return ERROR_INVALID_ARGUMENT;
  kv_store_op *op;
  error_code err = make_op(KV_OP_ENUMERATE, KV_VALUE_NONE, table, nullptr, callback, argument, &op);
  if (err != ERROR_SUCCESS) return err;
  op->entry_callback = entry_callback;
  op->entry_argument = entry_argument;
  return submit(store, op);
}

error_code kv_store_async_enumerate(kv_store_async *store, kv_store_async_entry_callback entry_callback,
                                    void *entry_argument, kv_store_op_callback callback, void *argument) {
  return kv_store_tbl_async_enumerate(store, nullptr, entry_callback, entry_argument, callback, argument);
}

error_code kv_store_op_status(const kv_store_op *op) { return op->status; }

namespace {

// Checks kind, then type, then outcome. An insert gives ERROR_NOT_SUPPORTED, a text get read as
// int gives ERROR_WRONG_TYPE even if the key was missing, and only a matching get shows its own
// status, such as ERROR_NOT_FOUND.
error_code op_result(const kv_store_op *op, int32_t type) {
  if (op->kind != KV_OP_GET) return ERROR_NOT_SUPPORTED;
  if (op->value_type != type) return ERROR_WRONG_TYPE;
  return op->status;
}

}  // namespace

error_code kv_store_op_int(const kv_store_op *op, int64_t *value) {
  error_code err = op_result(op, KV_VALUE_INT);
  if (err == ERROR_SUCCESS) *value = op->integer;
  return err;
}

// Lends the record's own buffer, which is freed right after the completion callback returns; a
// caller that wants to keep the text must copy it. The same holds for kv_store_op_blob.
error_code kv_store_op_text(const kv_store_op *op, const char **text) {
  error_code err = op_result(op, KV_VALUE_TEXT);
  if (err == ERROR_SUCCESS) *text = static_cast<const char *>(op->data);
  return err;
}

error_code kv_store_op_blob(const kv_store_op *op, const void **bytes, uint32_t *length) {
  error_code err = op_result(op, KV_VALUE_BLOB);
  if (err == ERROR_SUCCESS) {
    *bytes = op->data;
    *length = op->length;
  }
  return err;
}

void kv_store_async_free(void *pointer) { small_free(pointer); }
