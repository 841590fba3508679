// The record of the one build this installation refused, shared by the core
// (which refuses and checks) and the launcher (which refuses a build it
// cannot start): two little-endian words, the version and the revision as
// the service names them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "phone/common/datafolder/data_folder.h"

namespace {

constexpr char refused_name[] = "refused_build.dat";

bool refused_file(char *out, size_t size) {
  path p;
  return path_init_crash_dumps(&p) && path_append_c(&p, refused_name) == ERROR_SUCCESS && path_cstr(&p, out, size);
}

}  // namespace

bool data_folder_write_refused_build(uint32_t version, uint32_t revision) {
  char file[PATH_CHARS * 4], staged[PATH_CHARS * 4 + 8];
  if (!refused_file(file, sizeof file) || snprintf(staged, sizeof staged, "%s.new", file) >= (int)sizeof staged)
    return false;
  uint8_t words[8];
  for (int i = 0; i < 4; i++) {
    words[i] = static_cast<uint8_t>(version >> (8 * i));
    words[4 + i] = static_cast<uint8_t>(revision >> (8 * i));
  }
  unlink(staged);
  int fd = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, words, sizeof words) == static_cast<ssize_t>(sizeof words) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(staged, file) == 0) return true;
  unlink(staged);
  return false;
}

bool data_folder_refused_build(uint32_t *version, uint32_t *revision) {
  char file[PATH_CHARS * 4];
  uint8_t w[8];
  if (!refused_file(file, sizeof file) || data_folder_read_regular(file, w, sizeof w) != static_cast<ssize_t>(sizeof w))
    return false;
  *version = static_cast<uint32_t>(w[0] | w[1] << 8 | w[2] << 16) | static_cast<uint32_t>(w[3]) << 24;
  *revision = static_cast<uint32_t>(w[4] | w[5] << 8 | w[6] << 16) | static_cast<uint32_t>(w[7]) << 24;
  return true;
}
