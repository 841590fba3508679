#pragma once
// The supervisor's log: lines in the runtime's text-output format, first on
// standard error, then (once standard error has become a pipe that the
// supervisor reads itself) only in a size-rotated file.

#include <cstddef>

enum hum_log_tag { HUM_TAG_GENERIC, HUM_TAG_TAG };

// From now on lines go only to the file at path (opened on first use, 0600),
// which is renamed to <stem>.1<ending> and on once it reaches max_size bytes;
// old_files of them are kept.
void hum_log_to_file(const char *path, long long max_size, int old_files);

void hum_log(hum_log_tag tag, int level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

[[noreturn]] void hum_assert_failed(const char *function, int line, const char *condition,
                                    const char *format, ...) __attribute__((format(printf, 4, 5)));

#define HUM_LOG(level, ...) hum_log(HUM_TAG_GENERIC, (level), __func__, __LINE__, __VA_ARGS__)
#define HUM_ERROR(...) HUM_LOG(1, __VA_ARGS__)
#define HUM_WARN(...) HUM_LOG(2, __VA_ARGS__)
#define HUM_INFO(...) HUM_LOG(3, __VA_ARGS__)
#define HUM_ASSERT(cond, ...) \
  do {                        \
    if (!(cond)) hum_assert_failed(__func__, __LINE__, #cond, __VA_ARGS__); \
  } while (0)
