#pragma once
// Short backtraces (return addresses joined by "/"), the handler that logs
// one on every normal exit of a threaded process, and the fault handlers:
// a faulting thread logs the signal and its call chain, asks the other
// slot threads to log theirs, runs the crash callbacks and ends the process.

#include <signal.h>

#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_thread.h"

struct strbuf;

void qz_thread_format_mini_backtrace(strbuf *sb);
void qz_mini_backtrace(char *buffer, size_t length);
// Up to 40 addresses of another slot thread, taken by the thread itself in
// a signal handler; the caller waits a bounded time for them.
void qz_thread_format_mini_backtrace_for_thread(strbuf *sb, qz_thread thread);
void qz_thread_global_exit_handler();

void qz_thread_handle_fault(int signal, siginfo_t *info, void *context);
void qz_thread_handle_sigusr1(int signal, siginfo_t *info, void *context);

typedef void (*qz_thread_crash_callback)(void *argument);
constexpr int QZ_THREAD_MAX_CRASH_CALLBACKS = 15;
error_code qz_thread_install_crash_callback(qz_thread_crash_callback function, void *argument);
// After the callbacks, re-raise the signal with its default action instead of exiting.
void qz_thread_set_revert_to_default_signal_handlers(bool revert);

// The text of a signal's code, as the fault line gives it.
const char *qz_thread_signal_reason(int signal, int code);
