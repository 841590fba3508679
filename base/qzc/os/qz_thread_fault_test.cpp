/*
 * Checks short backtraces, of the calling thread and of another slot thread, and the fault and
 * exit handlers. A handler that ends its process cannot be tested in place, so a child process
 * sets up a thread model and then faults or exits, and the parent matches its status and log
 * output. The child starts as a copy of the parent: what the parent stores before run_child, such
 * as current_fault, is what the child's threads read.
 */
#include "base/qzc/os/qz_thread_fault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <link.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <tuple>
#include <string>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/qz_thread.h"
#include "tests/support/fault_child.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

// Every capture comes from the same call site, so they share their frames.
TEST(MiniBacktrace, AddressesJoinedBySlashesAndCutToFit) {
  // Holds the first capture, so the largest size has to come first in the list; the later, shorter
  // captures are compared with it.
  std::string full;
  for (size_t size : {512u, 1u, 2u, 9u, 40u, 100u}) {
    char text[512];
    // Non-zero filling makes a missing terminator show up: strlen would then run past size and
    // fail the check below.
    memset(text, 'x', sizeof text);
    qz_mini_backtrace(text, size);
    if (full.empty()) {
      full = text;
      // One address and up to seven more, so a mini backtrace has at most eight.
      EXPECT_THAT(full, ::testing::MatchesRegex("0x[0-9a-f]+(/0x[0-9a-f]+){0,7}"));
      continue;
    }
    EXPECT_LT(strlen(text), size);
    // A cut text must be a plain prefix of the full one, and the cut may fall inside an address.
    // Size 1 leaves room for the terminator alone, so the empty string is the only passing result
    // there.
    EXPECT_EQ(full.compare(0, strlen(text), text), 0) << size << " " << text << " " << full;
  }
  char sb_text[512];
  strbuf sb;
  strbuf_init(&sb, sb_text, sizeof sb_text);
  // Text already in the strbuf must survive, with the addresses appended behind it.
  strbuf_append(&sb, "at ");
  qz_thread_format_mini_backtrace(&sb);
  EXPECT_THAT(std::string(sb_text), ::testing::MatchesRegex("at 0x[0-9a-f]+(/0x[0-9a-f]+)*"));
}

namespace {
// Every fault line's text up to the backtrace, for a signal on a named thread.
struct fault_case {
  const char *name;
  void (*fault)();
  int signal;
  const char *detail;
};

// Undefined-behaviour checks would stop the read before it faults.
__attribute__((noinline, no_sanitize("null"))) void fault_null_read() {
  // The volatile access keeps the compiler from dropping a read whose value is unused.
  volatile int *p = nullptr;
  (void)*p;
}
__attribute__((noinline)) void fault_assert() { QZ_ASSERT(1 == 2, "deliberate"); }
// A raised signal carries a sender's code instead of an arithmetic one, which is why the expected
// text is "unknown sigfpe code".
__attribute__((noinline)) void fault_fpe() { raise(SIGFPE); }

// The function handed to run_child takes no arguments, so the fault to run travels in this global,
// which must be set before the child starts.
void (*current_fault)();

void *slot_body(void *) {
  current_fault();
  return nullptr;
}
void *sleeper(void *) {
  // A handled signal makes pause return, so the loop puts the thread back to sleep after it has
  // logged or delivered its backtrace.
  for (;;) pause();
}
void *ignored_sleeper(void *) {
  qz_thread_mark_ignored();
  for (;;) pause();
}

// Runs in the child. The fault happens on a named slot thread while one ordinary thread, one
// ignored thread and the main thread exist, so the log shows which of them are asked for a
// backtrace.
void start_threads_and_fault() {
  qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, true, -1, nullptr, "main_thread"};
  // Status 90 differs from the signal numbers the test expects, so a failed setup cannot pass for
  // a handled fault.
  if (qz_thread_init_ext(&p) != ERROR_SUCCESS) _exit(90);
  qz_thread t1, t2, t3;
  qz_thread_create(&t1, sleeper, nullptr, "sleeper", -1);
  qz_thread_create(&t2, ignored_sleeper, nullptr, "ignored", -1);
  // Both are running once the backtrace of one can be had.
  char text[512];
  strbuf sb;
  wait_until(
      [&] {
        // Each try starts with a fresh strbuf, so a retry does not append to what an earlier one
        // left.
        strbuf_init(&sb, text, sizeof text);
        qz_thread_format_mini_backtrace_for_thread(&sb, t1);
        return text[0] != 0;
      },
      std::chrono::seconds(1), std::chrono::milliseconds(1));
  usleep(20000);  // lets the ignored thread mark itself
  qz_thread_create(&t3, slot_body, nullptr, "faulter", -1);
  qz_thread_join(t3, nullptr);
  // Reached only if the fault did not end the process; status 0 then fails the parent's check.
  _exit(0);
}

// Returns the text from the needle to the end of its line, not the whole line: "a FAULT: x\nb"
// searched for "FAULT" gives "FAULT: x". A missing needle gives an empty string, which fails the
// checks that follow.
std::string line_with(const std::string &text, const std::string &needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
}  // namespace

TEST(FaultHandler, LogsSignalThreadsAndExitsWithTheSignal) {
  const fault_case cases[] = {
      {"null read", fault_null_read, SIGSEGV, " Fault at 0x0, address not mapped to object in thread 'faulter'"},
      {"assertion", fault_assert, SIGABRT, " Reason: from kill/raise in thread 'faulter'"},
      {"raised fpe", fault_fpe, SIGFPE, ", unknown sigfpe code in thread 'faulter'"},
  };
  for (const auto &c : cases) {
    current_fault = c.fault;
    child_result r = run_child(start_threads_and_fault);
    // Without the revert setting the handler exits normally, with the signal number as status, so
    // a null read gives exited(11) and not killed(11).
    EXPECT_TRUE(r.exited(c.signal)) << c.name << " status " << r.status << "\n" << r.output;
    std::string fault = line_with(r.output, "event_error: FAULT: SIGNAL " + std::to_string(c.signal) + "! Process revdate ");
    EXPECT_NE(fault.find(c.detail), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_NE(fault.find("backtrace 0x"), std::string::npos) << fault;
    EXPECT_NE(r.output.find("Thread 'sleeper': backtrace 0x"), std::string::npos) << r.output;
    // A thread that marked itself ignored must be left out of the thread backtraces.
    EXPECT_EQ(r.output.find("Thread 'ignored'"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Thread 'main_thread': backtrace 0x"), std::string::npos) << r.output;  // running, in a join
    EXPECT_NE(r.output.find("Exiting now due to signal received."), std::string::npos);
  }
}

namespace {
void revert_and_fault() {
  qz_thread_init_params p{QZ_THREAD_TYPE_RAW, true, -1, nullptr, "main_thread"};
  qz_thread_init_ext(&p);
  qz_thread_set_revert_to_default_signal_handlers(true);
  // The lambda captures nothing, so it converts to a plain function pointer; the callback's index
  // travels in the pointer argument.
  auto note = [](void *arg) { fprintf(stderr, "callback %d\n", static_cast<int>(reinterpret_cast<intptr_t>(arg))); };
  for (int i = 0; i < QZ_THREAD_MAX_CRASH_CALLBACKS; i++)
    if (qz_thread_install_crash_callback(note, reinterpret_cast<void *>(static_cast<intptr_t>(i))) != ERROR_SUCCESS)
      _exit(91);
  // The table is full after QZ_THREAD_MAX_CRASH_CALLBACKS entries, so one more must be refused and
  // not replace an earlier one.
  if (qz_thread_install_crash_callback([](void *) {}, nullptr) != ERROR_OUT_OF_MEMORY) _exit(92);
  fault_null_read();
}
}  // namespace

TEST(FaultHandler, RevertDiesBySignalAfterCallbacksInOrder) {
  child_result r = run_child(revert_and_fault);
  // With revert set, the signal is raised again under its default action, so the parent sees a
  // death by signal instead of an exit status.
  EXPECT_TRUE(r.killed(SIGSEGV)) << r.status << "\n" << r.output;
  size_t last = 0;
  for (int i = 0; i < QZ_THREAD_MAX_CRASH_CALLBACKS; i++) {
    // The newline in the needle keeps "callback 1" from matching "callback 10".
    size_t at = r.output.find("callback " + std::to_string(i) + "\n");
    ASSERT_NE(at, std::string::npos) << i << "\n" << r.output;
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_NE(r.output.find("Reset default action and raise."), std::string::npos);
  // The raw model keeps no slot name, so the "main_thread" given at initialisation does not
  // appear.
  EXPECT_NE(r.output.find("in thread '(null)' backtrace"), std::string::npos) << r.output;
}

namespace {
int load_base_callback(dl_phdr_info *info, size_t, void *data) {
  *static_cast<uintptr_t *>(data) = info->dlpi_addr;
  return 1;  // the first entry is the program itself
}

// Takes an offset from the program's load base, not a run-time address, and returns the tool's
// output with function names.
std::string addr2line(uintptr_t offset) {
  char address[32];
  snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(offset));
  char resolved[4096];
  // The link is resolved here because /proc/self/exe inside the addr2line process would name
  // addr2line itself. readlink adds no terminator, hence the byte held back; a failure leaves an
  // empty path.
  ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  resolved[n > 0 ? n : 0] = '\0';
  std::string text;
  test_run({"addr2line", "-f", "-C", "-e", resolved, address}, &text);
  return text;
}

void raw_fault() {
  qz_thread_init_params p{QZ_THREAD_TYPE_RAW, true, -1, nullptr, "main_thread"};
  qz_thread_init_ext(&p);
  fault_null_read();
}
}  // namespace

// The child has the parent's load base (no exec), so the parent can map the
// logged addresses back to source with the system's addr2line.
TEST(FaultHandler, BacktraceResolvesWithAddr2line) {
  if (!test_run({"addr2line", "--version"})) GTEST_SKIP() << "no addr2line";
  child_result r = run_child(raw_fault);
  ASSERT_TRUE(r.exited(SIGSEGV)) << r.output;
  std::string fault = line_with(r.output, "FAULT: SIGNAL 11!");
  size_t at = fault.find("backtrace ");
  ASSERT_NE(at, std::string::npos) << fault;
  uintptr_t base = 0;
  dl_iterate_phdr(load_base_callback, &base);
  // Skips the ten characters of "backtrace ", leaving the joined addresses.
  std::string addresses = fault.substr(at + 10);
  bool found = false;
  std::string all;
  // Splits at the slashes: for "0x10/0x20" the first round takes "0x10" and sets pos to 5, the
  // second finds no slash, takes "0x20" and sets pos to the size, which ends the loop.
  for (size_t pos = 0; pos < addresses.size();) {
    size_t slash = addresses.find('/', pos);
    std::string one = addresses.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? addresses.size() : slash + 1;
    uintptr_t a = strtoul(one.c_str(), nullptr, 16);
    // An address below the base cannot belong to the program, and the subtraction would wrap.
    if (a < base) continue;
    std::string where = addr2line(a - base);
    all += where;
    // One matching frame is enough, since the chain also holds the callers of the faulting
    // function.
    found |= where.find("fault_null_read") != std::string::npos;
  }
  EXPECT_TRUE(found) << fault << "\n" << all;
}

TEST(OtherThreadBacktrace, AnotherSlotThreadAndOneself) {
  qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, false, -1, nullptr, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
  // Static storage lets the captureless thread function and wait condition use both flags.
  static std::atomic<bool> stop{false};
  static std::atomic<bool> running{false};
  qz_thread t;
  ASSERT_EQ(qz_thread_create(
                &t, [](void *) -> void * {
                  running = true;
                  while (!stop) usleep(100);
                  return nullptr;
                },
                nullptr, "busy", -1),
            ERROR_SUCCESS);
  ASSERT_TRUE(wait_until([] { return running.load(); }));
  char text[1024];
  strbuf sb;
  strbuf_init(&sb, text, sizeof text);
  qz_thread_format_mini_backtrace_for_thread(&sb, t);
  EXPECT_THAT(std::string(text), ::testing::MatchesRegex("0x[0-9a-f]+(/0x[0-9a-f]+)*")) << text;
  strbuf_init(&sb, text, sizeof text);
  // Asking for one's own backtrace must work too, although no other thread is there to answer.
  qz_thread_format_mini_backtrace_for_thread(&sb, qz_thread_self());
  EXPECT_THAT(std::string(text), ::testing::MatchesRegex("0x[0-9a-f]+(/0x[0-9a-f]+)*")) << text;
  // Must come before the join, which would otherwise wait for a loop that never ends.
  stop = true;
  EXPECT_EQ(qz_thread_join(t, nullptr), ERROR_SUCCESS);
}

TEST(FaultHandler, SignalCodeTexts) {
  // A code unknown for its signal gets a fallback text: one naming the signal for SIGSEGV, a
  // general one for SIGABRT. The SI_ codes tell how a signal was sent, so they are tried with
  // signals that have no fault codes of their own.
  const std::tuple<int, int, const char *> cases[] = {
      {SIGSEGV, SEGV_ACCERR, "invalid permissions for mapped object"},
      {SIGSEGV, 99, "unknown sigsegv code"},
      {SIGBUS, BUS_ADRALN, "invalid address alignment"},
      {SIGILL, ILL_BADSTK, "internal stack error"},
      {SIGFPE, FPE_FLTINV, "floaitng-point invalid operation"},
      {SIGFPE, FPE_INTDIV, "integer divide by zero"},
      {SIGALRM, SI_TIMER, "timer expired"},
      {SIGXCPU, SI_QUEUE, "from sigqueue"},
      {SIGABRT, SI_USER, "from kill/raise"},
      {SIGABRT, 12345, "unknown si_code"},
  };
  for (const auto &[sig, code, text] : cases) EXPECT_STREQ(qz_thread_signal_reason(sig, code), text) << sig << " " << code;
}

TEST(ExitHandler, LogsOneLineOnExit) {
  child_result r = run_child([] {
    qz_thread_init_params p{QZ_THREAD_TYPE_RAW, false, -1, nullptr, "main_thread"};
    qz_thread_init_ext(&p);
    exit(0);
  });
  EXPECT_TRUE(r.exited(0));
  size_t first = r.output.find("Exit called in thread '(null)': backtrace 0x");
  EXPECT_NE(first, std::string::npos) << r.output;
  // Searching on from just behind the first match shows that the line is logged only once.
  EXPECT_EQ(r.output.find("Exit called", first + 1), std::string::npos);
}
