/*
 * Carries finished log bytes to a descriptor, a named pipe or a file that rotates by size. The
 * pipe and file writers find their state behind the data pointer, where an fd of -1 means closed
 * and makes the next write open the target itself. A lost reader or an unopenable file therefore
 * costs the block at hand, and the next call tries again. Init must come first; opening the
 * rotating file ahead of the first write is optional.
 */
#include "base/qzc/debug/log_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/os/qz_printf.h"

namespace {

// Cuts src to N - 1 characters and still terminates it. The result is false when src did not fit,
// because src[n] is then not the terminator.
template <size_t N>
bool copy_path(char (&dst)[N], const char *src) {
  size_t n = strnlen(src, N);
  if (n >= N) n = N - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
  return src[n] == 0;
}

// A write into a pipe whose reader went away must fail with EPIPE, not end
// the process: SIGPIPE is blocked around the write and the signal it raised
// is taken back, leaving the process's own disposition alone.
ssize_t write_without_sigpipe(int fd, const void *bytes, size_t length) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else. Standard signals do not queue, so
  // taking one back then would swallow theirs.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = write(fd, bytes, length);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The raised signal must be consumed before the old mask returns, or it would be delivered at
  // this point.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

constexpr int LOG_FILE_MODE = 0600;

void file_name(const debug_rotating_file_writer_state *s, int n, char *buf, size_t size) {
  if (n == 0)
    qz_sprintf(buf, size, "%s%s", s->base_path, s->extension);
  else
    qz_sprintf(buf, size, "%s.%d%s", s->base_path, n, s->extension);
}

}  // namespace

long debug_fd_writer(void *data, const void *bytes, size_t length) {
  return write(static_cast<int>(reinterpret_cast<intptr_t>(data)), bytes, length);
}

// ---- named pipe

error_code debug_pipe_writer_init(debug_pipe_writer_state *state, const char *path) {
  state->fd = -1;
  if (!path || !copy_path(state->path, path)) {
    state->path[0] = 0;
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

long debug_pipe_writer(void *data, const void *bytes, size_t length) {
  auto *s = static_cast<debug_pipe_writer_state *>(data);
  if (s->fd < 0) {
    // Without O_NONBLOCK, opening a pipe for writing waits until a reader appears, which would
    // stall the caller.
    int fd = open(s->path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // No reader yet: the block is dropped as if written.
    if (fd < 0) return static_cast<long>(length);
    // Once open, the descriptor goes back to blocking, so a full pipe makes the writer wait
    // instead of failing with EAGAIN.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    s->fd = fd;
  }
  ssize_t w = write_without_sigpipe(s->fd, bytes, length);
  if (w < 0 && errno == EPIPE) {
    close(s->fd);
    s->fd = -1;
    return -1;
  }
  return w;
}

// ---- size-rotated file

void debug_rotating_file_writer_init(debug_rotating_file_writer_state *state, const char *path,
                                     int64_t max_size, int32_t num_kept) {
  std::memset(state, 0, sizeof *state);
  state->fd = -1;
  state->max_size = max_size;
  state->num_kept = num_kept;
  copy_path(state->base_path, path ? path : "");
  // Only a final ".txt" or ".log" is kept apart, so that old files are
  // named "name.1.txt"; any other suffix stays part of the base.
  for (size_t i = strlen(state->base_path); i-- > 0;) {
    char c = state->base_path[i];
    if (c == '/') break;
    if (c == '.') {
      const char *ext = state->base_path + i;
      if (std::strcmp(ext, ".txt") == 0 || std::strcmp(ext, ".log") == 0) {
        copy_path(state->extension, ext);
        state->base_path[i] = 0;
      }
      break;
    }
  }
}

namespace {

bool open_current(debug_rotating_file_writer_state *s) {
  char path[1024];
  file_name(s, 0, path, sizeof path);
  s->fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, LOG_FILE_MODE);
  if (s->fd < 0) {
    s->size = 0;
    return false;
  }
  // There is no O_APPEND, so this seek is what puts new lines after the old ones; it also yields
  // the size that rotation is judged by.
  off_t end = lseek(s->fd, 0, SEEK_END);
  s->size = end < 0 ? 0 : end;
  return true;
}

}  // namespace

error_code debug_rotating_file_writer_open(debug_rotating_file_writer_state *s) {
  if (s->fd >= 0) return ERROR_SUCCESS;
  if (!open_current(s)) return errno == ENOENT ? ERROR_NOT_FOUND : ERROR_UNKNOWN;
  // A full file system would lose every line just the same.
  struct statvfs fs;
  if (fstatvfs(s->fd, &fs) == 0 && fs.f_bavail == 0) {
    close(s->fd);
    s->fd = -1;
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  return ERROR_SUCCESS;
}

long debug_rotating_file_writer(void *data, const void *bytes, size_t length) {
  auto *s = static_cast<debug_rotating_file_writer_state *>(data);
  char path[1024];
  if (s->fd < 0) {
    if (!open_current(s)) return -1;
  } else if (s->size >= s->max_size) {
    close(s->fd);
    char to[1024];
    // Renaming starts at the oldest so that no file is overwritten before it has moved: with
    // num_kept 3, .2 becomes .3, .1 becomes .2 and the current file becomes .1. The former .3 is
    // replaced, and a missing file just makes its rename fail.
    for (int n = s->num_kept - 1; n >= 0; n--) {
      file_name(s, n, path, sizeof path);
      file_name(s, n + 1, to, sizeof to);
      rename(path, to);
    }
    // With num_kept 0 the loop above does nothing, and O_TRUNC alone empties the file.
    file_name(s, 0, path, sizeof path);
    s->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, LOG_FILE_MODE);
    s->size = 0;
    if (s->fd < 0) return -1;
  }
  ssize_t w = write(s->fd, bytes, length);
  if (w > 0) s->size += w;
  return w;
}

void debug_rotating_file_writer_flush(debug_rotating_file_writer_state *state) {
  if (state->fd >= 0) fsync(state->fd);
}
