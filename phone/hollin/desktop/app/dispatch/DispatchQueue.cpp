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

WorkerPool::WorkerPool(std::string name, unsigned threads) : name_(std::move(name)) {
  for (unsigned i = 0; i < std::max(threads, 1u); i++)
    threads_.emplace_back([this] {
      // The kernel keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      run();
    });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void WorkerPool::async(DispatchWork work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void WorkerPool::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return items_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    // Items given before the end still run: a log line queued last is written.
    if (items_.empty()) return;
    DispatchWork work = std::move(items_.front());
    items_.pop_front();
    busy_++;
    lock.unlock();
    work();
    lock.lock();
    busy_--;
    if (items_.empty() && busy_ == 0) idle_.notify_all();
  }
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
