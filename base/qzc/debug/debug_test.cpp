#include "base/qzc/debug/debug.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/qzc/debug/log_record.h"

namespace {

struct capture {
  std::string text;
  size_t max_chunk = SIZE_MAX;  // a writer that takes few bytes per call
};

long capture_writer(void *data, const void *bytes, size_t length) {
  auto *c = static_cast<capture *>(data);
  size_t n = length < c->max_chunk ? length : c->max_chunk;
  c->text.append(static_cast<const char *>(bytes), n);
  if (c->max_chunk != SIZE_MAX) std::this_thread::yield();
  return static_cast<long>(n);
}

void fixed_time(struct timeval *tv) {
  tv->tv_sec = 1234;
  tv->tv_usec = 567;
}

// Each test runs in its own process, so changes to the global log state
// stay inside the test.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_set_all(debug_stderr, 0);
    debug_set_time_function(fixed_time);
    out = debug_output_open_text("capture", capture_writer, &cap);
    ASSERT_NE(out, nullptr);
    debug_set_all(out, DEBUG_LEVEL_TRACE);
  }
  void TearDown() override {
    debug_output_close(out);
    debug_set_time_function(nullptr);
    debug_set_strftime(false);
    debug_set_all(debug_stderr, DEBUG_LEVEL_INFO);
    for (int32_t n = 0; n < DEBUG_MAX_THREAD_NUM; n++) {
      debug_set_thread_num(n);
      debug_prefix_set("");
    }
    debug_set_thread_num(-1);
  }
  std::string take() {
    std::string s;
    s.swap(cap.text);
    return s;
  }
  capture cap;
  debug_output *out = nullptr;
};

const std::string kFoo = std::string(29, ' ') + "foo";

TEST_F(Log, TextLinesAreExact) {
  const struct {
    const char *name;
    int32_t thread_num;  // -1: none
    const char *prefix;
    int32_t tag;
    int32_t level;
    const char *function;
    const char *format;
    std::string expected;
  } cases[] = {
      {"numbered thread", 7, "call", DEBUG_PHONE, 3, "foo", "hello",
       "07:000001234.000567       PHONE3    " + kFoo + ":   42:  call: hello\n"},
      {"tag line has no prefix", 7, "call", DEBUG_TAG, 1, "foo", "x",
       "07:000001234.000567         TAG1    " + kFoo + ":   42:  x\n"},
      {"thread without number", -1, nullptr, DEBUG_BASE, 5, "foo", "y",
       "-1:000001234.000567        BASE5    " + kFoo + ":   42:  y\n"},
      {"percent in prefix stays text", 3, "50%d%s", DEBUG_GENERIC, 2, "foo", "z",
       "03:000001234.000567     GENERIC2    " + kFoo + ":   42:  50%d%s: z\n"},
  };
  for (const auto &c : cases) {
    debug_set_thread_num(c.thread_num);
    if (c.prefix) {
      debug_prefix_set("");
      debug_prefix_push(c.prefix);
    }
    debug_internal(nullptr, c.tag, c.level, "a/b.cpp", 42, c.function, "%s", c.format);
    EXPECT_EQ(take(), c.expected) << c.name;
  }
}

TEST_F(Log, PercentInFunctionOrTimeIsText) {
  debug_set_thread_num(1);
  debug_internal(nullptr, DEBUG_TEST, 3, "f.cpp", 1, "op%s%n", "v=%d", 5);
  std::string line = take();
  EXPECT_NE(line.find(" op%s%n:    1:  v=5\n"), std::string::npos) << line;
}

TEST_F(Log, UtcDateText) {
  debug_set_thread_num(-1);
  debug_set_strftime(true);
  debug_set_time_function([](struct timeval *tv) {
    tv->tv_sec = 86400 + 3661;
    tv->tv_usec = 42;
  });
  QZ_INFO(DEBUG_TEST, "d");
  EXPECT_EQ(take().substr(0, 30), "-1:1970-01-02 01:01:01.000042 ");
}

TEST_F(Log, LevelsFilterPerOutputAndGlobally) {
  debug_set_all(out, 0);
  EXPECT_EQ(debug_max_runtime_level.load(), 0);
  debug_set_by_id(out, DEBUG_PHONE, 2);
  EXPECT_EQ(debug_max_runtime_level.load(), 2);
  QZ_WARN(DEBUG_PHONE, "w");
  QZ_INFO(DEBUG_PHONE, "i");
  QZ_ERROR(DEBUG_TEST, "e");
  std::string s = take();
  EXPECT_NE(s.find(":  w\n"), std::string::npos);
  EXPECT_EQ(s.find(":  i\n"), std::string::npos);
  EXPECT_EQ(s.find(":  e\n"), std::string::npos);
  EXPECT_TRUE(debug_is_enabled(out, DEBUG_PHONE, 2));
  EXPECT_FALSE(debug_is_enabled(nullptr, DEBUG_PHONE, 3));
  EXPECT_EQ(debug_get_by_id(nullptr, DEBUG_PHONE), 2);
  EXPECT_EQ(debug_get_by_id(out, DEBUG_MAX), -1);
  EXPECT_EQ(debug_set_by_id(out, DEBUG_MAX, 3), 1);
  EXPECT_EQ(debug_set_by_id(out, -1, 3), 1);
  EXPECT_EQ(debug_max_runtime_level.load(), 2);
  debug_output_close(out);
  EXPECT_EQ(debug_max_runtime_level.load(), 0);  // standard error alone, all 0
  EXPECT_EQ(debug_get_by_id(nullptr, DEBUG_PHONE), 0);
}

TEST_F(Log, LevelsFromString) {
  const struct {
    const char *text;
    int result;
    int32_t all, test;  // expected levels of PHONE and TEST afterwards
  } cases[] = {
      {"ALL=4,TEST=0", 0, 4, 0},
      {"ALL=4,NOSUCH=1", 1, 4, 4},
      {"ALL=4;", 1, 4, 4},
      {"ALL=4,", 1, 4, 4},
      {"", 0, 1, 1},
      {"PHONE=5,TEST=2", 0, 5, 2},
      {"phone=3", 1, 1, 1},
      {"UNUSED1=3", 1, 1, 1},
      {"=3", 1, 1, 1},
  };
  for (const auto &c : cases) {
    debug_set_all(out, 1);
    EXPECT_EQ(debug_set_levels_from_string(out, c.text), c.result) << c.text;
    EXPECT_EQ(debug_get_by_id(out, DEBUG_PHONE), c.all) << c.text;
    EXPECT_EQ(debug_get_by_id(out, DEBUG_TEST), c.test) << c.text;
  }
}

TEST(LogLevels, CheckRefusesWhatWouldNotApplyWhole) {
  for (const char *good : {"", "ALL=4,TEST=0", "PHONE=5,TEST=2", "ALL=0", "IO=123456789"})
    EXPECT_EQ(debug_check_levels_string(good), 0) << good;
  for (const char *bad : {"ALL=-1,=,==", "ALL=-1", "ALL=99999999999999999999", "ALL=1234567890", "ALL=4,",
                          "ALL=4;", "ALL=4,NOSUCH=1", "phone=3", "UNUSED1=3", "=3", "ALL= 3", "ALL=+3", ","})
    EXPECT_EQ(debug_check_levels_string(bad), 1) << bad;
  EXPECT_EQ(debug_check_levels_string(nullptr), 1);
}

TEST(LogKernelLevel, Prefixes) {
  const struct {
    const char *text;
    int32_t level;
    size_t skipped;
  } cases[] = {{"<0>a", 1, 3}, {"<3>a", 1, 3}, {"<4>a", 2, 3}, {"<5>", 2, 3}, {"<6>a", 3, 3},
               {"<7>a", 4, 3}, {"<x>a", 3, 3}, {"<9>a", 3, 3}, {"plain", 3, 0}, {"<7", 3, 0}, {"", 3, 0}};
  for (const auto &c : cases) {
    int32_t level = -5;
    EXPECT_EQ(debug_parse_kernel_loglevel(c.text, &level), c.text + c.skipped) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
}

TEST_F(Log, TemplatesAndLongLines) {
  EXPECT_EQ(debug_output_set_format(out, "[%d|%s|%s|%d|%s|%s|%d|%s]%s\n"), ERROR_SUCCESS);
  debug_set_thread_num(4);
  debug_prefix_push("p%");
  debug_internal(nullptr, DEBUG_IO, 2, "dir/x.cpp", 9, "fn", "m%d", 1);
  EXPECT_EQ(take(), "[4|000001234.000567|IO|2|dir/x.cpp|fn|9|p%: ]m1\n");

  std::string big(2000, 'x');
  QZ_INFO(DEBUG_IO, "%s", big.c_str());
  std::string line = take();
  ASSERT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line[1021], 'x');

  // Without a final newline the cut line keeps its last character.
  debug_output_set_format(out, "%d%.0s%.0s%d%.0s%.0s%d%.0s%s");
  debug_internal(nullptr, DEBUG_IO, 3, "x.cpp", 9, "fn", "%s", big.c_str());
  line = take();
  EXPECT_EQ(line, "439" + big.substr(0, 1020));

  debug_output *binary = debug_output_open_binary("b", capture_writer, &cap);
  EXPECT_EQ(debug_output_set_format(binary, "%s"), ERROR_NOT_SUPPORTED);
  debug_output_close(binary);
}

TEST_F(Log, ErrnoReachesEveryOutputAndSurvives) {
  capture second;
  debug_output *o2 = debug_output_open_text("second", capture_writer, &second);
  debug_set_all(o2, 3);
  errno = ENOENT;
  QZ_INFO(DEBUG_IO, "open: %m");
  EXPECT_EQ(errno, ENOENT);
  const std::string why = std::strerror(ENOENT);
  EXPECT_NE(take().find(why), std::string::npos);
  EXPECT_NE(second.text.find(why), std::string::npos);
  debug_output_close(o2);
}

TEST_F(Log, Prefixes) {
  debug_set_thread_num(5);
  char buf[DEBUG_PREFIX_SIZE];
  auto prefix = [&] {
    debug_prefix_get(buf, sizeof buf);
    return std::string(buf);
  };
  debug_prefix_push("a");
  EXPECT_EQ(prefix(), "a: ");
  debug_prefix_pushf("b%d", 2);
  EXPECT_EQ(prefix(), "a: b2: ");
  debug_prefix_pop();
  EXPECT_EQ(prefix(), "a: ");
  debug_prefix_pop();
  EXPECT_EQ(prefix(), "");
  debug_prefix_pop();
  EXPECT_EQ(prefix(), "");

  // Filling the buffer: the terminator is kept and the separator cut.
  debug_prefix_set(std::string(125, 'q').c_str());
  debug_prefix_push("");
  EXPECT_EQ(prefix(), std::string(125, 'q') + ": ");
  debug_prefix_set(std::string(126, 'q').c_str());
  debug_prefix_push("");
  EXPECT_EQ(prefix(), std::string(126, 'q') + ":");
  debug_prefix_set(std::string(300, 'q').c_str());
  EXPECT_EQ(prefix(), std::string(127, 'q'));
  char small[4];
  debug_prefix_get(small, sizeof small);
  EXPECT_STREQ(small, "qqq");

  debug_set_thread_num(-1);
  take();
  debug_prefix_push("x");
  EXPECT_NE(take().find("Invalid thread num -1 for debug prefix push.\n"), std::string::npos);
  debug_prefix_pop();
  EXPECT_NE(take().find("Invalid thread num -1 for debug prefix pop.\n"), std::string::npos);
  EXPECT_EQ(prefix(), "");
  EXPECT_EQ(debug_get_thread_num(), -1);
}

TEST_F(Log, WriterThatLogsDropsItsOwnNestedLine) {
  struct nested {
    capture *other;
    int calls = 0;
  };
  capture other;
  nested n{&other};
  debug_output *logging = debug_output_open_text(
      "logging",
      [](void *data, const void *, size_t length) -> long {
        auto *self = static_cast<nested *>(data);
        self->calls++;
        QZ_INFO(DEBUG_TEST, "from writer");
        return static_cast<long>(length);
      },
      &n);
  debug_set_all(logging, 3);
  QZ_INFO(DEBUG_TEST, "outer");
  EXPECT_EQ(n.calls, 1);
  std::string s = take();
  EXPECT_NE(s.find(":  outer\n"), std::string::npos);
  EXPECT_NE(s.find(":  from writer\n"), std::string::npos);
  debug_output_close(logging);
}

TEST_F(Log, ThreadsNeverInterleaveWithinAnOutput) {
  cap.max_chunk = 7;  // every line takes many writer calls
  constexpr int threads = 6, lines = 150;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t] {
      debug_set_thread_num(t);
      for (int i = 0; i < lines; i++) QZ_INFO(DEBUG_TEST, "thread %d line %d end", t, i);
    });
  for (auto &t : pool) t.join();
  std::string all = take();
  int seen[threads] = {};
  size_t start = 0, end;
  while ((end = all.find('\n', start)) != std::string::npos) {
    std::string line = all.substr(start, end - start);
    start = end + 1;
    int num = -1, t = -1, i = -1;
    char tail[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d:", &num), 1) << line;
    const char *msg = std::strstr(line.c_str(), ":  thread ");
    ASSERT_NE(msg, nullptr) << line;
    ASSERT_EQ(std::sscanf(msg, ":  thread %d line %d %7s", &t, &i, tail), 3) << line;
    EXPECT_EQ(num, t);
    EXPECT_STREQ(tail, "end");
    EXPECT_EQ(i, seen[t]++) << line;
  }
  EXPECT_EQ(start, all.size());
  for (int t = 0; t < threads; t++) EXPECT_EQ(seen[t], lines);
}

TEST_F(Log, BinaryOutputCarriesTheRecord) {
  capture bin;
  debug_output *b = debug_output_open_binary("bin", capture_writer, &bin);
  debug_set_by_id(b, DEBUG_HTTP, 4);
  debug_set_thread_num(9);
  debug_prefix_push("req");
  debug_internal(nullptr, DEBUG_HTTP, 4, "net/h.cpp", 77, "send", "got %d bytes", 12);
  debug_internal(nullptr, DEBUG_HTTP, 5, "net/h.cpp", 78, "send", "too detailed");
  int32_t thread, level, tag, line;
  struct timeval tv;
  char file[64], function[64], message[64];
  size_t consumed = 0;
  const auto *rec = reinterpret_cast<const uint8_t *>(bin.text.data());
  ASSERT_EQ(debug_binary_read(rec, bin.text.size(), &consumed, &thread, &level, &tv, &tag, file,
                              sizeof file, function, sizeof function, &line, message, sizeof message),
            ERROR_SUCCESS);
  EXPECT_EQ(consumed, bin.text.size());
  EXPECT_EQ(thread, 9);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(tv.tv_sec, 1234);
  EXPECT_EQ(tv.tv_usec, 567);
  EXPECT_EQ(tag, DEBUG_HTTP);
  EXPECT_STREQ(file, "net/h.cpp");
  EXPECT_STREQ(function, "send");
  EXPECT_EQ(line, 77);
  EXPECT_STREQ(message, "req: got 12 bytes");
  debug_output_close(b);
}

TEST_F(Log, ExternalOutputGetsThePieces) {
  struct seen {
    int calls = 0;
    std::string all;
  } s;
  debug_output *e = debug_output_open_external(
      "ext",
      [](void *data, int32_t thread_num, const char *prefix, int64_t sec, int32_t usec, const char *time_text,
         int32_t tag, int32_t level, const char *file, int line, const char *function, const char *message) {
        auto *me = static_cast<seen *>(data);
        me->calls++;
        char buf[512];
        std::snprintf(buf, sizeof buf, "%d|%s|%lld|%d|%s|%d|%d|%s|%d|%s|%s", thread_num, prefix,
                      static_cast<long long>(sec), usec, time_text, tag, level, file, line, function, message);
        me->all = buf;
      },
      &s);
  debug_set_all(e, 2);
  debug_set_thread_num(2);
  debug_prefix_push("pre");
  debug_internal(nullptr, DEBUG_VM, 2, "vm.cpp", 3, "go", "v%s", "1");
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.all, "2|pre: |1234|567|000001234.000567|28|2|vm.cpp|3|go|v1");
  EXPECT_EQ(debug_get_time(), (1234 * 1000000LL + 567) * time_internal_clock_mhz);
  debug_output_close(e);
}

qz_time fake_now;
qz_time fake_clock() { return fake_now; }

TEST_F(Log, RateLimitedLines) {
  fake_now = qz_dur_from_secs(100);
  time_init_with_time_clock(fake_clock);
  debug_ratelimit rl;
  debug_ratelimit_init(&rl, qz_dur_from_secs(1));
  for (int i = 0; i < 10; i++) {
    QZ_LOG_RATELIMIT(&rl, DEBUG_TEST, 3, "burst %d", i);
    fake_now += qz_dur_from_ms(99);
  }
  std::string s = take();
  EXPECT_NE(s.find(":  burst 0 (0 lines suppressed since last line 0 ms ago)\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("burst 1"), std::string::npos);
  fake_now = qz_dur_from_secs(101) + qz_dur_from_ms(250);
  QZ_LOG_RATELIMIT(&rl, DEBUG_TEST, 3, "later");
  EXPECT_NE(take().find(":  later (9 lines suppressed since last line 1250 ms ago)\n"), std::string::npos);
  // Below the level threshold the limiter still counts.
  fake_now += qz_dur_from_ms(500);
  QZ_LOG_RATELIMIT(&rl, DEBUG_TEST, 6, "hidden");
  EXPECT_EQ(rl.suppressed, 1);
  fake_now += qz_dur_from_ms(500);
  QZ_LOG_RATELIMIT(&rl, DEBUG_TEST, 3, "again %s", "x");
  EXPECT_NE(take().find(":  again x (1 lines suppressed since last line 1000 ms ago)\n"), std::string::npos);
  time_init_with_time_clock(nullptr);
}

TEST(LogAssert, LogsConditionAndAborts) {
  EXPECT_DEATH(
      {
        debug_set_all(debug_stderr, 3);
        debug_set_thread_num(3);
        debug_prefix_set("");
        debug_prefix_push("ignored");
        int v = 5;
        QZ_ASSERT(v % 2 == 0, "odd value %d", v);
      },
      "03: *[0-9.]+ +TAG1 +TestBody:  [ 0-9]+:  event_error: Assert failed: v % 2 == 0: odd value 5\n"
      "03: *[0-9.]+ +GENERIC1 +TestBody:  [ 0-9]+:  ignored: About to abort/crash due to assertion failure\\.\\.\\.\n");
  EXPECT_DEATH((debug_set_all(debug_stderr, 3), debug_ratelimit_init(nullptr, 1)),
               "event_error: Assert failed: state: NULL pointer passed to debug_ratelimit_init\\(\\)\n");
}

TEST(LogAssert, SilentWhenLoggingIsOff) {
  EXPECT_DEATH(
      {
        debug_set_all(debug_stderr, 0);
        QZ_ASSERT(false);
      },
      "^$");
}

// Last: it uses up the process's outputs.
TEST_F(Log, OpenCloseAndTheOutputLimit) {
  // Ids count every output ever opened, up to the limit.
  std::vector<debug_output *> opened;
  while (debug_output *o = debug_output_open_text("extra", capture_writer, &cap)) {
    EXPECT_EQ(o->id, out->id + 1 + static_cast<int32_t>(opened.size()));
    opened.push_back(o);
  }
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back()->id, DEBUG_MAX_OUTPUTS - 1);
  std::string s = take();
  EXPECT_NE(s.find(":  Open text output extra/0x"), std::string::npos) << s;
  for (auto *o : opened) debug_output_close(o);
  EXPECT_NE(take().find(":  Closing output extra/0x"), std::string::npos);
  debug_output_close(opened[0]);  // already closed: only warns
  EXPECT_NE(take().find("Trying to close, but not in debug_list?\n"), std::string::npos);
  EXPECT_EQ(debug_output_open_binary("one more", capture_writer, &cap), nullptr);
  EXPECT_NE(take().find("                     alloc_debug: "), std::string::npos);
  EXPECT_EQ(debug_output_open_external("one more", nullptr, nullptr), nullptr);
  EXPECT_NE(take().find(":  Failed to open debug output `one more': maximum (32) reached!\n"),
            std::string::npos);
}

}  // namespace
