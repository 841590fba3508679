#pragma once
// Files and folders by wide-character path. A path is converted to UTF-8
// into 1024 bytes; a longer one fails with ENAMETOOLONG rather than being
// cut, so no call can act on another path.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "base/qzc/os/os_exe_path.h"
#include "base/qzc/wc/qz_wchar.h"

constexpr size_t OS_NATIVE_PATH_MAX = 1024;

// Descriptors opened here are close-on-exec.
FILE *os_fopen(const qz_wchar *path, const qz_wchar *mode);
size_t os_fread(void *data, size_t size, size_t count, FILE *file);
size_t os_fwrite(const void *data, size_t size, size_t count, FILE *file);
int os_fseek(FILE *file, long offset, int whence);
int os_fflush(FILE *file);
int os_fclose(FILE *file);
int os_ferror(FILE *file);
int os_fprintf(FILE *file, const char *format, ...) __attribute__((format(printf, 2, 3)));

int os_stat(const qz_wchar *path, struct stat *info);
int os_unlink(const qz_wchar *path);
int os_rename(const qz_wchar *from, const qz_wchar *to);
int os_chmod(const qz_wchar *path, mode_t mode);
int os_mkdir(const qz_wchar *path);
// Depth-first, never following symbolic links; the walk's result.
int os_remove_recursive(const qz_wchar *path);

// Calls back with each entry's name (at most 1024 characters) until the
// callback returns false. 0; -1 when the folder cannot be opened; -2 when
// reading it fails.
typedef bool (*qz_listdir_callback)(const qz_wchar *name, void *user);
int qz_listdir(const qz_wchar *path, qz_listdir_callback callback, void *user);
