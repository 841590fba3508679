#pragma once
// A file path of up to 1024 32-bit characters (terminator included), "/" as
// the only separator. Plain value: copy it freely.

#include <sys/types.h>

#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

constexpr size_t PATH_CHARS = 1024;

struct path {
  qz_wchar chars[PATH_CHARS];
};

void path_init_empty(path *p);
// Texts longer than the path are cut (ERROR_TRUNCATED); invalid UTF-8 gives
// ERROR_SYNTAX and an empty path.
error_code path_init_cstr(path *p, const char *utf8_text);
error_code path_init(path *p, const qz_wchar *wide_text);
void path_init_clone(path *dst, const path *src);
void path_init_exe_filepath(path *p);
error_code path_append_raw(path *p, const qz_wchar *wide_text);
error_code path_append(path *p, const qz_wchar *wide_name);
error_code path_append_c(path *p, const char *utf8_name);
const qz_wchar *path_get(const path *p);
char *path_cstr(const path *p, char *buffer, size_t length);
bool path_strip(path *p);
void path_basename(const path *p, qz_wchar *out, size_t n);
bool paths_equal(const path *a, const path *b);
bool path_is_abs(const path *p);
bool path_empty(const path *p);
bool path_exists(const path *p);
bool path_dir_exists(const path *p);
// New folders are 0700: the data folder holds keys and logs.
error_code path_makedirs(const path *p);
error_code path_chmod(const path *p, mode_t mode);
