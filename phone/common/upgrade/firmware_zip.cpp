// Chunk headers, unpacking a build into its chunk folder, and deleting one.
#include "phone/common/upgrade/firmware_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/zip/zip.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/upgrade/firmware_files.h"

namespace {

constexpr char chunk_magic[8] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'E'};
// Assembled byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00
// gives 513. The casts keep a high top byte from being shifted into the sign of an int.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Marks the record empty as well as failing, so a caller that looks only at the records sees a
// truncated header as a free chunk.
bool size_error(firmware_chunk_record *record, size_t size, size_t expected) {
  QZ_ERROR(DEBUG_FW, "Invalid chunk header size (buf_size=%i, expected=%zu)", static_cast<int>(size), expected);
  record->empty = true;
  return false;
}

// The programs of a build must stay runnable whatever modes the archive gave.
bool always_executable(const char *name) {
  static const char *const names[] = {"gui", "bin/quorvane", "bin/quorvane-c", "bin/quorvane-u"};
  for (const char *n : names)
    if (strcmp(name, n) == 0) return true;
  return false;
}

// State that write_piece shares with unpack_entry. The callback can only report how much it took,
// so the reason for stopping is kept in failed and error; left points to one counter used by all
// entries of the build.
struct fd_sink {
  int fd;
  bool failed;
  int error;
  uint64_t *left;  // of the whole build's allowance
};

// Returning 0 for a piece that has bytes tells the extractor to stop. The budget is checked before
// writing, so bytes beyond it never reach the disk.
size_t write_piece(void *argument, uint64_t, const void *data, size_t length) {
  auto *sink = static_cast<fd_sink *>(argument);
  // An archive whose entries inflate past what its directory said stops here.
  if (length > *sink->left) {
    sink->failed = true;
    sink->error = EFBIG;
    return 0;
  }
  *sink->left -= length;
  if (!firmware_write_all(sink->fd, data, length)) {
    sink->failed = true;
    sink->error = errno;
    return 0;
  }
  return length;
}

// Opens (making it when missing) each folder of the entry's path below
// root; the final component is left in *leaf. -1 with errno on failure.
int open_parent(int root, char *name, const char **leaf) {
  // The loop closes each folder once the next is open; working on a duplicate keeps the caller's
  // root open.
  int fd = dup(root);
  if (fd < 0) return -1;
  // dup does not carry over the close-on-exec flag.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  char *part = name;
  for (char *slash; (slash = strchr(part, '/')) != nullptr; part = slash + 1) {
    *slash = '\0';
    // Empty and "." components are skipped, so "a//b" and "a/./b" both lead to b in folder a. The
    // slash is put back in either case because the callers still use the whole name for messages
    // and comparisons.
    if (*part != '\0' && strcmp(part, ".") != 0) {
      int next = firmware_open_folder_at(fd, part, true);
      *slash = '/';
      close(fd);
      if (next < 0) return -1;
      fd = next;
    } else {
      *slash = '/';
    }
  }
  *leaf = part;
  return fd;
}

// Unpacks the entry currently open in zip. On an error a partial file may remain;
// firmware_chunk_write then removes the whole staging folder.
error_code unpack_entry(zip_handle *zip, int root, uint64_t *left) {
  const char *stored = zip_entry_name(zip);
  char name[4096];
  // One byte more than the terminator is kept free, for the slash that the folder case appends.
  if (!stored || snprintf(name, sizeof name, "%s", stored) >= static_cast<int>(sizeof name) - 1) return ERROR_IO;
  if (zip_entry_isdir(zip) == 1) {
    size_t n = strlen(name);
    while (n > 0 && name[n - 1] == '/') name[--n] = '\0';
    if (n == 0) return ERROR_SUCCESS;
    // With exactly one slash at the end, open_parent treats the last component as a folder too:
    // "a/b/" makes a and b and leaves an empty leaf.
    strcat(name, "/");
    const char *leaf;
    int fd = open_parent(root, name, &leaf);
    if (fd < 0) return firmware_error_of(errno);
    close(fd);
    return ERROR_SUCCESS;
  }
  const char *leaf;
  int parent = open_parent(root, name, &leaf);
  // An empty leaf means a file entry whose name ends in a slash, which leaves nothing to create.
  if (parent < 0 || *leaf == '\0') {
    int e = parent < 0 ? errno : EINVAL;
    if (parent >= 0) close(parent);
    QZ_ERROR(DEBUG_FW, "Failed to open path %s for writing!", name);
    return firmware_error_of(e);
  }
  // The staging folder started out empty, so O_EXCL fails only on something this same archive
  // unpacked, such as a duplicate name. A file keeps mode 0600 when the archive gives it no other.
  int fd = openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved because close may overwrite errno.
  int open_errno = errno;
  close(parent);
  if (fd < 0 && (open_errno == EEXIST || open_errno == ELOOP || open_errno == EISDIR)) {
    QZ_ERROR(DEBUG_FW, "Refusing the build: zip entry %d '%s' names a file already unpacked", zip_entry_index(zip),
             name);
    return FIRMWARE_REFUSED;
  }
  if (fd < 0) {
    QZ_ERROR(DEBUG_FW, "Failed to open path %s for writing!", name);
    return firmware_error_of(open_errno);
  }
  fd_sink sink{fd, false, 0, left};
  int extracted = zip_entry_extract(zip, write_piece, &sink);
  unsigned mode = zip_entry_unix_mode(zip);
  error_code err = ERROR_SUCCESS;
  // The sink is asked before the extractor's result, since a stopped write also ends the
  // extraction. Otherwise a full disk would be reported as a damaged archive and the build refused
  // for good.
  if (sink.failed && sink.error == EFBIG) {
    QZ_ERROR(DEBUG_FW, "Refusing the build: entry %s unpacks to more than its archive said", name);
    err = FIRMWARE_REFUSED;
  } else if (sink.failed) {
    err = firmware_error_of(sink.error);
  } else if (extracted != 0) {
    QZ_ERROR(DEBUG_FW, "Refusing the build: zip entry %d '%s' does not unpack (damaged data)", zip_entry_index(zip),
             name);
    err = FIRMWARE_REFUSED;
  }
  unsigned permissions = mode > 0 ? zip_safe_permissions(mode) : 0;
  if (always_executable(name)) permissions = 0755;
  // The mode is set through the open descriptor and before the fsync, so that it is flushed
  // together with the data.
  if (err == ERROR_SUCCESS && permissions != 0) {
    QZ_DEBUG(DEBUG_FW, "-> chmod entry 0%o", permissions);
    if (fchmod(fd, permissions) != 0) err = firmware_error_of(errno);
  }
  if (err == ERROR_SUCCESS && fsync(fd) != 0) err = firmware_error_of(errno);
  if (close(fd) != 0 && err == ERROR_SUCCESS) err = ERROR_IO;
  return err;
}

// The stored name for a log line: printable ASCII as it is, every other
// byte as \xHH, so that a hostile name cannot forge or break lines.
void escaped_name(zip_handle *zip, char *out, size_t size) {
  const char *name = zip_entry_name(zip);
  size_t at = 0;
  // An escape takes four characters and the terminator one, so the loop stops while both still fit
  // and longer names are cut. The backslash is escaped too, which keeps a literal "\x0A" in a name
  // distinct from a real newline.
  for (const char *c = name ? name : ""; *c && at + 5 < size; c++) {
    auto byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') out[at++] = *c;
    else at += static_cast<size_t>(snprintf(out + at, size - at, "\\x%02X", byte));
  }
  out[at] = 0;
}

// Every entry's name and kind, the total it unpacks to against the limit
// and the free space; one refusal refuses the whole build before a file is
// made.
error_code check_archive(zip_handle *zip, int count, int root, uint64_t *total) {
  *total = 0;
  for (int i = 0; i < count; i++) {
    if (zip_entry_openbyindex(zip, i) != 0) {
      QZ_ERROR(DEBUG_FW, "Failed to open zip index %d!", i);
      return FIRMWARE_REFUSED;
    }
    const char *why = zip_entry_refusal(zip);
    if (why) {
      char shown[1024];
      escaped_name(zip, shown, sizeof shown);
      QZ_ERROR(DEBUG_FW, "Refusing the build: zip entry %d '%s': %s", i, shown, why);
      return FIRMWARE_REFUSED;
    }
    uint64_t size = zip_entry_size(zip);
    // Written as a subtraction so that a huge claimed size cannot wrap the sum; *total never
    // exceeds the limit, so the difference cannot wrap either. With 1,000,000,000 bytes counted,
    // an entry of 73,741,824 still fits and one byte more does not.
    if (size > FIRMWARE_UNPACKED_LIMIT - *total) {
      QZ_ERROR(DEBUG_FW, "Refusing the build: it unpacks to more than the %llu bytes a build may take",
               static_cast<unsigned long long>(FIRMWARE_UNPACKED_LIMIT));
      return FIRMWARE_REFUSED;
    }
    *total += size;
  }
  struct statvfs disk;
  // If the free space cannot be read the check is skipped, and a full disk then shows up as a
  // write error. For 3 entries, 10,000 bytes and 4,096-byte blocks the need is 10,000 + 12,288 =
  // 22,288.
  if (fstatvfs(root, &disk) == 0) {
    uint64_t free_bytes = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    // Every file takes at least a block more than its bytes.
    uint64_t need = *total + static_cast<uint64_t>(count) * disk.f_frsize;
    if (free_bytes < need) {
      QZ_ERROR(DEBUG_FW, "Not unpacking the build: it needs %llu bytes and the disk has %llu free",
               static_cast<unsigned long long>(need), static_cast<unsigned long long>(free_bytes));
      // A full disk is not the build's fault, so this is not FIRMWARE_REFUSED.
      return firmware_error_of(ENOSPC);
    }
  }
  return ERROR_SUCCESS;
}

// A build must bring the programs the launcher and the supervisor start.
error_code check_programs(int root) {
  static const char *const programs[] = {"bin/quorvane", "bin/quorvane-c", "bin/quorvane-u"};
  for (const char *program : programs) {
    struct stat st;
    // The entry itself must be a regular file that its owner may execute; a link to one does not
    // count.
    if (fstatat(root, program, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
      QZ_ERROR(DEBUG_FW, "Refusing the build: it has no runnable %s", program);
      return FIRMWARE_REFUSED;
    }
  }
  return ERROR_SUCCESS;
}

// Goes through the archive twice, first checking every entry and then unpacking. The size must be
// at least FIRMWARE_HEADER_SIZE or the subtraction wraps; firmware_chunk_write sees to that.
error_code unpack_archive(const uint8_t *image, size_t size, int root) {
  zip_handle *zip = zip_open_mem_read(image + FIRMWARE_HEADER_SIZE, size - FIRMWARE_HEADER_SIZE);
  if (!zip) {
    QZ_ERROR(DEBUG_FW, "Refusing the build: its archive cannot be read");
    return FIRMWARE_REFUSED;
  }
  int count = zip_total_entries(zip);
  uint64_t total = 0;
  // Afterwards total holds the sum of the claimed sizes, and the loop below spends it as the
  // allowance. Claims of 100 and 50 give 150; if the first entry writes 100, the second is stopped
  // when it goes beyond 50.
  error_code err = check_archive(zip, count, root, &total);
  for (int i = 0; i < count && err == ERROR_SUCCESS; i++) {
    if (zip_entry_openbyindex(zip, i) != 0) {
      QZ_ERROR(DEBUG_FW, "Failed to open zip index %d!", i);
      err = ERROR_IO;
      break;
    }
    err = unpack_entry(zip, root, &total);
  }
  zip_close(zip);
  // An archive without entries gets this far and is refused here for its missing programs.
  if (err == ERROR_SUCCESS) err = check_programs(root);
  return err;
}

}  // namespace

void firmware_chunk_get_count(uint32_t *recovery, uint32_t *firmware) {
  *recovery = 0;
  *firmware = FIRMWARE_CHUNKS;
}

uint32_t firmware_bootloader_get_count() { return 0; }

uint32_t firmware_boot_history_get_count() { return FIRMWARE_BOOT_HISTORY; }

// On entry *size is the room in buffer, on success the number of bytes read; on failure it is left
// alone. A short file still succeeds, so the length must go on to firmware_chunk_parse_header.
bool firmware_chunk_read_header(bool recovery, uint32_t n, void *buffer, size_t *size) {
  char file[4096];
  if (!firmware_chunk_folder_text(recovery, n, file, sizeof file) ||
      strlen(file) + sizeof "/header.dat" > sizeof file)
    return false;
  strcat(file, "/header.dat");
  ssize_t got = data_folder_read_regular(file, buffer, *size);
  if (got <= 0) return false;
  *size = static_cast<size_t>(got);
  return true;
}

bool firmware_chunk_parse_header(const void *data, size_t size, firmware_chunk_record *record) {
  *record = {};
  auto *h = static_cast<const uint8_t *>(data);
  // Covers the fixed fields up to byte 31; the layout words behind them are checked per type
  // further down.
  if (size < FIRMWARE_HEADER_MIN) return size_error(record, size, FIRMWARE_HEADER_MIN);
  if (memcmp(h, chunk_magic, sizeof chunk_magic) != 0) {
    record->empty = true;
    return true;
  }
  record->header_version = le16(h + 8);
  // Unlike a short header, another version leaves empty false, so the chunk does not count as
  // free.
  if (record->header_version != 1) {
    QZ_ERROR(DEBUG_FW, "Invalid chunk version (%u)", record->header_version);
    return false;
  }
  record->type = le16(h + 10);
  record->size = le32(h + 12);
  // Shifts bind tighter than &, so each line picks one bit: a byte of 5 sets V and G and leaves B
  // at 0.
  record->flag_v = h[16] & 1;
  record->flag_b = h[16] >> 1 & 1;
  record->flag_g = h[16] >> 2 & 1;
  record->crc = le32(h + FIRMWARE_CRC_AT);
  record->version = le32(h + 24);
  uint32_t revision = le32(h + 28);
  // The top bit marks a development build and the other 31 bits are then its build time.
  // 0x80000064 gives build_time 100 and revision 0, while 0x00000064 gives revision 100 and
  // build_time 0.
  if (revision & 0x80000000u) {
    record->build_time = revision & 0x7FFFFFFFu;
    record->revision = 0;
  } else {
    record->revision = revision;
  }
  qz_sprintf(record->version_text, sizeof record->version_text, "%p{fw}", static_cast<const void *>(&record->version));
  QZ_DEBUG(DEBUG_FW, "Ver=%u, Type=%u, Size=%u, Flags(V=%u, B=%u, G=%u), CRC=%u", record->header_version,
           record->type, record->size, record->flag_v, record->flag_b, record->flag_g, record->crc);
  QZ_DEBUG(DEBUG_FW, "Version=%s, Revision=%u, Timestamp=%u", record->version_text, record->revision,
           record->build_time);
  if (record->type > FIRMWARE_TYPE_LAST_WITH_LAYOUT) return true;
  // The file system pair goes into slots 4 and 5, the same ones the longer layout uses for it;
  // slots 0 to 3 stay zero. Two words from byte 32 need 40 bytes, the six words of the other
  // layout 56.
  if (record->type == 4 || record->type == 7 || record->type == 10) {
    if (size < 40) return size_error(record, size, 40);
    record->layout[4] = le32(h + 32);
    record->layout[5] = le32(h + 36);
    QZ_DEBUG(DEBUG_FW, "FS(%ubytes@0x%X)", record->layout[5], record->layout[4]);
  } else if (record->type == 1 || record->type == 11) {
    if (size < 56) return size_error(record, size, 56);
    for (int i = 0; i < 6; i++) record->layout[i] = le32(h + 32 + 4 * i);
    QZ_DEBUG(DEBUG_FW, "Uboot(%ubytes@0x%X), Kernel(%ubytes@0x%X), FS(%ubytes@0x%X)", record->layout[1],
             record->layout[0], record->layout[3], record->layout[2], record->layout[5], record->layout[4]);
  }
  return true;
}

// Builds the chunk in a staging folder beside the real one, for example ".FirmwareChunk1.new", and
// touches the real one only in firmware_swap_in. Both lie in the data folder, so the swap is a
// plain rename. Each failure before the swap removes the staging folder.
error_code firmware_chunk_write(bool recovery, uint32_t n, const void *image, size_t size) {
  if (size < FIRMWARE_HEADER_SIZE) return ERROR_INVALID_ARGUMENT;
  char name[64], staging[80];
  snprintf(name, sizeof name, "%s%u", recovery ? "RecoveryChunk" : "FirmwareChunk", n);
  snprintf(staging, sizeof staging, ".%s.new", name);
  int data = firmware_open_data_folder(true);
  if (data < 0) return firmware_error_of(errno);
  QZ_DEBUG(DEBUG_FW, "-> path_makedirs(%s)", name);
  // What an interrupted write left goes first.
  firmware_remove_tree_at(data, staging);
  error_code err = ERROR_SUCCESS;
  int root = -1;
  // mkdirat fails if leftovers could not be removed, so a new build is never mixed with an old
  // one.
  if (mkdirat(data, staging, 0700) != 0 || (root = firmware_open_folder_at(data, staging, false)) < 0) {
    err = firmware_error_of(errno);
  } else {
    err = unpack_archive(static_cast<const uint8_t *>(image), size, root);
    if (err == ERROR_SUCCESS) {
      // The header goes last: a folder without it is a free chunk.
      int fd = openat(root, "header.dat", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // O_EXCL also fails when the archive unpacked a header.dat of its own, so that file is never
      // taken for the header.
      if (fd < 0) {
        QZ_ERROR(DEBUG_FW, "Cannot write new firmware, opening failed.");
        err = firmware_error_of(errno);
      } else {
        if (!firmware_write_all(fd, image, FIRMWARE_HEADER_SIZE) || fsync(fd) != 0) {
          QZ_ERROR(DEBUG_FW, "Failed to write firmware.");
          err = ERROR_IO;
        }
        if (close(fd) != 0 && err == ERROR_SUCCESS) err = ERROR_IO;
      }
    }
    // Flushes the folder's own entries, header.dat among them, before the folder takes the chunk's
    // name.
    if (err == ERROR_SUCCESS && fsync(root) != 0) err = ERROR_IO;
    close(root);
  }
  if (err == ERROR_SUCCESS) err = firmware_swap_in(data, staging, name);
  else firmware_remove_tree_at(data, staging);
  close(data);
  return err;
}

bool firmware_chunk_delete(bool recovery, uint32_t n) {
  char name[64];
  snprintf(name, sizeof name, "%s%u", recovery ? "RecoveryChunk" : "FirmwareChunk", n);
  int data = firmware_open_data_folder(false);
  // Without a data folder there is no chunk, which counts as deleted.
  if (data < 0) return errno == ENOENT;
  bool ok = firmware_remove_tree_at(data, name);
  fsync(data);
  close(data);
  return ok;
}

// The caller must not take 0 for a chunk: with count 1 and running 1 nothing is left to choose. A
// running value of 0 excludes no chunk.
uint32_t firmware_chunk_choose(const firmware_chunk_record *records, uint32_t count, uint32_t running) {
  for (uint32_t n = 1; n <= count; n++) {
    if (n != running && records[n - 1].empty) {
      QZ_INFO(DEBUG_FW, "Found free chunk (%i)", static_cast<int>(n));
      return n;
    }
  }
  // Released builds have build_time 0 and so count as older than development builds. The strict
  // comparison keeps the lower number on a tie: times 0 and 0 choose chunk 1, times 500 and 300
  // choose chunk 2.
  uint32_t oldest = 0;
  for (uint32_t n = 1; n <= count; n++)
    if (n != running && (oldest == 0 || records[n - 1].build_time < records[oldest - 1].build_time)) oldest = n;
  if (oldest != 0) QZ_INFO(DEBUG_FW, "No free chunks, will overwrite chunk (%i)", static_cast<int>(oldest));
  return oldest;
}
