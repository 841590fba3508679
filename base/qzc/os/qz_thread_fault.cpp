#include "base/qzc/os/qz_thread_fault.h"

#include <execinfo.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/qz_thread.h"

namespace {
// Skips its own frame and the public entry point's.
__attribute__((noinline)) void append_backtrace(strbuf *sb) {
  void *addresses[10];
  int n = backtrace(addresses, 10);
  for (int i = 2; i < n && strbuf_bytes_remaining(sb) > 0; i++)
    strbuf_appendf(sb, i + 1 < n ? "%p/" : "%p", addresses[i]);
}
}  // namespace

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

void qz_thread_global_exit_handler() {
  char line[256];
  strbuf sb;
  strbuf_init(&sb, line, sizeof line);
  const char *name = qz_thread_name();
  strbuf_appendf(&sb, "Exit called in thread '%s': backtrace ", name ? name : "(null)");
  qz_thread_format_mini_backtrace(&sb);
  QZ_ERROR(DEBUG_BASE, "%s", line);
}
