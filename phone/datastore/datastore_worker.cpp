#include "phone/datastore/datastore_worker.h"

#include <algorithm>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_exit.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/time/qz_time.h"

namespace qz::phone::datastore {

namespace {

// How long the exit waits for queued operations before it gives up on them:
// less than the supervisor's 4 s between its SIGTERM and its SIGKILL, so
// that a stuck disk still lets the core end by itself.
constexpr int64_t EXIT_DRAIN_MS = 3000;
// The most finished operations that wait for one signal to the loop, and
// the longest an operation may take, or the first of them wait, to gather.
constexpr int SIGNAL_BATCH = 16;
constexpr int64_t GATHER_US = 500;

int64_t elapsed_ms(qz_time start) { return (time_internal_clock() - start) / time_internal_clock_mhz / 1000; }

}  // namespace

datastore_worker::datastore_worker(qzloop *loop, const path *folder)
    : completion_(loop, [this] { finish_ops(); }), connection_(folder) {
  os_cond_init(&queue_guard_);
}

int64_t datastore_worker::submit(datastore_op_ref op) {
  os_cond_obtain(&queue_guard_);
  int64_t id = next_id++;
  op->id = id;
  QZ_DEBUG(DEBUG_DATASTORE, "Operation(%s[op=%lld]) submitted", op->name().c_str(), (long long)id);
  queue_.push_back(std::move(op));
  os_cond_broadcast(&queue_guard_);
  os_cond_release(&queue_guard_);
  return id;
}

datastore_op_ref datastore_worker::next_op() {
  os_cond_obtain(&queue_guard_);
  while (queue_.empty()) os_cond_wait(&queue_guard_);
  datastore_op_ref op = std::move(queue_.front());
  queue_.pop_front();
  running_ = true;
  os_cond_release(&queue_guard_);
  return op;
}

void datastore_worker::run() {
  for (;;) {
    datastore_op_ref op = next_op();
    qz_time start = time_internal_clock();
    if (connection_.begin() == ERROR_SUCCESS) {
      connection_.execute(op);
      if (op->result != ERROR_SUCCESS)
        connection_.rollback();
      else if (connection_.commit() != ERROR_SUCCESS)
        op->result = ERROR_IO;
    } else {
      // Without a transaction nothing may run: its changes could not be
      // undone with the others.
      op->result = ERROR_IO;
    }
    long long ms = elapsed_ms(start);
    if (op->result != ERROR_SUCCESS)
      QZ_WARN(DEBUG_DATASTORE, "Operation(%s[op=%lld],duration=%lldms) failed: %p{error}", op->name().c_str(),
              (long long)op->id, ms, &op->result);
    else
      QZ_DEBUG(DEBUG_DATASTORE, "Operation(%s[op=%lld],duration=%lldms) ok", op->name().c_str(),
               (long long)op->id, ms);
    connection_.release_statements();
    os_lock_obtain(&finished_lock_);
    finished_.push_back(op);
    os_lock_release(&finished_lock_);
    op.reset();
    os_cond_obtain(&queue_guard_);
    const bool more = !queue_.empty();
    os_cond_release(&queue_guard_);
    // While more operations wait and each takes a moment, finished ones
    // gather for one wake-up of the loop, a few at a time and never for
    // long: on a fast disk, waking the loop for each costs both threads more
    // than the operation itself. A slow operation is signalled at once, so a
    // completion waits at most for the one operation that follows it.
    // Signalling after the list's lock is free spares the loop a wait on it;
    // signalling before the worker counts as idle keeps an exit that waited
    // for it from racing the signal.
    const qz_time now = time_internal_clock();
    if (unsignalled_++ == 0) first_unsignalled_ = now;
    const bool gather = more && unsignalled_ < SIGNAL_BATCH && now - start < qz_dur_from_us(GATHER_US) &&
                        now - first_unsignalled_ < qz_dur_from_us(GATHER_US);
    if (!gather) {
      unsignalled_ = 0;
      completion_.signal();
    }
    os_cond_obtain(&queue_guard_);
    running_ = false;
    os_cond_broadcast(&queue_guard_);
    os_cond_release(&queue_guard_);
  }
}

size_t datastore_worker::wait_idle(qz_time deadline) {
  os_cond_obtain(&queue_guard_);
  while ((!queue_.empty() || running_) && os_cond_wait_timeout(&queue_guard_, deadline) != ERROR_TIMEOUT) {
  }
  size_t left = queue_.size() + (running_ ? 1 : 0);
  os_cond_release(&queue_guard_);
  return left;
}

void datastore_worker::finish_ops() {
  completion_.reset();
  std::vector<datastore_op_ref> taken;
  os_lock_obtain(&finished_lock_);
  taken.swap(finished_);
  os_lock_release(&finished_lock_);
  for (auto &op : taken) {
    finish_op(op);
    op.reset();
  }
}

void datastore_worker::finish_op(const datastore_op_ref &op) {
  bool cancelled = op->id < cancel_below;
  auto at = std::remove(cancel_list.begin(), cancel_list.end(), op->id);
  if (at != cancel_list.end()) {
    cancelled = true;
    cancel_list.erase(at, cancel_list.end());
  }
  if (cancelled) {
    QZ_DEBUG(DEBUG_DATASTORE, "Operation(%s[op=%lld]) was cancelled", op->name().c_str(), (long long)op->id);
    op->finish(ERROR_CANCELLED);
  } else {
    op->finish(op->result);
  }
}

void datastore_worker::cancel(int64_t id) { cancel_list.push_back(id); }

int64_t datastore_worker::cancel_all() {
  os_cond_obtain(&queue_guard_);
  int64_t below = next_id;
  os_cond_release(&queue_guard_);
  QZ_DEBUG(DEBUG_DATASTORE, "Cancelling all operations [op.id < %lld]", (long long)below);
  cancel_below = below;
  return below;
}

std::string datastore_transaction::name() const {
  std::string text = "transaction(";
  for (size_t i = 0; i < children.size(); i++) {
    if (i) text += ", ";
    text += children[i]->name();
  }
  return text + ")";
}

error_code datastore_transaction::exec(datastore *connection) {
  for (const auto &child : children) {
    child->execute(connection);
    if (child->result != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_DATASTORE, "transaction[op=%lld] child (%s) failed, err = %p{error}", (long long)id,
              child->name().c_str(), &child->result);
      return child->result;
    }
  }
  return ERROR_SUCCESS;
}

void datastore_transaction::finish(error_code code) {
  for (const auto &child : children) child->finish(code);
}

error_code datastore_clear::exec(datastore *connection) {
  for (const char *sql : datastore_clear_statements) {
    int rc = sqlite3_exec(connection->handle(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      QZ_WARN(DEBUG_DATASTORE, "%s failed: %d (%s)", sql, rc, sqlite3_errmsg(connection->handle()));
      return ERROR_IO;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace qz::phone::datastore

namespace {

using namespace qz::phone::datastore;

std::shared_ptr<datastore_transaction> transaction_;

void *worker_thread(void *argument) { static_cast<datastore_worker *>(argument)->run(); }

// An answer the loop already gave may rest on a write still queued: give
// the worker a bounded time to finish before the process goes.
void drain_at_exit(void *argument) {
  auto *worker = static_cast<datastore_worker *>(argument);
  size_t left = worker->wait_idle(time_internal_clock() + qz_dur_from_ms(EXIT_DRAIN_MS));
  if (left) QZ_ERROR(DEBUG_DATASTORE, "Exit cut short with %zu operations not done", left);
}

}  // namespace

error_code datastore_worker_create(qzloop *loop, const path *folder, datastore_worker **out) {
  *out = nullptr;
  auto *worker = new datastore_worker(loop, folder);
  qz_thread thread;
  error_code err = qz_thread_create(&thread, worker_thread, worker, "datastore", -1);
  if (err != ERROR_SUCCESS) {
    delete worker;
    return err;
  }
  os_on_exit(drain_at_exit, worker);
  *out = worker;
  return ERROR_SUCCESS;
}

int64_t datastore_worker_submit(datastore_worker *worker, datastore_op_handle *handle) {
  datastore_op_ref op = std::move(handle->op);
  delete handle;
  if (transaction_) {
    transaction_->children.push_back(std::move(op));
    return 0;
  }
  return worker->submit(std::move(op));
}

int64_t datastore_worker_clear(datastore_worker *worker) { return worker->submit(std::make_shared<datastore_clear>()); }

int64_t datastore_worker_cancel_all(datastore_worker *worker) { return worker->cancel_all(); }

datastore_transaction *datastore_transaction_begin() {
  QZ_ASSERT(!transaction_);
  transaction_ = std::make_shared<datastore_transaction>();
  return transaction_.get();
}

int64_t datastore_transaction_commit(datastore_worker *worker) {
  QZ_ASSERT(transaction_);
  int64_t id = worker->submit(transaction_);
  transaction_.reset();
  return id;
}

void datastore_transaction_rollback(datastore_worker *) {
  QZ_ASSERT(transaction_);
  transaction_.reset();
}

void datastore_op_cancel(datastore_worker *worker, int64_t id) { worker->cancel(id); }

void datastore_op_destroy(datastore_op_handle *handle) { delete handle; }

void datastore_destroy() { QZ_ASSERT_FAILED_("false"); }
