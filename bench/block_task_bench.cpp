// Dispatch of many small compute tasks: a block-task pool with its worker
// threads against a plain pool of std::threads over a mutex-guarded queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/qzc/os/block_task.h"

namespace {
// Runs 20000 tiny jobs per iteration through two thread pools of equal size and waits until a
// shared counter shows that all have finished. The job is the same for both, so the difference
// between the rows lies in queueing and waking. Each row's pool is built before the timed loop and
// its workers are joined after it.
constexpr int TASKS = 20000;
constexpr int WORKERS = 4;

std::atomic<int> done{0};

error_code small_job(void *data, int arg) {
  auto *sink = static_cast<std::atomic<long> *>(data);
  long acc = 0;
  for (int i = 0; i < 64; i++) acc += (arg ^ i) * 31;
  sink->fetch_add(acc, std::memory_order_relaxed);
  // Release pairs with the acquire in the waiting loops, so once the count reaches TASKS the sum
  // in sink is complete; no job may touch shared data after this.
  done.fetch_add(1, std::memory_order_release);
  return ERROR_SUCCESS;
}

void block_tasks(benchmark::State &state) {
  std::vector<unsigned char> memory(sizeof(block_task) * 256 + 64);
  block_task_pool pool;
  block_task_init(&pool, memory.data(), memory.size());
  block_task_thread workers[WORKERS];
  for (auto &w : workers) block_task_thread_create(&pool, &w, -1);
  std::atomic<long> sink{0};
  for (auto _ : state) {
    done = 0;
    for (int i = 0; i < TASKS; i++) block_task_issue(&pool, "job", small_job, &sink, i, static_cast<uint32_t>(i % 5), 0);
    while (done.load(std::memory_order_acquire) < TASKS) std::this_thread::yield();
  }
  for (auto &w : workers) block_task_thread_join(&pool, &w);
  benchmark::DoNotOptimize(sink.load());
  state.SetItemsProcessed(state.iterations() * TASKS);
}

struct plain_pool {
  struct job {
    error_code (*fn)(void *, int);
    void *data;
    int arg;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<job> q;
  bool stop = false;
  std::vector<std::thread> threads;
  plain_pool() {
    for (int i = 0; i < WORKERS; i++)
      threads.emplace_back([this] {
        for (;;) {
          std::unique_lock<std::mutex> l(m);
          cv.wait(l, [&] { return stop || !q.empty(); });
          // The queue is empty here only when stopping, so it is drained before a worker leaves.
          if (q.empty()) return;
          job j = q.front();
          q.pop_front();
          // Unlocked before the job runs, or the workers would take turns instead of running
          // together.
          l.unlock();
          j.fn(j.data, j.arg);
        }
      });
  }
  ~plain_pool() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
    for (auto &t : threads) t.join();
  }
  void submit(job j) {
    {
      std::lock_guard<std::mutex> g(m);
      q.push_back(j);
    }
    cv.notify_one();
  }
};

void std_threads(benchmark::State &state) {
  plain_pool pool;
  std::atomic<long> sink{0};
  for (auto _ : state) {
    done = 0;
    for (int i = 0; i < TASKS; i++) pool.submit({small_job, &sink, i});
    while (done.load(std::memory_order_acquire) < TASKS) std::this_thread::yield();
  }
  benchmark::DoNotOptimize(sink.load());
  state.SetItemsProcessed(state.iterations() * TASKS);
}
}  // namespace

// Wall time, because the work happens on threads other than the one being measured.
BENCHMARK(block_tasks)->UseRealTime();
BENCHMARK(std_threads)->UseRealTime();
BENCHMARK_MAIN();
