#include "codecs/video/h264/common/h264_processor_idle.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The kernel counts in ticks of 10 ms: a look of 30 ms gives each processor
// three, enough to tell mostly idle from mostly taken.
constexpr auto kLook = std::chrono::milliseconds(30);
// Codecs are made in bursts (a call's encoder and decoders): one look serves them.
constexpr auto kHold = std::chrono::seconds(2);

bool read_proc_stat(const cpu_set_t *allowed, h264_processor_times_t *out) {
  FILE *f = fopen("/proc/stat", "r");
  if (!f) return false;
  // The processors' lines come first; the rest (interrupt counts) can be long.
  char text[16384];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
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
  const uint64_t idle = after.idle - before.idle, total = after.total - before.total;
  c.busy = total > 0 && after.idle >= before.idle && after.total >= before.total && idle * 2 < total;
  c.known = true;
  c.allowed = allowed;
  c.when = std::chrono::steady_clock::now();
  return c.busy;
}
