#include "phone/hollin/common/hum_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The only level the supervisor's outputs have, for every tag.
constexpr int output_level = 3;

struct rotating_file {
  int fd = -1;
  bool active = false;
  bool unusable = false;
  char stem[512];
  char ending[8];
  long long max_size;
  long long size;
  int old_files;
} file;

const char *const tag_names[] = {"GENERIC", "TAG"};

void old_name(char *out, size_t size, int n) {
  snprintf(out, size, "%s.%d%s", file.stem, n, file.ending);
}

void rotate() {
  char from[600], to[600];
  for (int n = file.old_files - 1; n >= 1; n--) {
    old_name(from, sizeof from, n);
    old_name(to, sizeof to, n + 1);
    rename(from, to);
  }
  char current[600];
  snprintf(current, sizeof current, "%s%s", file.stem, file.ending);
  old_name(to, sizeof to, 1);
  if (file.old_files > 0) rename(current, to);
  close(file.fd);
  file.fd = open(current, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  file.size = 0;
}

void write_file(const char *text, size_t length) {
  if (file.unusable) return;
  if (file.fd < 0) {
    char current[600];
    snprintf(current, sizeof current, "%s%s", file.stem, file.ending);
    file.fd = open(current, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) return;
    struct stat st;
    file.size = fstat(file.fd, &st) == 0 ? st.st_size : 0;
  }
  if (file.size >= file.max_size) rotate();
  if (file.fd < 0) return;
  ssize_t n = write(file.fd, text, length);
  if (n > 0) file.size += n;
}

void emit(hum_log_tag tag, int level, const char *function, int line, const char *format, va_list ap) {
  if (level > output_level) return;
  char message[1024];
  vsnprintf(message, sizeof message, format, ap);

  timeval now;
  gettimeofday(&now, nullptr);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  size_t k = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  snprintf(stamp + k, sizeof stamp - k, ".%06ld", static_cast<long>(now.tv_usec));

  char text[1024];
  int n = snprintf(text, sizeof text, "%02d:%16s %11s%1d    %32s: %4d:  %s\n", 0, stamp,
                   tag_names[tag], level, function, line, message);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof text) {
    n = sizeof text - 1;
    text[n - 1] = '\n';
  }
  if (file.active) {
    write_file(text, n);
  } else {
    ssize_t ignored = write(STDERR_FILENO, text, n);
    (void)ignored;
  }
}

}  // namespace

void hum_log_to_file(const char *path, long long max_size, int old_files) {
  size_t length = strlen(path);
  file.active = true;
  // A path that does not fit the writer's 512 bytes leaves the log closed.
  if (length >= sizeof file.stem) {
    file.unusable = true;
    return;
  }
  const char *ending = "";
  if (length >= 4 && (strcmp(path + length - 4, ".txt") == 0 || strcmp(path + length - 4, ".log") == 0))
    ending = path + length - 4;
  snprintf(file.stem, sizeof file.stem, "%.*s", static_cast<int>(length - strlen(ending)), path);
  snprintf(file.ending, sizeof file.ending, "%s", ending);
  file.max_size = max_size;
  file.old_files = old_files;
}

void hum_log(hum_log_tag tag, int level, const char *function, int line, const char *format, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, format);
  emit(tag, level, function, line, format, ap);
  va_end(ap);
  errno = saved;
}

void hum_assert_failed(const char *function, int line, const char *condition, const char *format, ...) {
  char message[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  hum_log(HUM_TAG_TAG, 1, function, line, "event_error: Assert failed: %s: %s", condition, message);
  hum_log(HUM_TAG_GENERIC, 1, function, line, "About to abort/crash due to assertion failure...");
  abort();
}
