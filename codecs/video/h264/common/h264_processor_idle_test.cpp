// Whether the codecs' processors are busy: judged from the idle time of the
// processors this thread may use, not from the machine's whole load.

#include "codecs/video/h264/common/h264_processor_idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "tests/support/wait.h"

namespace {

// Three processors; the thread may use 1 and 2. Steal counts as taken.
const char kStat[] =
    "cpu  900 0 90 300 0 0 0 0 0 0\n"
    "cpu0 700 0 70 10 0 0 0 0 0 0\n"
    "cpu1 100 0 10 100 20 0 0 5 0 0\n"
    "cpu2 100 0 10 190 0 0 0 0 0 0\n"
    "intr 12345 1 2 3\n"
    "cpu3 1 1 1 1 1 1 1 1 1";  // cut off: not counted

TEST(H264ProcessorIdle, SumsTheAllowedProcessorsLines) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CPU_SET(1, &allowed);
  CPU_SET(2, &allowed);
  CPU_SET(3, &allowed);
  h264_processor_times_t t;
  ASSERT_TRUE(h264_parse_processor_times(kStat, &allowed, &t));
  EXPECT_EQ(t.idle, 310u);
  EXPECT_EQ(t.total, 535u);
  CPU_ZERO(&allowed);
  CPU_SET(7, &allowed);
  EXPECT_FALSE(h264_parse_processor_times(kStat, &allowed, &t));
}

// Two readings a look apart, handed out in turn by the seam.
struct readings {
  h264_processor_times_t at[2];
  int next;
  bool readable;
} g_readings;

bool fake_reader(const cpu_set_t *, h264_processor_times_t *out) {
  *out = g_readings.at[g_readings.next++ % 2];
  return g_readings.readable;
}

TEST(H264ProcessorIdle, BusyOnlyWhenTheAllowedProcessorsHaveLittleIdleTime) {
  struct busy_case {
    const char *name;
    h264_processor_times_t before, after;
    bool readable, busy;
  } cases[] = {
      // The whole machine loaded, these five processors free: the case the
      // load average judged busy.
      {"five free processors", {1000, 5000}, {1015, 5015}, true, false},
      {"four hogs on four", {1000, 5000}, {1000, 5012}, true, true},
      {"half idle", {1000, 5000}, {1006, 5012}, true, false},
      {"less than half idle", {1000, 5000}, {1005, 5012}, true, true},
      {"no tick between the readings", {1000, 5000}, {1000, 5000}, true, false},
      {"times not readable", {0, 0}, {0, 0}, false, false},
  };
  for (const busy_case &c : cases) {
    SCOPED_TRACE(c.name);
    g_readings = {{c.before, c.after}, 0, c.readable};
    h264_set_processor_times_reader(fake_reader);
    EXPECT_EQ(h264_machine_is_busy(), c.busy);
    // The verdict holds for a while without another look.
    const int looks = g_readings.next;
    EXPECT_EQ(h264_machine_is_busy(), c.busy);
    if (c.readable) {
      EXPECT_EQ(g_readings.next, looks);
    }
  }
  h264_set_processor_times_reader(nullptr);
}

// This process's own ticks count as free: its threads would have them.
TEST(H264ProcessorIdle, OwnWorkIsNotOtherWork) {
  struct taken_case {
    const char *name;
    h264_processor_times_t before, after;
    uint64_t own;
    bool taken;
  } cases[] = {
      {"four hogs beside one of ours", {0, 0}, {0, 100}, 20, true},
      {"our threads on every processor", {0, 0}, {0, 100}, 100, false},
      {"ours and idle, half", {0, 0}, {30, 100}, 20, false},
      {"more of ours than the processors' ticks", {0, 0}, {0, 100}, 400, false},
      {"times going back", {50, 100}, {0, 50}, 0, false},
  };
  for (const taken_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h264_processors_taken(&c.before, &c.after, c.own), c.taken);
  }
}

// Ticks go on with none idle; an unreadable reading counts as none.
std::atomic<int> g_watch_reads;
bool taken_reader(const cpu_set_t *, h264_processor_times_t *out) {
  const int n = ++g_watch_reads;
  *out = {0, static_cast<uint64_t>(n) * 1000};
  return true;
}
bool unreadable_reader(const cpu_set_t *, h264_processor_times_t *) {
  ++g_watch_reads;
  return false;
}

// A watch follows the processors between two of its readings, reads them
// seldom however often it is asked, and keeps its verdict when they
// cannot be read.
TEST(H264ProcessorIdle, AWatchFollowsTheProcessorsSeldomReadingThem) {
  g_watch_reads = 0;
  h264_set_processor_times_reader(taken_reader);
  h264_processor_watch_t w;
  h264_processor_watch_init(&w, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h264_processor_watch_busy(&w)) << "one reading tells nothing";
  int asked = 1;
  EXPECT_TRUE(wait_until([&] { return asked++, h264_processor_watch_busy(&w); }, test_wait_limit,
                         std::chrono::microseconds(50)));
  const double quarters = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 4;
  EXPECT_GT(asked, 10);
  EXPECT_LE(g_watch_reads.load(), static_cast<int>(quarters) + 2);
  h264_set_processor_times_reader(unreadable_reader);
  const int before = g_watch_reads.load();
  EXPECT_TRUE(wait_until([&] {
    h264_processor_watch_busy(&w);
    return g_watch_reads.load() > before;
  }));
  EXPECT_TRUE(h264_processor_watch_busy(&w));
  h264_set_processor_times_reader(nullptr);
}

}  // namespace
