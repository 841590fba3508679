/*
 * Finds the temporary folder from the environment, and creates or checks a per-user private folder
 * before handing out its path.
 */
#include "base/qzc/os/os_tmpdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wcs.h"

static const char *tmp_dir() {
  const char *tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = "/tmp";
  return tmp;
}

void os_get_tmp_dirpath(qz_wchar *buffer, size_t length) {
  const char *tmp = tmp_dir();
  QZ_ASSERT(tmp, "%s", "");
  long n = qz_mbstowcs(buffer, tmp, length);
  QZ_ASSERT(n >= 0 && (size_t)n < length, "tmp");
}

error_code os_get_private_dirpath(qz_wchar *buffer, size_t length) {
  char dir[1024];
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  int n;
  if (runtime && runtime[0] == '/')
    n = snprintf(dir, sizeof dir, "%s/quorvane", runtime);
  else
    n = snprintf(dir, sizeof dir, "%s/quorvane-%u", tmp_dir(), (unsigned)getuid());
  if (n < 0 || (size_t)n >= sizeof dir) return ERROR_TRUNCATED;
  // A folder left by an earlier run is fine here; the checks below decide whether it may be used.
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    QZ_WARN(DEBUG_BASE, "cannot create private folder %s: %m", dir);
    return ERROR_IO;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails S_ISDIR even if it leads to a proper
  // folder. Any group or other permission refuses it: 0755 & 077 is 055.
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) {
    QZ_WARN(DEBUG_BASE, "private folder %s is not ours alone", dir);
    return ERROR_NOT_ALLOWED;
  }
  long got = qz_mbstowcs(buffer, dir, length);
  if (got < 0) return ERROR_SYNTAX;
  if ((size_t)got >= length) return ERROR_TRUNCATED;
  return ERROR_SUCCESS;
}
