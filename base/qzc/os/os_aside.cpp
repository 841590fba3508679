/*
 * Keeps dated copies of a file in its own folder. os_aside_copy picks a free name, copies the
 * bytes into a newly created file and then prunes, so a failed copy costs no older one. Pruning
 * goes by names alone: it lists the folder, sorts the matches and unlinks from the front.
 */
#include "base/qzc/os/os_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr char infix[] = ".corrupt-";

bool ends_in(const char *name, const char *suffix) {
  size_t n = strlen(name), k = strlen(suffix);
  return n >= k && strcmp(name + n - k, suffix) == 0;
}

}  // namespace

int os_aside_name(const char *file, char *out, size_t size) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (int attempt = 0; attempt < 100; attempt++) {
    tm parts;
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &parts);
    int n = snprintf(out, size, "%s%s%s.%06ldZ", file, infix, stamp, now.tv_nsec / 1000);
    // Room is left for a companion's suffix.
    if (n < 0 || static_cast<size_t>(n) + 8 >= size) {
      if (size) out[0] = 0;
      return ENAMETOOLONG;
    }
    // lstat, so that a dangling symlink also counts as taken. Errors other than ENOENT use up an
    // attempt too.
    struct stat st;
    if (lstat(out, &st) != 0 && errno == ENOENT) return 0;
    now.tv_nsec += 1000;
    if (now.tv_nsec >= 1000000000) {
      now.tv_nsec -= 1000000000;
      now.tv_sec++;
    }
  }
  // size can't be 0 here, since the length check above would have returned.
  out[0] = 0;
  return EEXIST;
}

void os_aside_prune(const char *file, size_t kept, const char *const *suffixes, size_t suffix_count) {
  std::string whole = file;
  size_t slash = whole.rfind('/');
  // A bare name means the current folder, and "/x" keeps its slash as the root.
  std::string folder = slash == std::string::npos ? "." : whole.substr(0, slash ? slash : 1);
  std::string prefix = (slash == std::string::npos ? whole : whole.substr(slash + 1)) + infix;
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> copies;
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    bool companion = false;
    for (size_t i = 0; i < suffix_count; i++) companion |= ends_in(e->d_name, suffixes[i]);
    if (!companion) copies.push_back(e->d_name);
  }
  closedir(d);
  std::sort(copies.begin(), copies.end());
  // Adding kept to i avoids a size_t underflow when there are fewer copies: 5 copies with kept 3
  // remove indexes 0 and 1.
  for (size_t i = 0; i + kept < copies.size(); i++) {
    std::string old = folder + "/" + copies[i];
    unlink(old.c_str());
    for (size_t k = 0; k < suffix_count; k++) unlink((old + suffixes[k]).c_str());
  }
}

int os_aside_copy(const char *file, size_t kept, char *out, size_t size) {
  int err = os_aside_name(file, out, size);
  if (err) return err;
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; O_NOFOLLOW refuses a symlink.
  int in = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    err = errno;
    out[0] = 0;
    return err;
  }
  // O_EXCL makes the open fail if someone took the name after the lstat check.
  int to = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    err = errno;
    close(in);
    out[0] = 0;
    return err;
  }
  char buffer[16384];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t done = 0; n > 0 && done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Makes a write failure look like a read failure, so one check after the loop handles
        // both.
        n = -1;
        break;
      }
      done += w;
    }
    if (n < 0 && errno != EINTR) break;
  }
  if (n < 0) err = errno ? errno : EIO;
  close(in);
  // close can report a delayed write error, but an earlier error is kept.
  if (close(to) != 0 && !err) err = errno;
  if (err) {
    unlink(out);
    out[0] = 0;
    return err;
  }
  os_aside_prune(file, kept, nullptr, 0);
  return 0;
}
