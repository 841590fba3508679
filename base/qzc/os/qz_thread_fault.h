#pragma once
// Short backtraces (return addresses joined by "/") and the handler that
// logs one on every normal exit of a threaded process.

#include <cstddef>

struct strbuf;

void qz_thread_format_mini_backtrace(strbuf *sb);
void qz_mini_backtrace(char *buffer, size_t length);
void qz_thread_global_exit_handler();
