// The "pulse" device io's callbacks against a private PulseAudio server
// (null sink, pipe source fed 10 ms at a time): how far each play and
// record callback strays from the 10 ms period (p50, p99, max) and how
// many heap allocations the process, and the thread that runs the
// callbacks, make once the streams run. Its peer, run next on the same
// server for as long: a plain libpulse client with the same streams and
// buffer sizes, each 480 samples it is asked for or handed counted as one
// callback at that moment. Each run lasts BENCH_SECONDS (default 60).
// Both also report the time spent inside each stream handler that libpulse
// calls on its thread (the io's whole handler, with the frames it hands on
// and the libpulse calls it makes) and the allocations made inside them.
//
//   build/release/bench/pulse_callback_bench


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

#include "bench/allocation_counter.h"
#include "codecs/io/io_audio.h"
#include "tests/support/pulse_server.h"

namespace {

// The stream handlers, each called through a trampoline that times it and
// counts the allocations its thread makes inside it.
struct handler_slot {
  // The handler and userdata as they were registered. libpulse is given the slot's address as
  // userdata instead, and the trampoline passes these on.
  pa_stream_request_cb_t real = nullptr;
  void *userdata = nullptr;
};
// A fixed array, because libpulse keeps pointers into it: a slot must not move. Slots are not
// given back, so the table serves 256 registrations per process.
handler_slot slots[256];
std::atomic<int> slots_used{0};

// Written by the trampoline on the callback thread and read by the main thread, hence the lock.
// The capacity reserved for ms in main is also the limit on how many calls are kept.
struct handler_costs {
  std::mutex lock;
  bool measuring = false;
  std::vector<double> ms;
  uint64_t allocations = 0;
} costs;

void trampoline(pa_stream *s, size_t n, void *u) {
  const auto *slot = static_cast<const handler_slot *>(u);
  // The counter is the calling thread's own, so other threads' allocations stay out. Both
  // differences are complete before the lock is taken, which keeps the wait for it and the
  // bookkeeping out of the figures.
  const uint64_t before = thread_allocations;
  const auto start = std::chrono::steady_clock::now();
  slot->real(s, n, slot->userdata);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const uint64_t made = thread_allocations - before;
  std::lock_guard<std::mutex> g(costs.lock);
  // A push_back beyond the capacity would itself allocate and disturb the measurement. A call past
  // that point is dropped together with its allocations, so the times and the count cover the same
  // calls.
  if (!costs.measuring || costs.ms.size() == costs.ms.capacity()) return;
  costs.ms.push_back(ms);
  costs.allocations += made;
}

void *slot_for(pa_stream_request_cb_t cb, void *userdata) {
  // fetch_add gives each caller an index of its own, even from two threads. From the 257th on the
  // result is null, and the wrappers then register the handler directly, unmeasured.
  const int i = slots_used.fetch_add(1);
  if (i >= static_cast<int>(sizeof slots / sizeof slots[0])) return nullptr;
  slots[i].real = cb;
  slots[i].userdata = userdata;
  return &slots[i];
}

void start_costs(bool on) {
  std::lock_guard<std::mutex> g(costs.lock);
  if (on) {
    // clear keeps the capacity, so the one reserve in main serves both runs.
    costs.ms.clear();
    costs.allocations = 0;
  }
  costs.measuring = on;
}

void report_costs(int seconds) {
  std::vector<double> v;
  uint64_t made = 0;
  {
    // Copied under the lock, sorted and printed outside it: the peer's streams still run during
    // its report, and its handlers must not wait for that.
    std::lock_guard<std::mutex> g(costs.lock);
    v = costs.ms;
    made = costs.allocations;
  }
  if (v.empty()) {
    printf("inside the stream handlers: no calls\n");
    return;
  }
  std::sort(v.begin(), v.end());
  // Percentiles are picked by index from the sorted values: of 6000, p50 is v[3000] and p99 is
  // v[5940]. The index stays below the size for every non-empty list.
  printf("inside the stream handlers: %zu calls  p50 %.3f ms  p99 %.3f ms  max %.3f ms; allocations inside them: %llu "
         "in %d s\n",
         v.size(), v[v.size() / 2], v[v.size() * 99 / 100], v.back(), static_cast<unsigned long long>(made), seconds);
}

}  // namespace

// The names follow the linker's --wrap convention: calls to the plain name land in __wrap_, and
// __real_ reaches libpulse's own function. They need C linkage and must stay outside the unnamed
// namespace.
extern "C" void __real_pa_stream_set_write_callback(pa_stream *, pa_stream_request_cb_t, void *);
extern "C" void __real_pa_stream_set_read_callback(pa_stream *, pa_stream_request_cb_t, void *);

extern "C" void __wrap_pa_stream_set_write_callback(pa_stream *s, pa_stream_request_cb_t cb, void *u) {
  // A null callback, which removes a handler, takes no slot and is passed on as it is.
  void *slot = cb != nullptr ? slot_for(cb, u) : nullptr;
  if (slot != nullptr) __real_pa_stream_set_write_callback(s, trampoline, slot);
  else __real_pa_stream_set_write_callback(s, cb, u);
}

extern "C" void __wrap_pa_stream_set_read_callback(pa_stream *s, pa_stream_request_cb_t cb, void *u) {
  void *slot = cb != nullptr ? slot_for(cb, u) : nullptr;
  if (slot != nullptr) __real_pa_stream_set_read_callback(s, trampoline, slot);
  else __real_pa_stream_set_read_callback(s, cb, u);
}

namespace {

// One run's intervals. The callbacks write under the lock and only while measuring is set, so once
// it is cleared the figures stand still and main reads them without locking.
struct timing {
  std::mutex lock;
  std::vector<double> play_ms, record_ms;
  std::chrono::steady_clock::time_point last_play, last_record;
  bool have_play = false, have_record = false;
  bool measuring = false;
  // The callback thread's own allocations at its first and latest measured
  // play callback.
  uint64_t thread_first = 0, thread_last = 0;

  // The caller holds the lock. The first call only sets the mark, so n callbacks leave n - 1
  // intervals.
  static void note(std::vector<double> *v, std::chrono::steady_clock::time_point *last, bool *have) {
    const auto now = std::chrono::steady_clock::now();
    if (*have) v->push_back(std::chrono::duration<double, std::milli>(now - *last).count());
    *last = now;
    *have = true;
  }
  static void on_play(void *u, io_audio_frame_t *f) {
    auto *t = static_cast<timing *>(u);
    // The frame is filled whether or not measuring is on, and before the lock is taken.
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
  // Early and late count alike: intervals of 9.2 and 10.8 ms both become 0.8. v is the function's
  // own copy, so the caller's intervals stay as they were.
  for (double &x : v) x = std::fabs(x - 10.0);
  std::sort(v.begin(), v.end());
  printf("%-8s callbacks %6zu  |interval - 10 ms|: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, v.size() + 1,
         v[v.size() / 2], v[v.size() * 99 / 100], v.back());
}

// The peer: libpulse's threaded main loop with a playback and a record
// stream of 48 kHz mono at the io's buffer sizes.
struct plain_client {
  timing t;
  size_t record_bytes = 0;
  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;
  pa_stream *play = nullptr, *record = nullptr;
  std::vector<uint8_t> silence = std::vector<uint8_t>(65536);

  static void on_write(pa_stream *s, size_t nbytes, void *u) {
    auto *c = static_cast<plain_client *>(u);
    {
      std::lock_guard<std::mutex> g(c->t.lock);
      if (c->t.measuring) {
        if (!c->t.have_play) c->t.thread_first = thread_allocations;
        // 960 bytes are 480 samples of 16 bits, or 10 ms. A request for 1920 bytes counts as two
        // callbacks, the second an interval of almost nothing after the first.
        for (size_t i = 0; i < nbytes / 960; i++) timing::note(&c->t.play_ms, &c->t.last_play, &c->t.have_play);
        c->t.thread_last = thread_allocations;
      }
    }
    while (nbytes > 0) {
      size_t n = std::min(nbytes, c->silence.size());
      // With no free callback libpulse copies the data, so the one zeroed buffer can be written
      // again and again.
      pa_stream_write(s, c->silence.data(), n, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= n;
    }
  }
  static void on_read(pa_stream *s, size_t, void *u) {
    auto *c = static_cast<plain_client *>(u);
    const void *data = nullptr;
    size_t n = 0;
    // Drains all that is readable. An empty peek ends the loop before the drop, as there is then
    // nothing to drop; a hole has a size but no data, and is counted and dropped like the rest.
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) {
      std::lock_guard<std::mutex> g(c->t.lock);
      c->record_bytes += n;
      // What is left below 960 bytes carries over: after fragments of 1000 and 920 bytes, the
      // first gives one callback and leaves 40, which complete the second. The count runs even
      // while not measuring.
      while (c->record_bytes >= 960) {
        c->record_bytes -= 960;
        if (c->t.measuring) timing::note(&c->t.record_ms, &c->t.last_record, &c->t.have_record);
      }
      pa_stream_drop(s);
    }
  }
  static void on_context(pa_context *, void *u) { pa_threaded_mainloop_signal(static_cast<plain_client *>(u)->loop, 0); }
  static void on_stream(pa_stream *, void *u) { pa_threaded_mainloop_signal(static_cast<plain_client *>(u)->loop, 0); }

  // Call with the loop's lock held: the wait releases it while sleeping and takes it back. The
  // state is checked again after every wake-up, since the context and both streams signal the same
  // loop.
  bool wait_ready(pa_stream *s) {
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(st)) return false;
      pa_threaded_mainloop_wait(loop);
    }
  }
  bool open() {
    loop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "peer");
    pa_context_set_state_callback(context, on_context, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Locked before the loop's thread starts, so that no state change can slip in between a check
    // below and its wait.
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    bool ok = true;
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    if (ok) {
      const pa_sample_spec spec = {PA_SAMPLE_S16LE, 48000, 1};
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                        PA_STREAM_INTERPOLATE_TIMING);
      pa_buffer_attr attr;
      // All bits set is the value that leaves a field to the server; only the fields assigned
      // afterwards are asked for. Here these are 1920 bytes (20 ms) as the target and 960 (10 ms)
      // as the smallest request.
      memset(&attr, 0xff, sizeof attr);
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
      attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
      play = pa_stream_new(context, "peer playback", &spec, nullptr);
      pa_stream_set_state_callback(play, on_stream, this);
      // Set before connecting, so that the first request already finds its handler. This call also
      // goes through the wrapper, which is how the peer's handlers get timed.
      pa_stream_set_write_callback(play, on_write, this);
      ok = pa_stream_connect_playback(play, nullptr, &attr, flags, nullptr, nullptr) == 0 && wait_ready(play);
      memset(&attr, 0xff, sizeof attr);
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
      record = pa_stream_new(context, "peer capture", &spec, nullptr);
      pa_stream_set_state_callback(record, on_stream, this);
      pa_stream_set_read_callback(record, on_read, this);
      ok = ok && pa_stream_connect_record(record, nullptr, &attr, flags) == 0 && wait_ready(record);
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }
  ~plain_client() {
    if (loop == nullptr) return;
    // Stopping joins the loop's thread and must be done without holding its lock. After that
    // nothing else runs on these objects, and they are released without locking: streams, then
    // context, then loop.
    pa_threaded_mainloop_stop(loop);
    for (pa_stream *s : {play, record})
      if (s != nullptr) {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
      }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
  }
};

// Feeds the pipe source 10 ms at a time: one second to settle, then
// `seconds` with `t` measuring; the process's allocations meanwhile.
uint64_t feed_and_measure(pulse_server &server, timing &t, int seconds) {
  std::vector<int16_t> chunk(480, 100);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; i++) {
    server.feed(0, chunk.data(), chunk.size());
    // The deadline advances from the previous deadline, not from now, so a late wake-up does not
    // push back the later chunks and the feed keeps its average of 480 samples per 10 ms.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  const uint64_t alloc_before = allocations.load();
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.measuring = true;
  }
  start_costs(true);
  for (int i = 0; i < seconds * 100; i++) {
    server.feed(0, chunk.data(), chunk.size());
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  start_costs(false);
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.measuring = false;
  }
  // Process-wide, so it also takes in whatever this feeding thread allocates between the two
  // readings.
  return allocations.load() - alloc_before;
}

void report_allocations(const timing &t, uint64_t process, int seconds) {
  printf("heap allocations in the process while running: %.1f per second (all threads, libpulse's own included)\n",
         static_cast<double>(process) / seconds);
  // A difference between two readings of the thread's counter, at the first and the latest
  // measured play callback; it includes what the thread allocated between callbacks, not just
  // inside them.
  printf("heap allocations on the callback thread (the callbacks and libpulse's mainloop): %llu in %d s\n",
         static_cast<unsigned long long>(t.thread_last - t.thread_first), seconds);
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
  // Room for every interval and handler call, so that the measuring
  // allocates nothing.
  costs.ms.reserve(static_cast<size_t>(seconds) * 1000 + 1000);
  // Twice the expected 100 callbacks per second, plus a margin: 13000 places for the 6000 or so of
  // a 60-second run.
  t.play_ms.reserve(static_cast<size_t>(seconds) * 200 + 1000);
  t.record_ms.reserve(static_cast<size_t>(seconds) * 200 + 1000);
  if (io_create(&io, IO_TYPE_AUDIO_DUPLEX, "pulse") != ERROR_SUCCESS ||
      io_attach_audio_callback(&io, timing::on_record, timing::on_play, &t, nullptr) != ERROR_SUCCESS ||
      io_new_open(&io) != ERROR_SUCCESS) {
    fprintf(stderr, "the pulse io did not open\n");
    return 1;
  }
  const uint64_t allocated = feed_and_measure(server, t, seconds);
  io_new_close(&io);
  io_destroy(&io);
  printf("pulse io over %d s on a private pulseaudio (48 kHz, 480-sample callbacks)\n", seconds);
  report("play", t.play_ms);
  report("record", t.record_ms);
  report_allocations(t, allocated, seconds);
  // Must come before the peer is measured, because start_costs clears the figures for the next
  // run.
  report_costs(seconds);

  // Declared after the server, so it is destroyed first and disconnects while the server still
  // runs.
  plain_client peer;
  peer.t.play_ms.reserve(static_cast<size_t>(seconds) * 200 + 1000);
  peer.t.record_ms.reserve(static_cast<size_t>(seconds) * 200 + 1000);
  if (!peer.open()) {
    fprintf(stderr, "the plain libpulse client did not open\n");
    return 1;
  }
  const uint64_t peer_allocated = feed_and_measure(server, peer.t, seconds);
  printf("plain libpulse client, the same streams, over %d s on the same server\n", seconds);
  report("play", peer.t.play_ms);
  report("record", peer.t.record_ms);
  report_allocations(peer.t, peer_allocated, seconds);
  report_costs(seconds);
  return 0;
}
