/*
 * Builds, cuts and compares fixed-size wide-character paths, and converts them to UTF-8 for the
 * system calls. The append functions check the length before they write, so a failed append leaves
 * the path unchanged. The file system functions turn the path into a local byte buffer first and
 * map errno to an error code.
 */
#include "base/qzc/os/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/os_exe_path.h"
#include "base/qzc/wc/qz_wcs.h"

// Clearing the whole array means that text copied in afterwards is already terminated.
void path_init_empty(path *p) { memset(p->chars, 0, sizeof p->chars); }

error_code path_init_cstr(path *p, const char *utf8_text) {
  path_init_empty(p);
  long n = qz_mbstowcs(p->chars, utf8_text, PATH_CHARS);
  if (n < 0) {
    // Decoding may have stored characters before it reached the invalid bytes, so they are
    // cleared.
    path_init_empty(p);
    return ERROR_SYNTAX;
  }
  if ((size_t)n >= PATH_CHARS) {
    p->chars[PATH_CHARS - 1] = 0;
    return ERROR_TRUNCATED;
  }
  return ERROR_SUCCESS;
}

error_code path_init(path *p, const qz_wchar *wide_text) {
  path_init_empty(p);
  // The bounded length reads at most 1024 characters of the source. If no terminator is among
  // them, 1023 are copied and the last slot stays 0.
  size_t n = qz_wcsnlen(wide_text, PATH_CHARS);
  if (n >= PATH_CHARS) {
    memcpy(p->chars, wide_text, (PATH_CHARS - 1) * sizeof(qz_wchar));
    return ERROR_TRUNCATED;
  }
  memcpy(p->chars, wide_text, n * sizeof(qz_wchar));
  return ERROR_SUCCESS;
}

void path_init_clone(path *dst, const path *src) { memcpy(dst, src, sizeof *dst); }

void path_init_exe_filepath(path *p) {
  path_init_empty(p);
  os_get_exe_filepath(p->chars, PATH_CHARS);
}

// Adds the text as it is, without a separator, as for a file name suffix.
error_code path_append_raw(path *p, const qz_wchar *wide_text) {
  size_t len = qz_wcsnlen(p->chars, PATH_CHARS);
  size_t add = qz_wcsnlen(wide_text, PATH_CHARS);
  if (len + add + 1 > PATH_CHARS) return ERROR_OUT_OF_MEMORY;
  memcpy(p->chars + len, wide_text, add * sizeof(qz_wchar));
  p->chars[len + add] = 0;
  return ERROR_SUCCESS;
}

// Joins with exactly one separator by dropping those at the end first: "a//" and "c" give "a/c",
// "/" and "b" give "/b". An empty path takes the name alone, so that it does not become absolute.
error_code path_append(path *p, const qz_wchar *wide_name) {
  size_t len = qz_wcsnlen(p->chars, PATH_CHARS);
  size_t add = qz_wcsnlen(wide_name, PATH_CHARS);
  if (len == 0) {
    if (add + 1 > PATH_CHARS) return ERROR_OUT_OF_MEMORY;
    memcpy(p->chars, wide_name, add * sizeof(qz_wchar));
    p->chars[add] = 0;
    return ERROR_SUCCESS;
  }
  size_t keep = len;
  while (keep > 0 && p->chars[keep - 1] == '/') keep--;
  if (keep + 1 + add + 1 > PATH_CHARS) return ERROR_OUT_OF_MEMORY;
  p->chars[keep] = '/';
  memcpy(p->chars + keep + 1, wide_name, add * sizeof(qz_wchar));
  p->chars[keep + 1 + add] = 0;
  return ERROR_SUCCESS;
}

error_code path_append_c(path *p, const char *utf8_name) {
  qz_wchar name[PATH_CHARS];
  long n = qz_mbstowcs(name, utf8_name, PATH_CHARS);
  if (n < 0) return ERROR_SYNTAX;
  if ((size_t)n >= PATH_CHARS) return ERROR_OUT_OF_MEMORY;
  return path_append(p, name);
}

const qz_wchar *path_get(const path *p) { return p->chars; }

// Returns the buffer so that calls can be nested. With length 0 nothing is written, not even a
// terminator.
char *path_cstr(const path *p, char *buffer, size_t length) {
  if (length == 0) return buffer;
  bytebuf bb;
  bytebuf_init(&bb, buffer, length, BYTEBUF_BIG_ENDIAN);
  qz_wchar text[PATH_CHARS];
  memcpy(text, p->chars, sizeof text);
  text[PATH_CHARS - 1] = 0;
  bytebuf_write_utf8(&bb, text);
  if (bytebuf_overflow(&bb)) buffer[bytebuf_size_written(&bb) < length ? bytebuf_size_written(&bb) : length - 1] = 0;
  return buffer;
}

// Removes the last component. A trailing separator only costs another round: "a/b/" becomes "a/b",
// then "a" with true. False means that the path was empty or the cut reached the root: "/a" ends
// up empty.
bool path_strip(path *p) {
  for (;;) {
    size_t len = qz_wcsnlen(p->chars, PATH_CHARS);
    if (len == 0) return false;
    size_t sep = len;
    for (size_t i = len; i-- > 0;)
      if (p->chars[i] == '/') {
        sep = i;
        break;
      }
    if (sep == len) {
      path_init_empty(p);
      return true;
    }
    if (sep == 0) {
      path_init_empty(p);
      return false;
    }
    p->chars[sep] = 0;
    if (sep != len - 1) return true;
  }
}

// Ignores trailing separators, so "a/bc/" gives "bc". A name of n or more characters fills the
// output with no terminator.
void path_basename(const path *p, qz_wchar *out, size_t n) {
  if (n == 0) return;
  size_t end = qz_wcsnlen(p->chars, PATH_CHARS);
  while (end > 0 && p->chars[end - 1] == '/') end--;
  size_t begin = end;
  while (begin > 0 && p->chars[begin - 1] != '/') begin--;
  size_t len = end - begin;
  size_t copy = len < n ? len : n;
  memcpy(out, p->chars + begin, copy * sizeof(qz_wchar));
  if (copy < n) out[copy] = 0;
}

bool paths_equal(const path *a, const path *b) { return memcmp(a->chars, b->chars, sizeof a->chars) == 0; }
bool path_is_abs(const path *p) { return p->chars[0] == '/'; }
bool path_empty(const path *p) { return p->chars[0] == 0; }

// False for an empty path. Callers pass 4 bytes per character, the longest UTF-8 form, so 1023
// characters need at most 4092 bytes plus the terminator.
static bool native(const path *p, char *buffer, size_t length) {
  path_cstr(p, buffer, length);
  return buffer[0] != 0;
}

bool path_exists(const path *p) {
  char name[4 * PATH_CHARS];
  struct stat st;
  return native(p, name, sizeof name) && stat(name, &st) == 0;
}

bool path_dir_exists(const path *p) {
  char name[4 * PATH_CHARS];
  struct stat st;
  return native(p, name, sizeof name) && stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first by calling itself on the stripped path. Their results are ignored,
// since an existing parent is normal and a real failure shows up in the mkdir below. An existing
// regular file also gives ERROR_ALREADY_EXISTS.
error_code path_makedirs(const path *p) {
  if (path_exists(p)) return ERROR_ALREADY_EXISTS;
  path parent;
  path_init_clone(&parent, p);
  if (path_strip(&parent)) path_makedirs(&parent);
  char name[4 * PATH_CHARS];
  if (!native(p, name, sizeof name)) return ERROR_UNKNOWN;
  if (mkdir(name, 0700) == 0) return ERROR_SUCCESS;
  if (errno == ENOENT) return ERROR_NOT_FOUND;
  if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
  return ERROR_UNKNOWN;
}

error_code path_chmod(const path *p, mode_t mode) {
  char name[4 * PATH_CHARS];
  if (!native(p, name, sizeof name)) return ERROR_NOT_FOUND;
  if (chmod(name, mode) == 0) return ERROR_SUCCESS;
  return errno == ENOENT ? ERROR_NOT_FOUND : ERROR_UNKNOWN;
}
