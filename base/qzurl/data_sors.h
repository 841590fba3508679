#pragma once
// A byte source or sink over memory, a file region or an open stream. Kinds
// of other modules fill in the functions themselves. The record belongs to
// its owner; destroying it releases what the kind holds, never the record.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/qzc/debug/error.h"

enum : int32_t {
  DATA_SORS_MODE_SOURCE = 1,
  DATA_SORS_MODE_SINK = 2,
};

// Flags of the file kinds.
enum : int {
  DATA_SORS_FILE_READ = 1,
  DATA_SORS_FILE_WRITE = 2,
  DATA_SORS_FILE_APPEND = 4,
};

struct data_sors;
typedef error_code (*data_sors_read_fn)(data_sors *sors, void *buffer, size_t length, size_t *count);
typedef error_code (*data_sors_write_fn)(data_sors *sors, const void *bytes, size_t length, size_t *count);
typedef error_code (*data_sors_destroy_fn)(data_sors *sors);

struct data_sors {
  int32_t mode;
  void *base;  // memory, or the FILE stream
  int64_t size;  // -1: unbounded
  int64_t position;
  data_sors_read_fn read;
  data_sors_write_fn write;
  data_sors_destroy_fn destroy;
};

error_code data_sors_read(data_sors *sors, void *buffer, size_t length, size_t *count);
error_code data_sors_write(data_sors *sors, const void *bytes, size_t length, size_t *count);
// Runs at most once per creation: a second destroy finds nothing to do.
error_code data_sors_destroy(data_sors *sors);

error_code data_sors_create_memory(data_sors *sors, void *base, int64_t size);
// offset < 0 counts from the end; length 0 means the whole file (reading) or
// no bound (writing, which needs offset 0).
error_code data_sors_create_file_region(data_sors *sors, const char *path, int flags, int64_t offset,
                                        int64_t length);
error_code data_sors_create_file(data_sors *sors, const char *path, int flags);
// The stream stays the caller's.
error_code data_sors_create_file2(data_sors *sors, FILE *stream, int flags);
