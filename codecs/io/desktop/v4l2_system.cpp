// The kernel side of the camera seam.

#include "codecs/io/desktop/v4l2_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int list_nodes(char (*names)[64], int max) {
  DIR *d = opendir("/dev");
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (n >= max) break;
    if (strncmp(e->d_name, "video", 5) != 0 || strlen(e->d_name) >= 64) continue;
    memcpy(names[n++], e->d_name, strlen(e->d_name) + 1);
  }
  closedir(d);
  // Numbered order, so the first camera stays first.
  qsort(names, static_cast<size_t>(n), 64, [](const void *a, const void *b) {
    // Shorter names sort first, so video2 comes before video10; strcmp alone would put them the
    // other way round.
    const char *x = static_cast<const char *>(a), *y = static_cast<const char *>(b);
    const size_t lx = strlen(x), ly = strlen(y);
    return lx != ly ? (lx < ly ? -1 : 1) : strcmp(x, y);
  });
  return n;
}

// O_CLOEXEC keeps a program started by this process from inheriting the camera and holding it
// open.
int sys_open(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }

int sys_ioctl(int fd, unsigned long request, void *arg) {
  int r;
  // Repeats a call that a signal interrupted, so callers do not mistake EINTR for the driver's
  // answer.
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

void *sys_mmap(size_t length, int fd, long offset) {
  void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  // Callers can test for null instead of MAP_FAILED.
  return p == MAP_FAILED ? nullptr : p;
}

bool read_usb_attribute(const char *node, const char *attribute, char *out, size_t size) {
  if (strchr(node, '/') != nullptr || strchr(attribute, '/') != nullptr) return false;
  char path[256];
  // The device link leads to the USB interface, and the ids are files in the directory above it.
  snprintf(path, sizeof path, "/sys/class/video4linux/%s/device/../%s", node, attribute);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte is kept for the terminator, so size must be at least 1.
  const ssize_t n = read(fd, out, size - 1);
  close(fd);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

}  // namespace

// Entries are matched by position and must follow the order of v4l2_system_t.
const v4l2_system_t v4l2_kernel = {
    list_nodes, sys_open, close, sys_ioctl, sys_mmap, munmap, poll, read_usb_attribute,
};

const v4l2_system_t *v4l2_system = &v4l2_kernel;
