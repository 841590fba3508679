#pragma once
// Writers that log outputs hand finished lines or records to: a plain
// descriptor, a named pipe opened on demand, and a size-rotated file.
// Each returns the bytes written; 0 or less ends the line on its output.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// data is the descriptor itself, cast to a pointer (see debug_fd_writer_data).
long debug_fd_writer(void *data, const void *bytes, size_t length);
inline void *debug_fd_writer_data(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }

struct debug_pipe_writer_state {
  int32_t fd;
  char path[512];
};

// ERROR_INVALID_ARGUMENT when the path does not fit.
error_code debug_pipe_writer_init(debug_pipe_writer_state *state, const char *path);
// A pipe nobody reads swallows the block; a reader that went away makes
// this block fail and the next one reopen the pipe.
long debug_pipe_writer(void *state, const void *bytes, size_t length);

struct debug_rotating_file_writer_state {
  int32_t fd;
  char base_path[512];
  char extension[128];
  int64_t max_size;
  int64_t size;
  int32_t num_kept;
};

void debug_rotating_file_writer_init(debug_rotating_file_writer_state *state, const char *path,
                                     int64_t max_size, int32_t num_kept);
// Opens the current file now rather than at the first line, so that a file
// that cannot be written, or a full file system, is known at start-up. A
// link in the file's place is never followed.
error_code debug_rotating_file_writer_open(debug_rotating_file_writer_state *state);
long debug_rotating_file_writer(void *state, const void *bytes, size_t length);
void debug_rotating_file_writer_flush(debug_rotating_file_writer_state *state);
