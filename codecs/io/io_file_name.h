#pragma once
// File names of the file back ends: kept to 255 characters, and the
// numbered patterns of the one-file-per-frame writers.

#include <cstddef>
#include <cstdio>

#include "base/qzc/debug/error.h"

enum : size_t {
  IO_FILE_NAME_SIZE = 256,
  IO_FILE_PATH_SIZE = 384,
};

// Copies at most 255 characters; 2 for a missing value.
error_code io_file_name_set(char name[IO_FILE_NAME_SIZE], const char *value);

// 0 when the pattern holds at most one integer conversion (%d, %i or %u
// with flags and a width) besides any number of "%%"; else 2.
error_code io_file_pattern_check(const char *pattern);

// The pattern filled with the frame number; 2 when the path would not fit
// in 383 characters.
error_code io_file_pattern_path(char path[IO_FILE_PATH_SIZE], const char *pattern, int number);

// fopen with close-on-exec; mode is "rb", "wb" or "ab".
FILE *io_file_open(const char *path, const char *mode);
