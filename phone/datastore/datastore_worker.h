#pragma once
// The message and conference store's worker ("im.db" in the data folder).

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"
#include "base/qzloop/qzloop.h"

struct datastore_worker;

error_code datastore_worker_create(qzloop *loop, const path *folder, datastore_worker **worker);
uint64_t datastore_worker_cancel_all(datastore_worker *worker);
uint64_t datastore_worker_clear(datastore_worker *worker);
