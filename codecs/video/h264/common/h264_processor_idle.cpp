#include "codecs/video/h264/common/h264_processor_idle.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// The kernel counts in ticks of 10 ms: a look of 30 ms gives each processor
// three, enough to tell mostly idle from mostly taken.
constexpr auto kLook = std::chrono::milliseconds(30);
// Codecs are made in bursts (a call's encoder and decoders): one look serves them.
constexpr auto kHold = std::chrono::seconds(2);
// Readings of a watch: at 100 ticks a second four processors give a
// hundred ticks between two, and a read of /proc/stat costs microseconds.
constexpr int64_t kWatchGapNs = 250'000'000;

// Read without the C library's buffered files, which allocate: a watch
// reads while a codec runs, which allocates nothing after its start.
bool read_proc_stat(const cpu_set_t *allowed, h264_processor_times_t *out) {
  const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The processors' lines come first; the rest (interrupt counts) can be long.
  char text[16384];
  size_t n = 0;
  while (n < sizeof text - 1) {
    const ssize_t got = read(fd, text + n, sizeof text - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  text[n] = 0;
  return h264_parse_processor_times(text, allowed, out);
}

struct verdict_cache {
  std::mutex lock;
  h264_processor_times_reader reader = read_proc_stat;
  bool known = false;
  bool busy = false;
  cpu_set_t allowed;
  std::chrono::steady_clock::time_point when;
};

verdict_cache &cache() {
  static verdict_cache c;
  return c;
}

h264_processor_times_reader current_reader() {
  verdict_cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.reader;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t ns_per_tick() {
  static const uint64_t ns = [] {
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1'000'000'000u / static_cast<uint64_t>(hz) : 10'000'000u;
  }();
  return ns;
}

}  // namespace

bool h264_parse_processor_times(const char *text, const cpu_set_t *allowed, h264_processor_times_t *out) {
  *out = h264_processor_times_t{};
  bool any = false;
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    // A line cut off by the reader's buffer is not counted.
    if (!end) break;
    if (strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
      char *at;
      const unsigned long cpu = strtoul(line + 3, &at, 10);
      if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, allowed)) {
        // user nice system idle iowait irq softirq steal; guest time is
        // already in user.
        uint64_t t[8] = {};
        for (uint64_t &v : t) v = strtoull(at, &at, 10);
        out->idle += t[3] + t[4];
        for (uint64_t v : t) out->total += v;
        any = true;
      }
    }
    line = end + 1;
  }
  return any;
}

bool h264_processors_taken(const h264_processor_times_t *before, const h264_processor_times_t *after, uint64_t own) {
  if (after->idle < before->idle || after->total < before->total) return false;
  const uint64_t idle = after->idle - before->idle, total = after->total - before->total;
  const uint64_t free = idle + own < total ? idle + own : total;
  return total > 0 && free * 2 < total;
}

void h264_set_processor_times_reader(h264_processor_times_reader reader) {
  verdict_cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.reader = reader ? reader : read_proc_stat;
  c.known = false;
}

bool h264_machine_is_busy() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  verdict_cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  const auto now = std::chrono::steady_clock::now();
  if (c.known && now - c.when < kHold && CPU_EQUAL(&allowed, &c.allowed)) return c.busy;
  h264_processor_times_t before, after;
  if (!c.reader(&allowed, &before)) return false;
  std::this_thread::sleep_for(kLook);
  if (!c.reader(&allowed, &after)) return false;
  c.busy = h264_processors_taken(&before, &after, 0);
  c.known = true;
  c.allowed = allowed;
  c.when = std::chrono::steady_clock::now();
  return c.busy;
}

void h264_processor_watch_init(h264_processor_watch_t *w, bool busy) {
  *w = h264_processor_watch_t{};
  w->busy = busy;
}

bool h264_processor_watch_busy(h264_processor_watch_t *w) {
  const int64_t now = steady_ns();
  if (w->when_ns != 0 && now - w->when_ns < kWatchGapNs) return w->busy;
  cpu_set_t allowed;
  h264_processor_times_t times;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !current_reader()(&allowed, &times)) return w->busy;
  const uint64_t own = process_cpu_ns();
  if (w->when_ns != 0 && CPU_EQUAL(&allowed, &w->allowed))
    w->busy = h264_processors_taken(&w->last, &times, (own - w->own_ns) / ns_per_tick());
  w->last = times;
  w->allowed = allowed;
  w->own_ns = own;
  w->when_ns = now;
  return w->busy;
}
