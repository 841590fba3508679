// Stand-in until the local store is built: the least that lets the phone
// model run. Nothing is stored; every store opens, reads find nothing.
#include "phone/datastore/datastore_worker.h"
#include "phone/datastore/kv_store_async.h"

#define QZ_STANDIN __attribute__((weak))

namespace {
struct standin_store {
  int unused;
} the_store;
struct standin_worker {
  int unused;
} the_worker;
}  // namespace

QZ_STANDIN error_code kv_store_async_open(const path *, int32_t, qzloop *, kv_store_async **store) {
  *store = reinterpret_cast<kv_store_async *>(&the_store);
  return ERROR_SUCCESS;
}
QZ_STANDIN error_code kv_store_async_close(kv_store_async *, kv_store_async_callback, void *) {
  return ERROR_SUCCESS;
}
QZ_STANDIN error_code datastore_worker_create(qzloop *, const path *, datastore_worker **worker) {
  *worker = reinterpret_cast<datastore_worker *>(&the_worker);
  return ERROR_SUCCESS;
}
QZ_STANDIN uint64_t datastore_worker_cancel_all(datastore_worker *) { return 0; }
QZ_STANDIN uint64_t datastore_worker_clear(datastore_worker *) { return 0; }
