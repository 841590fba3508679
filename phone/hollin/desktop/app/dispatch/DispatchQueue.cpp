#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <future>

void DispatchQueue::sync(const DispatchWork &work) {
  std::promise<void> done;
  async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

WorkerPool::WorkerPool(std::string name, unsigned threads, std::chrono::milliseconds idleEnd)
    : name_(std::move(name)), limit_(std::max(threads, 1u)), idleEnd_(idleEnd) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  gone_.wait(lock, [this] { return ended_.size() == threads_.size(); });
  joinEnded();
}

void WorkerPool::async(DispatchWork work) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(work));
  joinEnded();
  // Each waiting thread takes one item; those left over get a new thread.
  if (items_.size() > waiting_ && threads_.size() < limit_) {
    threads_.emplace_back([this] {
      // The kernel keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      run();
    });
  }
  ready_.notify_one();
}

unsigned WorkerPool::threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(threads_.size() - ended_.size());
}

void WorkerPool::joinEnded() {
  for (std::thread::id id : ended_)
    for (auto t = threads_.begin(); t != threads_.end(); ++t)
      if (t->get_id() == id) {
        // It has let go of the lock for the last time.
        t->join();
        threads_.erase(t);
        break;
      }
  ended_.clear();
}

void WorkerPool::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return items_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    waiting_++;
    const bool given = ready_.wait_for(lock, idleEnd_, [this] { return stopping_ || !items_.empty(); });
    waiting_--;
    // Items given before the end still run: a log line queued last is written.
    if (items_.empty()) {
      if (!given || stopping_) break;
      continue;
    }
    DispatchWork work = std::move(items_.front());
    items_.pop_front();
    busy_++;
    lock.unlock();
    work();
    lock.lock();
    busy_--;
    if (items_.empty() && busy_ == 0) idle_.notify_all();
  }
  ended_.push_back(std::this_thread::get_id());
  gone_.notify_all();
}

DispatchQueue &globalQueue(DispatchQos qos) {
  // Never destroyed: at exit, an item waiting for the core must not hold
  // the process until its reply comes.
  static std::array<WorkerPool *, 5> pools;
  static std::once_flag made[5];
  static const char *const names[] = {"global.bg", "global.utility", "global.default", "global.initiated",
                                      "global.interact"};
  const size_t i = static_cast<size_t>(qos);
  std::call_once(made[i], [&] {
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    pools[i] = new WorkerPool(names[i], cores);
  });
  return *pools[i];
}
