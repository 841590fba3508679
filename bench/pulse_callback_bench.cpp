// The "pulse" device io's callbacks against a private PulseAudio server
// (null sink, pipe source fed 10 ms at a time): how far each play and
// record callback strays from the 10 ms period (p50, p99, max) and how
// many heap allocations the process, and the thread that runs the
// callbacks, make once the streams run. The run lasts BENCH_SECONDS
// (default 60).
//
//   build/release/bench/pulse_callback_bench


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "codecs/io/io_audio.h"
#include "tests/support/pulse_server.h"

namespace {


struct timing {
  std::mutex lock;
  std::vector<double> play_ms, record_ms;
  std::chrono::steady_clock::time_point last_play, last_record;
  bool have_play = false, have_record = false;
  bool measuring = false;
  // The callback thread's own allocations at its first and latest measured
  // play callback.
  uint64_t thread_first = 0, thread_last = 0;

  static void note(std::vector<double> *v, std::chrono::steady_clock::time_point *last, bool *have) {
    const auto now = std::chrono::steady_clock::now();
    if (*have) v->push_back(std::chrono::duration<double, std::milli>(now - *last).count());
    *last = now;
    *have = true;
  }
  static void on_play(void *u, io_audio_frame_t *f) {
    auto *t = static_cast<timing *>(u);
    audio_silence(f);
    std::lock_guard<std::mutex> g(t->lock);
    if (!t->measuring) return;
    if (!t->have_play) t->thread_first = thread_allocations;
    note(&t->play_ms, &t->last_play, &t->have_play);
    t->thread_last = thread_allocations;
  }
  static void on_record(void *u, io_audio_frame_t *) {
    auto *t = static_cast<timing *>(u);
    std::lock_guard<std::mutex> g(t->lock);
    if (t->measuring) note(&t->record_ms, &t->last_record, &t->have_record);
  }
};

void report(const char *what, std::vector<double> v) {
  if (v.empty()) {
    printf("%s: no callbacks\n", what);
    return;
  }
  for (double &x : v) x = std::fabs(x - 10.0);
  std::sort(v.begin(), v.end());
  printf("%-8s callbacks %6zu  |interval - 10 ms|: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, v.size() + 1,
         v[v.size() / 2], v[v.size() * 99 / 100], v.back());
}

}  // namespace


int main() {
  const char *env = getenv("BENCH_SECONDS");
  const int seconds = env != nullptr ? atoi(env) : 60;
  pulse_server server({"spk0"}, {"mic0"});
  if (!server.ok()) {
    fprintf(stderr, "pulseaudio did not start\n");
    return 1;
  }
  io_t io{};
  timing t;
  // Room for every interval, so that the measuring allocates nothing.
  t.play_ms.reserve(static_cast<size_t>(seconds) * 200 + 1000);
  t.record_ms.reserve(static_cast<size_t>(seconds) * 200 + 1000);
  if (io_create(&io, IO_TYPE_AUDIO_DUPLEX, "pulse") != ERROR_SUCCESS ||
      io_attach_audio_callback(&io, timing::on_record, timing::on_play, &t, nullptr) != ERROR_SUCCESS ||
      io_new_open(&io) != ERROR_SUCCESS) {
    fprintf(stderr, "the pulse io did not open\n");
    return 1;
  }
  std::vector<int16_t> chunk(480, 100);
  auto next = std::chrono::steady_clock::now();
  // One second to settle, then the measured run.
  for (int i = 0; i < 100; i++) {
    server.feed(0, chunk.data(), chunk.size());
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  const uint64_t alloc_before = allocations.load();
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.measuring = true;
  }
  for (int i = 0; i < seconds * 100; i++) {
    server.feed(0, chunk.data(), chunk.size());
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.measuring = false;
  }
  const uint64_t alloc_after = allocations.load();
  io_new_close(&io);
  io_destroy(&io);
  printf("pulse io over %d s on a private pulseaudio (48 kHz, 480-sample callbacks)\n", seconds);
  report("play", t.play_ms);
  report("record", t.record_ms);
  printf("heap allocations in the process while running: %.1f per second (all threads, libpulse's own included)\n",
         static_cast<double>(alloc_after - alloc_before) / seconds);
  printf("heap allocations on the callback thread (the io's callbacks and libpulse's mainloop): %llu in %d s\n",
         static_cast<unsigned long long>(t.thread_last - t.thread_first), seconds);
  return 0;
}
