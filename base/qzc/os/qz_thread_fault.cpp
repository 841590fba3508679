/*
 * Reports fatal signals with backtraces and lets code ask for the backtrace of a running thread.
 * On the first fault the handler logs its own stack, signals the other running slot threads with
 * SIGUSR1, waits a short while for their reports, runs the crash callbacks, and then exits or
 * raises the signal again. Asking for one thread's stack uses a separate real-time signal and a
 * semaphore, and that thread carries on afterwards. The handlers rely on set-up done beforehand,
 * namely the condition and the loaded unwinder.
 */
#include "base/qzc/os/qz_thread_fault.h"

#include <execinfo.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_thread_internal.h"

using namespace qz_thread_detail;

namespace {
constexpr int BUILD_REVISION = 136821;
// Arrays filled by a handler get two places more, for the frames that are dropped.
constexpr int OTHER_THREAD_DEPTH = 40;

// Skips its own frame and the public entry point's.
__attribute__((noinline)) void append_backtrace(strbuf *sb) {
  void *addresses[10];
  // Ten frames less the two skipped leave at most eight addresses in a line.
  int n = backtrace(addresses, 10);
  for (int i = 2; i < n && strbuf_bytes_remaining(sb) > 0; i++)
    strbuf_appendf(sb, i + 1 < n ? "%p/" : "%p", addresses[i]);
}

void append_addresses(strbuf *sb, void *const *addresses, int n) {
  for (int i = 0; i < n && strbuf_bytes_remaining(sb) > 0; i++)
    strbuf_appendf(sb, i + 1 < n ? "%p/" : "%p", addresses[i]);
}

// Threads without a slot, and every thread in the raw model, have no name, so a printable text
// takes its place.
const char *slot_name() {
  const char *name = qz_thread_name();
  return name ? name : "(null)";
}

// ---- crash callbacks and fault state

struct crash_callback {
  qz_thread_crash_callback function;
  void *argument;
};
// Guards the callback array and its count.
os_lock crash_lock;
crash_callback crash_callbacks[QZ_THREAD_MAX_CRASH_CALLBACKS];
int crash_callback_count;
std::atomic<bool> revert_to_default_signal_handlers{false};

// Its timed wait runs on the monotonic clock, which only os_cond_init sets
// up, so it is made when the handlers are installed.
os_cond thread_backtrace_cond;
pthread_once_t backtrace_cond_once = PTHREAD_ONCE_INIT;
void backtrace_cond_init() { os_cond_init(&thread_backtrace_cond); }
std::atomic<bool> thread_fault_handled{false};
int thread_backtrace_num;  // guarded by thread_backtrace_cond

// For a fault that comes while another is being handled. The five seconds outlast the two that the
// first handler waits for backtraces, which gives its report time to come out before the process
// ends.
[[noreturn]] void second_fault(int signal) {
  sleep(5);
  _exit(signal);
}

// ---- another thread's backtrace: the thread takes it itself in the
// handler of a signal of its own, and posts a semaphore the asker waits on.

struct backtrace_request {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // one request at a time
  // Kernel id of the thread being asked; 0 means that no answer is wanted.
  std::atomic<pid_t> target{0};
  void *addresses[OTHER_THREAD_DEPTH + 2];
  int count;
  sem_t done;
};
backtrace_request request;
pthread_once_t request_once = PTHREAD_ONCE_INIT;
int backtrace_signal;

void backtrace_signal_handler(int, siginfo_t *, void *) {
  // The signal can land between a failed system call and the code that reads errno, so the value
  // is put back at the end.
  int saved = errno;
  // A signal that arrives after its request timed out finds 0 or another thread's id here and
  // leaves the shared buffer alone.
  if (request.target.load() == static_cast<pid_t>(syscall(SYS_gettid))) {
    // This handler's frame and the signal trampoline are left out.
    void *raw[OTHER_THREAD_DEPTH + 2];
    int n = backtrace(raw, OTHER_THREAD_DEPTH + 2);
    // A full walk of 42 frames yields 40 addresses; a walk of two or fewer yields none.
    request.count = n > 2 ? n - 2 : 0;
    for (int i = 0; i < request.count; i++) request.addresses[i] = raw[i + 2];
    request.target.store(0);
    // Posted last, so the addresses and the count are complete when the asker wakes.
    sem_post(&request.done);
  }
  errno = saved;
}

void request_setup() {
  sem_init(&request.done, 0, 0);
  // SIGRTMIN is worked out at run time by the C library, so the number cannot be a constant.
  backtrace_signal = SIGRTMIN + 3;
  struct sigaction sa {};
  sa.sa_sigaction = backtrace_signal_handler;
  // SA_RESTART lets many interrupted system calls in the asked thread resume instead of failing
  // with EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(backtrace_signal, &sa, nullptr);
  void *warm[1];
  backtrace(warm, 1);  // loads the unwinder before any handler needs it
}

// Addresses of thread tid, or -1 when it could not be asked or did not answer.
int backtrace_thread(pid_t tid, void **addresses) {
  pthread_once(&request_once, request_setup);
  pthread_mutex_lock(&request.lock);
  // Drops a post left by a thread that answered after its asker gave up; otherwise this request
  // would wake at once with nothing in it.
  while (sem_trywait(&request.done) == 0) {
  }
  request.count = 0;
  // Has to be set before the signal is sent, or the handler would not recognise the request as its
  // own.
  request.target.store(tid);
  int n = -1;
  if (syscall(SYS_tgkill, getpid(), tid, backtrace_signal) != 0) {
    QZ_ERROR(DEBUG_BASE, "thread_suspend() failed: %d", errno);
  } else {
    timespec deadline;
    // sem_timedwait() measures an absolute time on the real-time clock, so retries after EINTR
    // share one deadline of a second.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    int rc;
    while ((rc = sem_timedwait(&request.done, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      n = request.count;
      for (int i = 0; i < n; i++) addresses[i] = request.addresses[i];
    } else {
      QZ_ERROR(DEBUG_BASE, "thread_get_state() failed: %d", errno);
    }
  }
  // Withdraws the request on the failure paths too, so that a late handler ignores it.
  request.target.store(0);
  pthread_mutex_unlock(&request.lock);
  return n;
}

void sleep_for_ever() {
  // A signal can cut sleep() short, hence the loop.
  for (;;) sleep(60);
}
}  // namespace

// Must stay a real frame of its own: append_backtrace() skips a fixed two frames, and inlining
// would make it drop one of the caller's.
__attribute__((noinline)) void qz_thread_format_mini_backtrace(strbuf *sb) {
  append_backtrace(sb);
  asm volatile("");  // keeps the call above from becoming a tail call
}

__attribute__((noinline)) void qz_mini_backtrace(char *buffer, size_t length) {
  if (!buffer || length == 0) return;
  strbuf sb;
  strbuf_init(&sb, buffer, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length));
  append_backtrace(&sb);
  asm volatile("");
}

// Writes nothing in the raw model, for a handle out of range, or when the thread does not answer.
void qz_thread_format_mini_backtrace_for_thread(strbuf *sb, qz_thread thread) {
  if (!slot_model() || thread < 0 || thread >= thread_max) return;
  qz_thread_slot *s = &thread_list[thread];
  void *addresses[OTHER_THREAD_DEPTH + 2];
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  // The calling thread walks its own stack directly, with no need for the signal and the
  // semaphore.
  if (s->thread_port == static_cast<uint32_t>(self)) {
    int n = backtrace(addresses, OTHER_THREAD_DEPTH);
    if (n < 0) strbuf_appendf(sb, "(error; backtrace_thread returned %d)", n);
    else append_addresses(sb, addresses, n);
    return;
  }
  if (s->thread_port == 0) return;  // the prefork model records no kernel id
  int n = backtrace_thread(static_cast<pid_t>(s->thread_port), addresses);
  if (n > 0) append_addresses(sb, addresses, n);
}

// Registered with atexit() by qz_thread_init_ext(), so it runs in the thread that called exit()
// and shows where the call came from.
void qz_thread_global_exit_handler() {
  char line[256];
  strbuf sb;
  strbuf_init(&sb, line, sizeof line);
  strbuf_appendf(&sb, "Exit called in thread '%s': backtrace ", slot_name());
  qz_thread_format_mini_backtrace(&sb);
  QZ_ERROR(DEBUG_BASE, "%s", line);
}

// The signal is looked at first because code values overlap between signals. A SIGSEGV sent with
// kill() carries SI_USER, which is not among the SIGSEGV cases, and so reads as an unknown code.
const char *qz_thread_signal_reason(int signal, int code) {
  switch (signal) {
    case SIGILL:
      switch (code) {
        case ILL_ILLOPC: return "illegal opcode";
        case ILL_ILLTRP: return "illegal trap";
        case ILL_PRVOPC: return "privileged opcode";
        case ILL_ILLOPN: return "illegal operand";
        case ILL_ILLADR: return "illegal addressing mode";
        case ILL_PRVREG: return "privileged register";
        case ILL_COPROC: return "coprocessor error";
        case ILL_BADSTK: return "internal stack error";
        default: return "unknown sigill code";
      }
    case SIGFPE:
      switch (code) {
        case FPE_FLTDIV: return "floating-point divide by zero";
        case FPE_FLTOVF: return "floating-point overflow";
        case FPE_FLTUND: return "floating-point underflow";
        case FPE_FLTRES: return "floating-point inexact result";
        case FPE_FLTINV: return "floaitng-point invalid operation";
        case FPE_FLTSUB: return "subscript out of range";
        case FPE_INTDIV: return "integer divide by zero";
        case FPE_INTOVF: return "integer overflow";
        default: return "unknown sigfpe code";
      }
    case SIGBUS:
      switch (code) {
        case BUS_ADRALN: return "invalid address alignment";
        case BUS_ADRERR: return "nonexistent physical address";
        case BUS_OBJERR: return "object-specific hardware error";
        default: return "unknown sigbus code";
      }
    case SIGSEGV:
      switch (code) {
        case SEGV_MAPERR: return "address not mapped to object";
        case SEGV_ACCERR: return "invalid permissions for mapped object";
        default: return "unknown sigsegv code";
      }
    default:
      switch (code) {
        // raise() and abort() arrive as SI_TKILL here.
        case SI_USER:
        case SI_TKILL: return "from kill/raise";
        case SI_QUEUE: return "from sigqueue";
        case SI_TIMER: return "timer expired";
        case SI_ASYNCIO: return "AIO completed";
        case SI_MESGQ: return "from mq_notify";
        default: return "unknown si_code";
      }
  }
}

// Logs the faulting thread before taking any lock of its own, so that this line comes out even if
// a later step hangs.
void qz_thread_handle_fault(int signal, siginfo_t *info, void *) {
  char line[256];
  strbuf sb;
  strbuf_init(&sb, line, sizeof line);
  strbuf_appendf(&sb, "FAULT: SIGNAL %d! Process revdate %s %d.", signal, __DATE__, BUILD_REVISION);
  uintptr_t libc_start, libc_end;
  if (qz_alloc_libc_range(&libc_start, &libc_end))
    strbuf_appendf(&sb, " libc@0x%lx-0x%lx.", static_cast<unsigned long>(libc_start),
                   static_cast<unsigned long>(libc_end));
  int code = info ? info->si_code : SI_USER;
  if (signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV)
    // Written out by hand: the platform's %p gives "(nil)" for address 0.
    strbuf_appendf(&sb, " Fault at 0x%lx, %s", reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr),
                   qz_thread_signal_reason(signal, code));
  else
    strbuf_appendf(&sb, " Reason: %s", qz_thread_signal_reason(signal, code));
  strbuf_appendf(&sb, " in thread '%s' backtrace ", slot_name());
  qz_thread_format_mini_backtrace(&sb);
  QZ_ERROR(DEBUG_BASE, "event_error: %s", line);

  // Tested before the lock is taken: a thread that faults again inside this handler may already
  // hold it and would wait for itself.
  if (thread_fault_handled.load()) second_fault(signal);
  pthread_once(&backtrace_cond_once, backtrace_cond_init);
  os_cond_obtain(&thread_backtrace_cond);
  // Decides between two threads that both passed the first test; only the one that finds false
  // goes on.
  if (thread_fault_handled.exchange(true)) {
    os_cond_release(&thread_backtrace_cond);
    second_fault(signal);
  }
  int asked = 0;
  if (slot_model()) {
    qz_thread_slot *self = my_slot;
    for (long i = 0; i < thread_max; i++) {
      qz_thread_slot *s = &thread_list[i];
      // Passes over itself, slots without a running function, and threads marked by
      // qz_thread_mark_ignored().
      if (s == self || s->state != SLOT_RUNNING || s->ignored) continue;
      // Only signals that were sent are counted, so the wait below does not expect an answer from
      // a thread that is gone.
      if (pthread_kill(s->pthread, SIGUSR1) == 0) asked++;
    }
  }
  if (asked > 0) {
    // One deadline for all threads together, not two seconds for each. The wait gives up the lock
    // meanwhile, which the answering threads need to raise the count.
    qz_time deadline = time_internal_clock() + qz_dur_from_secs(2);
    while (thread_backtrace_num < asked)
      if (os_cond_wait_timeout(&thread_backtrace_cond, deadline) == ERROR_TIMEOUT) break;
  }
  os_cond_release(&thread_backtrace_cond);

  os_lock_obtain(&crash_lock);
  // Copied so that the callbacks run without the lock and may install further ones. Entries are
  // only ever appended, so those below the copied count do not change.
  int callbacks = crash_callback_count;
  os_lock_release(&crash_lock);
  for (int i = 0; i < callbacks; i++) crash_callbacks[i].function(crash_callbacks[i].argument);

  if (revert_to_default_signal_handlers.load()) {
    QZ_ERROR(DEBUG_BASE, "Reset default action and raise.");
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
    // The signal is blocked while its own handler runs, so the default action takes effect once
    // this function returns.
    raise(signal);
    return;
  }
  QZ_ERROR(DEBUG_BASE, "Exiting now due to signal received.");
  // Skips the atexit() handlers, among them qz_thread_global_exit_handler(). The exit status is
  // the signal number, 11 for SIGSEGV on Linux.
  _exit(signal);
}

// Answer of the other threads to a fault: log the stack, count it, then stay parked so the thread
// does not return to its work. The count rises only after the line is logged, so the faulting
// thread does not move on before the reports it waits for are out.
void qz_thread_handle_sigusr1(int, siginfo_t *, void *) {
  char line[256];
  strbuf sb;
  strbuf_init(&sb, line, sizeof line);
  strbuf_appendf(&sb, "Thread '%s': backtrace ", slot_name());
  qz_thread_format_mini_backtrace(&sb);
  QZ_ERROR(DEBUG_BASE, "%s", line);
  os_cond_obtain(&thread_backtrace_cond);
  thread_backtrace_num++;
  os_cond_signal(&thread_backtrace_cond);
  os_cond_release(&thread_backtrace_cond);
  sleep_for_ever();
}

// Callbacks run in the order they were installed. There is no removal, and a full table gives
// ERROR_OUT_OF_MEMORY.
error_code qz_thread_install_crash_callback(qz_thread_crash_callback function, void *argument) {
  os_lock_obtain(&crash_lock);
  error_code e = ERROR_OUT_OF_MEMORY;
  if (crash_callback_count < QZ_THREAD_MAX_CRASH_CALLBACKS) {
    crash_callbacks[crash_callback_count++] = {function, argument};
    e = ERROR_SUCCESS;
  }
  os_lock_release(&crash_lock);
  return e;
}

void qz_thread_set_revert_to_default_signal_handlers(bool revert) { revert_to_default_signal_handlers.store(revert); }

void qz_thread_detail::install_fault_handlers() {
  // Done before the first sigaction(), as a fault may arrive as soon as a handler is in place.
  pthread_once(&backtrace_cond_once, backtrace_cond_init);
  static const int faults[] = {SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT, SIGALRM, SIGXCPU};
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = qz_thread_handle_fault;
  for (int sig : faults) sigaction(sig, &sa, nullptr);
  sa.sa_sigaction = qz_thread_handle_sigusr1;
  sigaction(SIGUSR1, &sa, nullptr);
  void *warm[1];
  // The first call may load a library and allocate memory, which could deadlock inside a handler
  // that interrupted the allocator.
  backtrace(warm, 1);
}
