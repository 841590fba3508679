// The event loop beside libevent and libuv: a one-byte ping-pong over a
// socketpair, and many timers started and fired.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <vector>

#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"

namespace {

constexpr int ROUND_TRIPS = 1000;

struct pair_fds {
  int fd[2];
  pair_fds() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd); }
  ~pair_fds() {
    close(fd[0]);
    close(fd[1]);
  }
};

struct pingpong {
  int a, b;
  int trips = 0;
  bool done() const { return trips >= ROUND_TRIPS; }
  void on_a() {
    char c;
    if (read(a, &c, 1) == 1 && ++trips < ROUND_TRIPS) benchmark::DoNotOptimize(write(a, &c, 1));
  }
  void on_b() {
    char c;
    if (read(b, &c, 1) == 1) benchmark::DoNotOptimize(write(b, &c, 1));
  }
  void start() {
    trips = 0;
    benchmark::DoNotOptimize(write(a, "x", 1));
  }
};

void BM_PingPong_qzloop(benchmark::State &state) {
  pair_fds p;
  pingpong pp{p.fd[0], p.fd[1]};
  qzloop *loop;
  qzloop_create(&loop);
  qzloop_waitable wa{}, wb{};
  qzloop_waitable_register(loop, pp.a, 1, QZLOOP_READABLE,
                           [](qzloop_waitable *, int64_t, int, int, void *x) { static_cast<pingpong *>(x)->on_a(); }, &pp, &wa);
  qzloop_waitable_register(loop, pp.b, 1, QZLOOP_READABLE,
                           [](qzloop_waitable *, int64_t, int, int, void *x) { static_cast<pingpong *>(x)->on_b(); }, &pp, &wb);
  for (auto _ : state) {
    pp.start();
    while (!pp.done()) qzloop_step(loop, -1);
  }
  state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
  qzloop_waitable_unregister(loop, &wa);
  qzloop_waitable_unregister(loop, &wb);
  qzloop_destroy(loop);
}
BENCHMARK(BM_PingPong_qzloop);

void BM_PingPong_libevent(benchmark::State &state) {
  pair_fds p;
  pingpong pp{p.fd[0], p.fd[1]};
  event_base *base = event_base_new();
  event *ea = event_new(base, pp.a, EV_READ | EV_PERSIST, [](evutil_socket_t, short, void *x) { static_cast<pingpong *>(x)->on_a(); }, &pp);
  event *eb = event_new(base, pp.b, EV_READ | EV_PERSIST, [](evutil_socket_t, short, void *x) { static_cast<pingpong *>(x)->on_b(); }, &pp);
  event_add(ea, nullptr);
  event_add(eb, nullptr);
  for (auto _ : state) {
    pp.start();
    while (!pp.done()) event_base_loop(base, EVLOOP_ONCE);
  }
  state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
  event_free(ea);
  event_free(eb);
  event_base_free(base);
}
BENCHMARK(BM_PingPong_libevent);

void BM_PingPong_libuv(benchmark::State &state) {
  pair_fds p;
  pingpong pp{p.fd[0], p.fd[1]};
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_poll_t pa, pb;
  uv_poll_init(&loop, &pa, pp.a);
  uv_poll_init(&loop, &pb, pp.b);
  pa.data = pb.data = &pp;
  uv_poll_start(&pa, UV_READABLE, [](uv_poll_t *h, int, int) { static_cast<pingpong *>(h->data)->on_a(); });
  uv_poll_start(&pb, UV_READABLE, [](uv_poll_t *h, int, int) { static_cast<pingpong *>(h->data)->on_b(); });
  for (auto _ : state) {
    pp.start();
    while (!pp.done()) uv_run(&loop, UV_RUN_ONCE);
  }
  state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
  uv_close(reinterpret_cast<uv_handle_t *>(&pa), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&pb), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
BENCHMARK(BM_PingPong_libuv);

// Timers: state.range(0) timers started with no delay, then fired.
void BM_Timers_qzloop(benchmark::State &state) {
  const int64_t n = state.range(0);
  qzloop *loop;
  qzloop_create(&loop);
  std::vector<qzloop_timer> timers(n);
  for (auto &t : timers) qzloop_timer_create(loop, "bench", &t);
  int64_t fired = 0;
  for (auto _ : state) {
    fired = 0;
    for (int64_t i = 0; i < n; i++)
      qzloop_timer_schedule_rel(&timers[i], 0, [](qzloop_timer *, void *f) { ++*static_cast<int64_t *>(f); }, &fired);
    while (fired < n) qzloop_step(loop, 0);
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (auto &t : timers) qzloop_timer_destroy(&t);
  qzloop_destroy(loop);
}

void BM_Timers_libevent(benchmark::State &state) {
  const int64_t n = state.range(0);
  event_base *base = event_base_new();
  int64_t fired = 0;
  std::vector<event *> events(n);
  for (auto &e : events) e = evtimer_new(base, [](evutil_socket_t, short, void *f) { ++*static_cast<int64_t *>(f); }, &fired);
  for (auto _ : state) {
    fired = 0;
    timeval now{0, 0};
    for (int64_t i = 0; i < n; i++) evtimer_add(events[i], &now);
    while (fired < n) event_base_loop(base, EVLOOP_NONBLOCK);
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (auto *e : events) event_free(e);
  event_base_free(base);
}

// A libuv loop with n timers whose data is one shared counter.
struct uv_timers {
  uv_loop_t loop;
  int64_t fired = 0;
  std::vector<uv_timer_t> timers;
  explicit uv_timers(int64_t n) : timers(n) {
    uv_loop_init(&loop);
    for (auto &t : timers) {
      uv_timer_init(&loop, &t);
      t.data = &fired;
    }
  }
  ~uv_timers() {
    for (auto &t : timers) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  static void count(uv_timer_t *t) { ++*static_cast<int64_t *>(t->data); }
};

void BM_Timers_libuv(benchmark::State &state) {
  const int64_t n = state.range(0);
  uv_timers u(n);
  for (auto _ : state) {
    u.fired = 0;
    for (int64_t i = 0; i < n; i++) uv_timer_start(&u.timers[i], uv_timers::count, 0, 0);
    while (u.fired < n) uv_run(&u.loop, UV_RUN_NOWAIT);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Timers_qzloop)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timers_libevent)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timers_libuv)->Arg(100000)->Unit(benchmark::kMillisecond);

// How timer scheduling scales with the order of expiries (all already due,
// so one step fires them): range(1) 1 ascending, 2 the latest first and then
// ascending, 3 random.
std::vector<int64_t> timer_offsets(int64_t n, int64_t order) {
  std::vector<int64_t> offsets(n);
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    offsets[i] = order == 1 ? i : order == 2 ? (i == 0 ? n : i) : static_cast<int64_t>(x % n);
  }
  return offsets;
}

void BM_TimerOrder_qzloop(benchmark::State &state) {
  const int64_t n = state.range(0);
  const std::vector<int64_t> offsets = timer_offsets(n, state.range(1));
  qzloop *loop;
  qzloop_create(&loop);
  std::vector<qzloop_timer> timers(n);
  for (auto &t : timers) qzloop_timer_create(loop, "bench", &t);
  int64_t fired = 0;
  for (auto _ : state) {
    fired = 0;
    qz_time base = qzloop_now(loop) - qz_dur_from_ms(2 * n);
    for (int64_t i = 0; i < n; i++)
      qzloop_timer_schedule_abs(&timers[i], base + qz_dur_from_ms(offsets[i]),
                                [](qzloop_timer *, void *f) { ++*static_cast<int64_t *>(f); }, &fired);
    while (fired < n) qzloop_step(loop, 0);
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (auto &t : timers) qzloop_timer_destroy(&t);
  qzloop_destroy(loop);
}

void BM_TimerOrder_libuv(benchmark::State &state) {
  const int64_t n = state.range(0);
  const std::vector<int64_t> offsets = timer_offsets(n, state.range(1));
  uv_timers u(n);
  for (auto _ : state) {
    u.fired = 0;
    // libuv takes deadlines relative to its cached time: moving that back
    // makes every deadline already due, as in the row above.
    uv_update_time(&u.loop);
    u.loop.time -= static_cast<uint64_t>(2 * n);
    for (int64_t i = 0; i < n; i++) uv_timer_start(&u.timers[i], uv_timers::count, static_cast<uint64_t>(offsets[i]), 0);
    while (u.fired < n) uv_run(&u.loop, UV_RUN_NOWAIT);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_TimerOrder_qzloop)->ArgsProduct({{1000, 10000, 100000}, {1, 2, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerOrder_libuv)->ArgsProduct({{1000, 10000, 100000}, {1, 2, 3}})->Unit(benchmark::kMillisecond);

// Cancel-heavy: n timers with random future deadlines, each rescheduled once
// and then cancelled, none firing.
void BM_TimerCancel_qzloop(benchmark::State &state) {
  const int64_t n = state.range(0);
  const std::vector<int64_t> offsets = timer_offsets(n, 3);
  qzloop *loop;
  qzloop_create(&loop);
  std::vector<qzloop_timer> timers(n);
  for (auto &t : timers) qzloop_timer_create(loop, "bench", &t);
  auto never = [](qzloop_timer *, void *) {};
  for (auto _ : state) {
    qz_time base = qzloop_now(loop) + qz_dur_from_ms(60000);
    for (int64_t i = 0; i < n; i++) qzloop_timer_schedule_abs(&timers[i], base + qz_dur_from_ms(offsets[i]), never, nullptr);
    for (int64_t i = 0; i < n; i++)
      qzloop_timer_schedule_abs(&timers[i], base + qz_dur_from_ms(offsets[n - 1 - i]), never, nullptr);
    for (int64_t i = 0; i < n; i++) qzloop_timer_cancel(&timers[offsets[i]]);
    for (auto &t : timers) qzloop_timer_cancel(&t);
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (auto &t : timers) qzloop_timer_destroy(&t);
  qzloop_destroy(loop);
}

void BM_TimerCancel_libuv(benchmark::State &state) {
  const int64_t n = state.range(0);
  const std::vector<int64_t> offsets = timer_offsets(n, 3);
  uv_timers u(n);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; i++) uv_timer_start(&u.timers[i], uv_timers::count, 60000 + static_cast<uint64_t>(offsets[i]), 0);
    for (int64_t i = 0; i < n; i++)
      uv_timer_start(&u.timers[i], uv_timers::count, 60000 + static_cast<uint64_t>(offsets[n - 1 - i]), 0);
    for (int64_t i = 0; i < n; i++) uv_timer_stop(&u.timers[offsets[i]]);
    for (auto &t : u.timers) uv_timer_stop(&t);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_TimerCancel_qzloop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerCancel_libuv)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
