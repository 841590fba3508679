#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "base/qzc/os/os_socket.h"

namespace {

int fail(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

int qz_eventfd(uint64_t initial, int flags) {
  if (flags & QZ_EFD_SEMAPHORE) {
    errno = EINVAL;
    return -1;
  }
  int fd = qz_socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // Binding only the family asks the kernel for a unique abstract name: no
  // file anywhere, and nothing left behind. Connected to itself, the socket
  // takes datagrams from no one else.
  sockaddr_un self = {};
  self.sun_family = AF_UNIX;
  if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0) return fail(fd);
  socklen_t length = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) != 0) return fail(fd);
  if (connect(fd, reinterpret_cast<sockaddr *>(&self), length) != 0) return fail(fd);
  if (initial && qz_eventfd_write(fd, initial) != 0) return fail(fd);
  if ((flags & QZ_EFD_NONBLOCK) && qz_socket_set_blocking(fd, false) != 0) return fail(fd);
  return fd;
}

int qz_eventfd_write(int fd, uint64_t value) {
  return send(fd, &value, sizeof value, MSG_NOSIGNAL) == sizeof value ? 0 : -1;
}

int qz_eventfd_read(int fd, uint64_t *value) {
  for (;;) {
    uint64_t v = 0;
    ssize_t n = recv(fd, &v, sizeof v, 0);
    if (n < 0) return static_cast<int>(n);
    if (n == sizeof v && v) {
      *value = v;
      return 0;
    }
  }
}

int qz_close_eventfd(int fd) { return close(fd); }
