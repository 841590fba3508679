// Which supervisor to run: the hinted downloaded build's, if it is sound,
// else the installed one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/common/log/hum_log.h"
#include "phone/hollin/desktop/launch/launch.h"

namespace {

// The build image header of a downloaded build.
constexpr char chunk_magic[8] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'E'};
constexpr unsigned chunk_header_version = 1;
constexpr unsigned chunk_type_application = 7;
// Magic, version, type, size, flags, CRC, version, revision and the
// file-system layout that this type carries.
constexpr size_t chunk_header_min = 40;

unsigned le16(const unsigned char *p) { return p[0] | (p[1] << 8); }

// True when header (the first bytes of a build image) names a build this
// client can run: magic, header version and chunk type.
bool chunk_header_ok(const unsigned char *header, size_t size) {
  return size >= chunk_header_min && memcmp(header, chunk_magic, sizeof chunk_magic) == 0 &&
         le16(header + 8) == chunk_header_version && le16(header + 10) == chunk_type_application;
}

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// A build of ours that cannot be started is not to be fetched again while
// the service asks for it: the core reads this record.
void remember_refused(const unsigned char *header) {
  uint32_t version = le32(header + 24), revision = le32(header + 28);
  if (data_folder_write_refused_build(version, revision))
    printf("Remembered build %08X revision %u as refused\n", version, revision);
}

bool exists(const char *file) {
  struct stat st;
  return stat(file, &st) == 0;
}

bool chunk_folder(int n, char *out, size_t size) {
  path chunk;
  return path_init_firmware(&chunk, false, n) && path_cstr(&chunk, out, size);
}

bool read_chunk_header(const char *folder, unsigned char (&header)[512]) {
  char header_path[PATH_MAX + 16];
  snprintf(header_path, sizeof header_path, "%s/header.dat", folder);
  ssize_t got = data_folder_read_regular(header_path, header, sizeof header);
  return got > 0 && chunk_header_ok(header, static_cast<size_t>(got));
}

// The downloaded build runs only when its folder really is the hinted chunk
// folder, its header is one of ours and its supervisor is an executable file
// inside that folder.
bool chunk_is_sound(const char *folder, const char *exe, int n) {
  unsigned char header[512];
  if (!read_chunk_header(folder, header)) {
    printf("Firmware chunk %d has no valid header\n", n);
    return false;
  }
  struct stat st;
  if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    puts("Firmware chunk folder is not a folder");
    return false;
  }
  char real_folder[PATH_MAX], real_exe[PATH_MAX];
  if (realpath(folder, real_folder) == nullptr || realpath(exe, real_exe) == nullptr ||
      strncmp(real_exe, real_folder, strlen(real_folder)) != 0 || real_exe[strlen(real_folder)] != '/') {
    puts("Firmware file lies outside its chunk folder");
    return false;
  }
  if (stat(real_exe, &st) != 0 || !S_ISREG(st.st_mode) || access(real_exe, X_OK) != 0) {
    puts("Firmware file is not an executable file");
    remember_refused(header);
    return false;
  }
  return true;
}

bool get_phone_executable_from_hint(char *out, size_t size, int *chosen) {
  int n = firmware_read_boot_hint();
  if (n < 0) return false;
  char folder[PATH_MAX];
  if (!chunk_folder(n, folder, sizeof folder)) return false;
  char exe[PATH_MAX + 32];
  snprintf(exe, sizeof exe, "%s/%s", folder, launch_chunk_supervisor);
  if (!exists(exe)) {
    puts("Firmware file path doesn't exist");
    unsigned char header[512];
    if (read_chunk_header(folder, header)) remember_refused(header);
    return false;
  }
  if (!chunk_is_sound(folder, exe, n)) return false;
  if (snprintf(out, size, "%s", exe) >= static_cast<int>(size)) return false;
  puts("Booting from firmware file");
  *chosen = n;
  return true;
}

}  // namespace

int firmware_read_boot_hint() {
  path hint;
  if (!path_init_boot_hint(&hint)) return -1;
  char hint_text[PATH_MAX];
  path_cstr(&hint, hint_text, sizeof hint_text);
  uint32_t words[2];
  ssize_t got = data_folder_read_regular(hint_text, words, sizeof words);
  if (got < 0) {
    // Most installations never downloaded a build: the note is for the
    // log, not for the terminal, where it would come before every message.
    int error = errno;
    debug_rotating_file_writer_state writer;
    if (debug_output *log = hum_log_open(&writer)) {
      QZ_INFO(DEBUG_GENERIC, "Failed to open boot hint file for reading (%d %s)", error, strerror(error));
      debug_output_close(log);
      close(writer.fd);
    }
    return -1;
  }
  size_t items = static_cast<size_t>(got) / sizeof words[0];
  if (items < 2) {
    printf("Failed to read boot hint file (%d %d)\n", static_cast<int>(items), 0);
    return -1;
  }
  if (words[1] != ~words[0]) {
    puts("Corrupt boot hint file");
    return -1;
  }
  return static_cast<int32_t>(words[0]);
}

void launch_own_executable(char *out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size);
  if (n < 0) abort();
  if (static_cast<size_t>(n) >= size) {
    printf("Buffer too small to hold dir path: need size %u\n", static_cast<unsigned>(n + 1));
    abort();
  }
  out[n] = '\0';
}

void launch_refuse_build(int n) {
  char folder[PATH_MAX];
  unsigned char header[512];
  if (chunk_folder(n, folder, sizeof folder) && read_chunk_header(folder, header)) remember_refused(header);
  path hint;
  char hint_text[PATH_MAX];
  if (path_init_boot_hint(&hint) && path_cstr(&hint, hint_text, sizeof hint_text) && unlink(hint_text) != 0 &&
      errno != ENOENT)
    printf("Failed to remove boot hint file (%d %s)\n", errno, strerror(errno));
}

bool find_phone_executable(char *out, size_t size, int *chunk) {
  *chunk = -1;
  if (get_phone_executable_from_hint(out, size, chunk)) return true;
  return find_installed_executable(out, size);
}

bool find_installed_executable(char *out, size_t size) {
  char own[4096];
  launch_own_executable(own, sizeof own);
  *(strrchr(own, '/') + 1) = '\0';
  if (snprintf(out, size, "%squorvane", own) < static_cast<int>(size) && exists(out)) {
    puts("Falling back to Quorvane bundled with the launcher");
    return true;
  }
  puts("Could not find Quorvane (path does not exist)");
  return false;
}
