#pragma once
// Writes a minidump of the calling thread, async-signal-safe: no allocation,
// no locks, only system calls and fixed buffers. One writer at a time.

#include <signal.h>
#include <ucontext.h>

// `info` may be null (no exception stream). True when the dump was written.
bool minidump_write(int fd, const siginfo_t *info, const ucontext_t *context);
