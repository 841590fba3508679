#pragma once
// An input handed to a file reader by path: the bytes in an anonymous
// in-memory file, named through /proc/self/fd.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct fuzz_file {
  int fd;
  std::string path;
  fuzz_file(const uint8_t *data, size_t size) : fd(memfd_create("fuzz", MFD_CLOEXEC)) {
    size_t done = 0;
    while (fd >= 0 && done < size) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~fuzz_file() {
    if (fd >= 0) close(fd);
  }
  fuzz_file(const fuzz_file &) = delete;
  fuzz_file &operator=(const fuzz_file &) = delete;
};
