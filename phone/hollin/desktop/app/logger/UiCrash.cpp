#include "phone/hollin/desktop/app/logger/UiCrash.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {
// Written once at set-up, before crash capture is installed; read only by
// the crash handler.
int logFd = -1;
char reasonPath[PATH_MAX];
char reasonTemporary[PATH_MAX];
const char reasonText[] = "UI crash";
}  // namespace

extern "C" void ui_crash_set_reason_path(const char *path) {
  reasonPath[0] = reasonTemporary[0] = '\0';
  if (path == nullptr || strlen(path) + 5 >= sizeof reasonPath) return;
  snprintf(reasonPath, sizeof reasonPath, "%s", path);
  snprintf(reasonTemporary, sizeof reasonTemporary, "%s.tmp", path);
}

extern "C" void ui_crash_set_log_file(int fd) { logFd = fd; }

extern "C" void ui_crash_callback() {
  if (logFd < 0) return;
  // Every line already went out in one write(2): only the disk is left.
  fsync(logFd);
  if (reasonPath[0] == '\0') return;
  int fd = open(reasonTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool whole = write(fd, reasonText, sizeof reasonText - 1) == static_cast<ssize_t>(sizeof reasonText - 1);
  fsync(fd);
  close(fd);
  if (whole) rename(reasonTemporary, reasonPath);
}
