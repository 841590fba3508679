// The boot hint, the crash history with its fallback, and the running build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/ploop/core_exit.h"
#include "phone/common/upgrade/firmware_files.h"
#include "phone/common/upgrade/firmware_zip.h"

namespace {

constexpr char hint_name[] = "boot_hint.dat";
constexpr char history_name[] = "boot_hist.dat";

// Writes the lowest byte first whatever the machine's own byte order, so the file's layout is
// fixed.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The crash-dump folder (the data folder here).
int open_crash_dumps(bool create) { return firmware_open_data_folder(create); }

// A header that cannot be read or parsed counts as no build, just like one marked empty, so the
// fallback does not point the next start at such a chunk.
bool chunk_holds_build(uint32_t n) {
  uint8_t header[FIRMWARE_HEADER_SIZE];
  size_t size = sizeof header;
  firmware_chunk_record record;
  return firmware_chunk_read_header(false, n, header, &size) &&
         firmware_chunk_parse_header(header, size, &record) && !record.empty;
}

}  // namespace

// Stores the chunk number and then its complement, so that a damaged file can be told from a real
// hint: 2 becomes 02 00 00 00 fd ff ff ff. The data folder is created if it is missing.
bool firmware_write_boot_hint(uint32_t n) {
  uint8_t words[8];
  put_le32(words, n);
  put_le32(words + 4, ~n);
  int data = firmware_open_data_folder(true);
  if (data < 0) {
    QZ_ERROR(DEBUG_FW, "Failed to open boot hint for writing");
    return false;
  }
  bool ok = firmware_replace_file_at(data, hint_name, words, sizeof words);
  if (!ok) QZ_ERROR(DEBUG_FW, "Failed to close boot hint for writing: %m");
  close(data);
  return ok;
}

// True means that no hint is left, so a missing file or a missing data folder is a success too.
bool firmware_remove_boot_hint() {
  int data = firmware_open_data_folder(false);
  if (data < 0) return errno == ENOENT;
  bool ok = unlinkat(data, hint_name, 0) == 0 || errno == ENOENT;
  // Syncs the folder itself, since the removal is a change to the directory and not to a file.
  fsync(data);
  close(data);
  return ok;
}

// A missing history is a success with a count of 0; other read errors return false. At most
// capacity records are stored, and never more than FIRMWARE_BOOT_HISTORY.
bool firmware_boot_history_read(uint32_t *records, uint32_t capacity, uint32_t *count) {
  *count = 0;
  char file[PATH_CHARS * 4];
  path p;
  if (!path_init_crash_dumps(&p) || path_append_c(&p, history_name) != ERROR_SUCCESS ||
      !path_cstr(&p, file, sizeof file))
    return false;
  uint8_t bytes[FIRMWARE_BOOT_HISTORY * 4];
  size_t want = capacity < FIRMWARE_BOOT_HISTORY ? capacity * 4 : sizeof bytes;
  ssize_t got = data_folder_read_regular(file, bytes, want);
  if (got < 0) return errno == ENOENT;
  // Only whole records are taken: 10 bytes give two, and the last 2 bytes are dropped. The top
  // byte is made unsigned before its shift, which could otherwise reach the sign bit of an int.
  for (ssize_t at = 0; at + 4 <= got; at += 4)
    records[(*count)++] = static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
                          static_cast<uint32_t>(bytes[at + 3]) << 24;
  return true;
}

void firmware_boot_history_clear() { data_folder_boot_history_clear(); }

// Adds this crash to the history and, at the threshold, prepares another build for the next start.
// It restarts nothing itself. The chunk is non-zero only together with FIRMWARE_FALLBACK_CHUNK.
firmware_fallback firmware_boot_history_append(uint32_t running, uint32_t *chunk) {
  *chunk = 0;
  int dumps = open_crash_dumps(true);
  if (dumps < 0) return FIRMWARE_FALLBACK_NONE;
  uint32_t items = data_folder_boot_history_append(running);
  if (items < FIRMWARE_OCR_THRESHOLD) {
    close(dumps);
    return FIRMWARE_FALLBACK_NONE;
  }
  QZ_ERROR(DEBUG_FW, "OCR-history recovery threshold reached (num_items=%u)", items);
  // Chunk 1 is tried before chunk 2, and the running one is passed over: from chunk 1 only 2 can
  // be chosen, from the installed build (0) either.
  uint32_t alternate = 0;
  if (running != 1 && chunk_holds_build(1)) alternate = 1;
  else if (running != 2 && chunk_holds_build(2)) alternate = 2;
  QZ_INFO(DEBUG_FW, "Clearing OCR history");
  // Cleared before the outcome is known, so the next build starts counting from nothing and does
  // not reach the threshold with its first crash.
  unlinkat(dumps, history_name, 0);
  fsync(dumps);
  close(dumps);
  if (alternate != 0) {
    QZ_ERROR(DEBUG_FW, "Found alternate chunk to boot (%d): writing boot hint and restarting",
             static_cast<int>(alternate));
    if (!firmware_write_boot_hint(alternate)) return FIRMWARE_FALLBACK_NONE;
    *chunk = alternate;
    return FIRMWARE_FALLBACK_CHUNK;
  }
  // A downloaded build that keeps crashing with no other one to go to gives
  // way to the installed build.
  if (running != 0 && firmware_remove_boot_hint()) {
    QZ_ERROR(DEBUG_FW, "No alternate chunk: starting the installed build");
    return FIRMWARE_FALLBACK_INSTALLED;
  }
  // Reached when the installed build is the one crashing, or when the hint could not be removed.
  QZ_ERROR(DEBUG_FW, "Could not find alternate chunk to boot");
  return FIRMWARE_FALLBACK_NONE;
}

// True tells the caller that a fallback is in place and a restart is due. The build is remembered
// as refused only if it ran from a chunk whose version and revision could be read.
bool firmware_crash_counted(uint32_t running) {
  uint32_t chunk, build_version, build_revision;
  // Read before the fallback: the hint and history may change with it.
  bool known = running != 0 && firmware_chunk_build(running, &build_version, &build_revision);
  if (firmware_boot_history_append(running, &chunk) == FIRMWARE_FALLBACK_NONE) return false;
  // Left for crashing, it must not come straight back with the next check.
  if (known) firmware_refused_remember(build_version, build_revision, "it crashed at every start");
  return true;
}

void firmware_ocr_zip_created() {
  uint8_t recovery;
  uint32_t running, version, revision, build_time;
  firmware_get_current_chunk(&recovery, &running, &version, &revision, &build_time);
  if (firmware_crash_counted(running)) core_exit(42);
}

// A number beyond FIRMWARE_CHUNKS becomes 0 and is then treated as the installed build.
uint32_t firmware_chunk_of_executable(const char *exe) {
  uint32_t chunk = data_folder_chunk_of_executable(exe);
  return chunk <= FIRMWARE_CHUNKS ? chunk : 0;
}

bool firmware_get_current_chunk(uint8_t *recovery, uint32_t *chunk, uint32_t *version, uint32_t *revision,
                                uint32_t *build_time) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink does not end the text with a zero, hence the byte kept free above. On failure the
  // path becomes empty.
  exe[n > 0 ? n : 0] = '\0';
  unsigned major = 0, minor = 0, patch = 0;
  // Parts that do not parse stay 0. Version 2.20.45 becomes 7 << 29 | 2 << 23 | 20 << 16 | 45 <<
  // 8, which is 0xE1142D00; the masks keep a large part from spilling into its neighbour.
  sscanf(QZ_BUILD_VERSION, "%u.%u.%u", &major, &minor, &patch);
  *recovery = 0;
  *chunk = firmware_chunk_of_executable(exe);
  *version = 7u << 29 | (major & 0x1F) << 23 | (minor & 0x7F) << 16 | (patch & 0xFF) << 8;
  *revision = QZ_BUILD_NUMBER;
  *build_time = 0;
  return true;
}

// Only an exact match counts, so an older required build differs just as a newer one does.
bool firmware_version_is_ok(uint32_t version_a, uint32_t revision_a, uint32_t version_b, uint32_t revision_b) {
  return version_a == version_b && revision_a == revision_b;
}

bool firmware_is_pbx_managed() { return true; }

bool firmware_read_and_clear_reset_by_watchdog() { return false; }
