#pragma once
// The asynchronous key-value store: operations run on the store's own
// thread and complete on the loop given at open.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"
#include "base/qzloop/qzloop.h"

struct kv_store_async;
struct kv_store_async_op;
typedef void (*kv_store_async_callback)(kv_store_async_op *operation, void *argument);

error_code kv_store_async_open(const path *file, int32_t version, qzloop *loop, kv_store_async **store);
error_code kv_store_async_close(kv_store_async *store, kv_store_async_callback callback, void *argument);
