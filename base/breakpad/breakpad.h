#pragma once
// Crash capture: on a fatal signal, a minidump ("*.dmp", MDMP format) of the
// crashing thread is written into the dump folder, then the callback runs,
// then the signal takes its default course. Nothing is installed while a
// debugger traces the process, so that the debugger sees the fault.

typedef void (*qz_breakpad_callback)();

// 0 when installed; non-zero under a debugger or when the folder is too long.
int qz_breakpad_install(qz_breakpad_callback callback, const char *dump_folder);
// Gives the calling thread its own signal stack, so a stack overflow can be
// reported; the installing thread has one already.
void qz_breakpad_thread_start();
bool qz_breakpad_is_debugger_active();
// A dump of the running process, without an exception, into the folder
// given at install (the callback runs after it too). True when written.
bool qz_breakpad_write_minidump();
