// One producer and one consumer moving audio-sized chunks: the thread-safe
// byte ring against a std::deque<uint8_t> under a std::mutex and condition
// variable, both bounded to the same capacity.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/qzc/ds/ringbuf.h"

namespace {
// Each iteration of transfer builds a fresh ring, starts a producer thread and drains the ring on
// the calling thread, so building the ring and starting and joining the thread are part of the
// measured time. Both ring types offer the same blocking write and read, which is all the template
// relies on.
constexpr size_t TOTAL = 8 << 20;
constexpr size_t CAPACITY = 16384;

struct deque_ring {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> q;
  void write(const uint8_t *p, size_t n) {
    std::unique_lock<std::mutex> l(m);
    // The subtraction cannot wrap, because this wait keeps q.size() at or below CAPACITY. A chunk
    // larger than CAPACITY would wait forever.
    cv.wait(l, [&] { return CAPACITY - q.size() >= n; });
    q.insert(q.end(), p, p + n);
    // Reader and writer share one condition variable, so each side wakes all waiters and the
    // predicates sort out who goes on.
    cv.notify_all();
  }
  void read(uint8_t *p, size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return q.size() >= n; });
    std::copy(q.begin(), q.begin() + static_cast<long>(n), p);
    q.erase(q.begin(), q.begin() + static_cast<long>(n));
    cv.notify_all();
  }
};

struct byte_ring {
  ts_byte_ringbuf r;
  byte_ring() { ts_byte_ringbuf_init(&r, CAPACITY); }
  ~byte_ring() { ts_byte_ringbuf_destroy(&r); }
  void write(const uint8_t *p, size_t n) { ts_byte_ringbuf_write_blocking(&r, p, n); }
  void read(uint8_t *p, size_t n) { ts_byte_ringbuf_read_blocking(&r, p, n); }
};

template <typename Ring>
void transfer(benchmark::State &state) {
  size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Ring ring;
    std::thread producer([&] {
      uint8_t buf[4096] = {};
      // Both loops round up alike: at 960 bytes that is 8739 chunks, 8389440 bytes, so the reader
      // never waits for a chunk that is not written.
      for (size_t done = 0; done < TOTAL; done += chunk) ring.write(buf, chunk);
    });
    uint8_t buf[4096];
    for (size_t done = 0; done < TOTAL; done += chunk) ring.read(buf, chunk);
    producer.join();
    benchmark::DoNotOptimize(buf[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}
}  // namespace

// Chunks must not exceed the 4096-byte buffers in transfer. Wall time is used because the calling
// thread's CPU time would miss the producer's work.
BENCHMARK(transfer<byte_ring>)->Arg(64)->Arg(960)->Arg(4096)->UseRealTime();
BENCHMARK(transfer<deque_ring>)->Arg(64)->Arg(960)->Arg(4096)->UseRealTime();
BENCHMARK_MAIN();
