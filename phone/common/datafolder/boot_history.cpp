// The crash history of the builds: one little-endian word per counted crash,
// the number of the chunk that ran. The core counts its own crash reports
// here, the supervisor every other death of a downloaded build, and the
// launcher leaves a build that reaches the threshold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "phone/common/datafolder/data_folder.h"

namespace {

constexpr char history_name[] = "boot_hist.dat";

bool history_file(char *out, size_t size) {
  path p;
  return path_init_crash_dumps(&p) && path_append_c(&p, history_name) == ERROR_SUCCESS && path_cstr(&p, out, size);
}

}  // namespace

uint32_t data_folder_boot_history_append(uint32_t running) {
  char file[PATH_CHARS * 4];
  if (!history_file(file, sizeof file)) return 0;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  uint8_t word[4];
  for (int i = 0; i < 4; i++) word[i] = static_cast<uint8_t>(running >> (8 * i));
  struct stat st;
  ssize_t n;
  while ((n = write(fd, word, sizeof word)) < 0 && errno == EINTR) {
  }
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && n == static_cast<ssize_t>(sizeof word) && fsync(fd) == 0;
  close(fd);
  return ok ? static_cast<uint32_t>(st.st_size / 4) : 0;
}

uint32_t data_folder_boot_history_count() {
  char file[PATH_CHARS * 4];
  uint8_t words[DATA_FOLDER_BOOT_HISTORY * 4];
  if (!history_file(file, sizeof file)) return 0;
  ssize_t got = data_folder_read_regular(file, words, sizeof words);
  return got > 0 ? static_cast<uint32_t>(got / 4) : 0;
}

bool data_folder_boot_history_clear() {
  char file[PATH_CHARS * 4];
  return history_file(file, sizeof file) && (unlink(file) == 0 || errno == ENOENT);
}

uint32_t data_folder_chunk_of_executable(const char *exe) {
  char folder[PATH_CHARS * 4];
  path p;
  if (!path_init_base_dir(&p) || !path_cstr(&p, folder, sizeof folder) || folder[0] == '\0') return 0;
  size_t n = strlen(folder);
  while (n > 1 && folder[n - 1] == '/') folder[--n] = '\0';
  static const char prefix[] = "/FirmwareChunk";
  if (strncmp(exe, folder, n) != 0 || strncmp(exe + n, prefix, sizeof prefix - 1) != 0) return 0;
  const char *digits = exe + n + sizeof prefix - 1;
  uint32_t chunk = 0;
  const char *d = digits;
  for (; *d >= '0' && *d <= '9' && d - digits < 4; d++) chunk = chunk * 10 + static_cast<uint32_t>(*d - '0');
  if (d == digits || chunk == 0 || strncmp(d, "/bin/", 5) != 0 || strchr(d + 5, '/') != nullptr) return 0;
  return chunk;
}
