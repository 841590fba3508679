#pragma once
// Binary log records: self-describing, big-endian, one after another
// without padding. Strings are counted and carry their terminating zero.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

constexpr uint32_t DEBUG_BINARY_MAGIC = 0xABADEB39;
constexpr uint32_t DEBUG_BINARY_VERSION = 2;

// ERROR_OUT_OF_MEMORY when the record does not fit in size bytes.
error_code debug_binary_write(uint8_t *buffer, size_t size, size_t *length, int32_t thread_num,
                              int32_t level, const struct timeval *time, int32_t tag,
                              const char *file, const char *function, int32_t line,
                              const char *message);

// ERROR_SYNTAX for a wrong magic, ERROR_VERSION_MISMATCH for another
// version, ERROR_OUT_OF_MEMORY when a field reaches past length. Strings
// are cut to the caller's buffers and always terminated.
error_code debug_binary_read(const uint8_t *record, size_t length, size_t *consumed,
                             int32_t *thread_num, int32_t *level, struct timeval *time,
                             int32_t *tag, char *file, size_t file_size, char *function,
                             size_t function_size, int32_t *line, char *message,
                             size_t message_size);

// Rewrites the time of a record in place.
error_code debug_binary_modify_time(uint8_t *record, size_t length, const struct timeval *time);
