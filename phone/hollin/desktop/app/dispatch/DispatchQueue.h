#pragma once
// Work queues of the user interface. A serial queue runs its items one after
// another on a thread of its own, in the order they were given; the global
// queues run items side by side on a pool per quality of service; the main
// queue runs them on the Qt event loop's thread. Nothing here blocks the
// caller of async().

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using DispatchWork = std::function<void()>;

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(DispatchWork work) = 0;
  // Runs the work and waits for it. Never call it from the queue itself.
  void sync(const DispatchWork &work);
};

// Threads that take items from one list; a serial queue has one thread.
// Threads start as items wait with no thread free, up to the pool's
// number, and end after a while with nothing to do: an idle program keeps
// no thread stacks or allocator arenas for work that came once.
class WorkerPool : public DispatchQueue {
 public:
  // idleEnd: how long a thread waits for an item before it ends.
  WorkerPool(std::string name, unsigned threads, std::chrono::milliseconds idleEnd = std::chrono::seconds(10));
  ~WorkerPool() override;
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;
  void async(DispatchWork work) override;
  const std::string &name() const { return name_; }
  // Waits until every item given so far has run.
  void drain();
  // Threads running now.
  unsigned threads();

 private:
  void run();
  // With the lock held: joins the threads that have ended.
  void joinEnded();
  std::string name_;
  const unsigned limit_;
  const std::chrono::milliseconds idleEnd_;
  std::mutex mutex_;
  std::condition_variable ready_, idle_, gone_;
  std::deque<DispatchWork> items_;
  unsigned busy_ = 0, waiting_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

class SerialQueue : public WorkerPool {
 public:
  explicit SerialQueue(std::string name) : WorkerPool(std::move(name), 1) {}
};

enum class DispatchQos { background, utility, defaultQos, userInitiated, userInteractive };

// The process-wide concurrent queue of a quality of service, made on first use.
DispatchQueue &globalQueue(DispatchQos qos);
