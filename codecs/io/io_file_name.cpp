/*
 * Keeps file names within fixed buffers and lets a pattern act as a printf format only after it is
 * shown to use no argument but the one int supplied.
 */
#include "codecs/io/io_file_name.h"

#include <cstring>

error_code io_file_name_set(char name[IO_FILE_NAME_SIZE], const char *value) {
  if (value == nullptr) return ERROR_INVALID_ARGUMENT;
  strncpy(name, value, IO_FILE_NAME_SIZE - 1);
  name[IO_FILE_NAME_SIZE - 1] = '\0';
  return ERROR_SUCCESS;
}

error_code io_file_pattern_check(const char *pattern) {
  int conversions = 0;
  for (const char *p = pattern; *p != '\0'; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    while (*p != '\0' && strchr("-+ #0", *p) != nullptr) p++;
    while (*p >= '0' && *p <= '9') p++;
    // A pattern that ends after '%' stops on its terminator and is refused here, before the loop
    // could step past the end.
    if (*p != 'd' && *p != 'i' && *p != 'u') return ERROR_INVALID_ARGUMENT;
    if (++conversions > 1) return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

error_code io_file_pattern_path(char path[IO_FILE_PATH_SIZE], const char *pattern, int number) {
  // Only a pattern that passed the check gets here as a format.
  if (io_file_pattern_check(pattern) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = snprintf(path, IO_FILE_PATH_SIZE, pattern, number);
#pragma GCC diagnostic pop
  // snprintf returns the length it wanted, so 384 or more means the path was cut, and a cut path
  // could name another file.
  return n >= 0 && static_cast<size_t>(n) < IO_FILE_PATH_SIZE ? ERROR_SUCCESS
                                                               : ERROR_INVALID_ARGUMENT;
}

FILE *io_file_open(const char *path, const char *mode) {
  char m[8];
  snprintf(m, sizeof m, "%se", mode);
  return fopen(path, m);
}
