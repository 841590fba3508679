#pragma once
// The single worker of the message store: operations accepted on the loop's
// thread run one at a time on the "datastore" thread, and complete on the
// loop in the same order.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/qzc/os/path.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_sync.h"
#include "phone/datastore/datastore.h"
#include "phone/datastore/datastore_op.h"

namespace qz::phone::datastore {

class datastore_worker {
 public:
  datastore_worker(qzloop *loop, const path *folder);
  datastore_worker(const datastore_worker &) = delete;
  datastore_worker &operator=(const datastore_worker &) = delete;

  int64_t submit(datastore_op_ref op);
  datastore_op_ref next_op();
  [[noreturn]] void run();
  void finish_ops();
  void finish_op(const datastore_op_ref &op);
  void cancel(int64_t id);
  int64_t cancel_all();

  // Waits until nothing is queued or running, at most until the deadline;
  // gives how many operations were still waiting.
  size_t wait_idle(qz_time deadline);
  datastore &connection() { return connection_; }

 private:
  qz::base::qzloop::sync_event_guard completion_;
  datastore connection_;
  os_lock finished_lock_{};
  os_cond queue_guard_;
  std::deque<datastore_op_ref> queue_;
  std::vector<datastore_op_ref> finished_;
  std::vector<int64_t> cancel_list;
  int64_t next_id = 1;
  int64_t cancel_below = 0;
  bool running_ = false;  // under queue_guard_: an operation is between next_op and its hand-over
  // The worker's own: finished operations since its last signal, and when
  // the first of them finished.
  int unsignalled_ = 0;
  qz_time first_unsignalled_ = 0;
};

}  // namespace qz::phone::datastore

using qz::phone::datastore::datastore_op_handle;
using qz::phone::datastore::datastore_transaction;
using qz::phone::datastore::datastore_worker;

error_code datastore_worker_create(qzloop *loop, const path *folder, datastore_worker **worker);
int64_t datastore_worker_submit(datastore_worker *worker, datastore_op_handle *handle);
int64_t datastore_worker_clear(datastore_worker *worker);
int64_t datastore_worker_cancel_all(datastore_worker *worker);
datastore_transaction *datastore_transaction_begin();
int64_t datastore_transaction_commit(datastore_worker *worker);
void datastore_transaction_rollback(datastore_worker *worker);
void datastore_op_cancel(datastore_worker *worker, int64_t id);
void datastore_op_destroy(datastore_op_handle *handle);
[[noreturn]] void datastore_destroy();
