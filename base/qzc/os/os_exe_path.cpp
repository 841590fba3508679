/*
 * Resolves the /proc/self/exe link and converts it to wide characters.
 */
#include "base/qzc/os/os_exe_path.h"

#include <unistd.h>

#include "base/qzc/wc/qz_wcs.h"

void os_get_exe_filepath(qz_wchar *buffer, size_t size) {
  if (size == 0) return;
  buffer[0] = 0;
  char name[1025];
  ssize_t n = readlink("/proc/self/exe", name, sizeof name - 1);
  // readlink cuts silently, so a full buffer counts as failure.
  if (n <= 0 || n >= (ssize_t)sizeof name - 1) return;
  name[n] = '\0';
  long got = qz_mbstowcs(buffer, name, size);
  if (got < 0 || got >= (long)size) buffer[0] = 0;
}
