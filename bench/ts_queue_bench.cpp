// Moving items between threads: the intrusive ts_queue against a queue of
// pointers in a std::deque under a std::mutex and condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/qzc/ds/ts_queue.h"

namespace {
// Times the passing of 200000 item pointers from producer threads to consumer threads, with the
// same transfer template run over either queue type. Each iteration builds a fresh queue and fresh
// threads, so their setup is timed too, and joins them before the queue goes away. The items
// outlive all iterations and are reused.
constexpr int ITEMS = 200000;

struct item {
  slist_node link;
  int value;
};

struct deque_queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<void *> q;
  void push(void *p) {
    {
      std::lock_guard<std::mutex> g(m);
      q.push_back(p);
    }
    // Notified after the lock is released, so the woken consumer need not wait for this thread to
    // let go of it.
    cv.notify_one();
  }
  void *pop_blocking() {
    std::unique_lock<std::mutex> l(m);
    // The predicate covers spurious wake-ups and items pushed before the wait began.
    cv.wait(l, [&] { return !q.empty(); });
    void *p = q.front();
    q.pop_front();
    return p;
  }
};

struct ts_queue_adapter {
  ts_queue q;
  ts_queue_adapter() { ts_queue_init(&q, nullptr, sizeof(item), 0); }
  ~ts_queue_adapter() { ts_queue_destroy(&q); }
  void push(void *p) { ts_queue_push_i(&q, p); }
  void *pop_blocking() { return ts_queue_pop_blocking(&q); }
};

// Producers each push their share of the items; consumers each pop theirs.
template <typename Queue>
void transfer(benchmark::State &state) {
  int producers = static_cast<int>(state.range(0)), consumers = static_cast<int>(state.range(1));
  std::vector<item> items(ITEMS);
  for (auto _ : state) {
    Queue queue;
    std::vector<std::thread> threads;
    long sum = 0;
    std::mutex sum_lock;
    for (int c = 0; c < consumers; c++)
      threads.emplace_back([&, c] {
        long local = 0;
        // The shares must add up to ITEMS exactly, or a consumer would block forever: three
        // consumers would take 66667, 66667 and 66666.
        int n = ITEMS / consumers + (c < ITEMS % consumers ? 1 : 0);
        for (int i = 0; i < n; i++) local += static_cast<item *>(queue.pop_blocking())->value;
        std::lock_guard<std::mutex> g(sum_lock);
        sum += local;
      });
    for (int p = 0; p < producers; p++)
      threads.emplace_back([&, p] {
        // Striding by the producer count gives each index to one producer: with four, the second
        // takes 1, 5, 9 and so on.
        for (int i = p; i < ITEMS; i += producers) {
          items[static_cast<size_t>(i)].value = 1;
          queue.push(&items[static_cast<size_t>(i)]);
        }
      });
    for (auto &t : threads) t.join();
    if (sum != ITEMS) state.SkipWithError("items lost");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}

void BM_ts_queue(benchmark::State &state) { transfer<ts_queue_adapter>(state); }
void BM_mutex_deque(benchmark::State &state) { transfer<deque_queue>(state); }
}  // namespace

// Real time is used because the work happens in other threads while the benchmark's own mostly
// waits in join.
BENCHMARK(BM_ts_queue)->Args({1, 1})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mutex_deque)->Args({1, 1})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
