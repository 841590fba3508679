/*
 * Catches fatal signals and leaves a minidump of the faulting thread in a folder chosen at
 * install. The install step stores the folder and callback, gives the thread an alternate stack
 * and saves the old signal actions; the handler then writes the dump, puts those actions back and
 * lets the signal strike again. A dump on request takes the same writing path but returns to its
 * caller. Both paths share one flag, because the dump writer works in static buffers and can serve
 * one caller at a time.
 */
#include "base/breakpad/breakpad.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/breakpad/minidump_writer.h"

namespace {

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int signal_count = sizeof fatal_signals / sizeof fatal_signals[0];
constexpr size_t alt_stack_size = 64 * 1024;

char g_breakpad_dir[512];
qz_breakpad_callback g_breakpad_callback;
struct sigaction previous[signal_count];
// The signal handler leaves this set for good, so later faults skip the dump; a dump on request
// clears it when done.
std::atomic<bool> handling{false};

// Decimal digits of v at out; the count written.
size_t put_number(char *out, uint64_t v) {
  char digits[24];
  size_t n = 0;
  // Digits come out lowest first and are reversed below. The loop body runs at least once, so 0
  // gives "0"; no terminator is written.
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  return n;
}

void restore_handlers() {
  for (int i = 0; i < signal_count; i++) sigaction(fatal_signals[i], &previous[i], nullptr);
}

bool write_dump(const siginfo_t *info, const ucontext_t *context) {
  // "<folder>/<pid>-<seconds>-<n>.dmp", built without printf.
  char file[sizeof g_breakpad_dir + 80];
  size_t n = strlen(g_breakpad_dir);
  memcpy(file, g_breakpad_dir, n);
  file[n++] = '/';
  n += put_number(file + n, (uint64_t)getpid());
  file[n++] = '-';
  n += put_number(file + n, (uint64_t)time(nullptr));
  int fd = -1;
  // O_EXCL refuses an existing file, so a second dump in the same second moves on to the next
  // number: 42-1700000000-0.dmp, then 42-1700000000-1.dmp.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    size_t m = n;
    file[m++] = '-';
    m += put_number(file + m, (uint64_t)attempt);
    // Five bytes, so that the terminating null is copied as well.
    memcpy(file + m, ".dmp", 5);
    fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  bool ok = minidump_write(fd, info, context);
  close(fd);
  // The callback runs only after a complete dump, with the file already closed.
  if (ok && g_breakpad_callback) g_breakpad_callback();
  return ok;
}

void on_fatal_signal(int sig, siginfo_t *info, void *context) {
  // A fault inside the handler, or in a second thread, only takes its default course.
  if (!handling.exchange(true)) write_dump(info, (const ucontext_t *)context);
  restore_handlers();
  // Faults come back when the instruction runs again; signals sent by a
  // call (abort, kill) must be sent again.
  if (info->si_code <= 0 || sig == SIGABRT) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

}  // namespace

// Looks at the first character after "TracerPid:": "0" means no tracer, while "1234" means one is
// attached. If the status file can't be read the answer is false.
bool qz_breakpad_is_debugger_active() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  const char *tracer = strstr(text, "TracerPid:");
  if (!tracer) return false;
  tracer += strlen("TracerPid:");
  while (*tracer == ' ' || *tracer == '\t') tracer++;
  return *tracer != '0';
}

bool qz_breakpad_write_minidump() {
  if (!g_breakpad_dir[0] || handling.exchange(true)) return false;
  ucontext_t context;
  bool ok = getcontext(&context) == 0 && write_dump(nullptr, &context);
  handling = false;
  return ok;
}

void qz_breakpad_thread_start() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= alt_stack_size)
    return;
  // Lives as long as the thread may fault: never freed, and held here so
  // that a leak check at exit sees it in use.
  static thread_local char *alt_stack = nullptr;
  alt_stack = new char[alt_stack_size];
  stack_t stack{};
  stack.ss_sp = alt_stack;
  stack.ss_size = alt_stack_size;
  sigaltstack(&stack, nullptr);
}

int qz_breakpad_install(qz_breakpad_callback callback, const char *dump_folder) {
  if (!dump_folder || strlen(dump_folder) >= sizeof g_breakpad_dir) return 2;
  snprintf(g_breakpad_dir, sizeof g_breakpad_dir, "%s", dump_folder);
  g_breakpad_callback = callback;
  // The folder and callback are already stored, so a dump on request works even when this returns
  // 1.
  if (qz_breakpad_is_debugger_active()) return 1;
  qz_breakpad_thread_start();
  struct sigaction action{};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Blocking the whole set keeps a signal resent by the handler pending until the handler returns,
  // when the restored action receives it.
  for (int sig : fatal_signals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < signal_count; i++) sigaction(fatal_signals[i], &action, &previous[i]);
  return 0;
}
