// settings.dat: three checked sections at fixed offsets, little-endian.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hash/crc32.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/os_aside.h"
#include "base/qzc/os/path.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/model/model_settings.h"

// Turns the phone's local settings into a settings.dat image and moves bytes between that file and
// memory. settings_build_image lays out every payload and then puts a checked header before it;
// settings_save merges the bytes into the existing file through a temporary one. On the way in,
// settings_load reads from a given offset and settings_validate_section checks the buffer and
// brings it to the current layout. Building and validating share the two tables here, so changing
// either one changes the file format.
const uint32_t settings_section_offset[SETTINGS_SECTION_COUNT] = {0, 2048, 3184};
// Each section begins where the one before ends, counting its 20-byte header: 0 + 20 + 2028 =
// 2048, 2048 + 20 + 1116 = 3184, and 3184 + 20 + 4427 = 7631 for the whole file.
const uint32_t settings_section_payload[SETTINGS_SECTION_COUNT] = {2028, 1116, 4427};

namespace {

// Eight bytes with no terminating zero, so it is copied and compared by sizeof, not with string
// calls.
const char magic[8] = {'S', 'E', 'T', 'T', 'I', 'N', 'G', 'S'};

const wchar_t *wide(const qz_wchar *text) { return reinterpret_cast<const wchar_t *>(text); }

bool settings_path(path *p, char *text, size_t size) {
  if (!path_init_settings(p)) return false;
  return path_cstr(p, text, size) != nullptr;
}

void put_u16(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stops at the first zero or after count characters and writes no terminator; the zeroed image
// supplies it. Each character takes 4 bytes, so the one at index 3 lands at byte 12.
void put_wide(uint8_t *at, const qz_wchar *text, size_t count) {
  for (size_t i = 0; i < count && text[i]; i++) put_u32(at + 4 * i, text[i]);
}

// Addresses keep the file's family numbers: 30 stands for IPv6 there.
void put_address(uint8_t *at, const qz_sock_addr *a) {
  int family = qz_sock_addr_get_family(a);
  if (family == AF_INET) {
    put_u16(at, 2);
    std::memcpy(at + 2, &a->v4.sin_addr, 4);
  } else if (family == AF_INET6) {
    put_u16(at, 30);
    std::memcpy(at + 2, &a->v6.sin6_addr, 16);
  } else {
    // The slot stays as it was, which in a zeroed image reads as family 0: no address.
    return;
  }
  // The port sits at byte 18, behind room for a 16-byte address, so both families share one
  // 20-byte slot. An IPv4 address fills only bytes 2 to 5.
  put_u16(at + 18, qz_sock_addr_get_port(a));
}

// The payload must be final before this runs: the CRC is taken here, and a later change to the
// payload would make the section fail validation.
void put_header(uint8_t *section, uint32_t number, const uint8_t *payload, uint32_t size) {
  std::memcpy(section, magic, sizeof magic);
  put_u32(section + 8, number);
  put_u32(section + 12, crc32_calculate(payload, size));
  put_u32(section + 16, size);
}

// Reads the whole file into `buffer` (at most `size` bytes); the count read,
// 0 when there is none, -1 on errors other than a missing file.
ssize_t read_existing(const char *name, uint8_t *buffer, size_t size) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  size_t total = 0;
  while (total < size) {
    ssize_t n = read(fd, buffer + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(total);
}

bool write_all(int fd, const uint8_t *data, size_t length) {
  while (length > 0) {
    // One write may take only part of the bytes, so the loop moves on by the count it reports.
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The existing bytes with `data` put at `offset`, written to a temporary
// file, synced and renamed over the file.
bool write_file(const char *name, char *temp, size_t temp_size, const path *p, uint8_t *content, size_t capacity,
                int64_t offset, const void *data, size_t length) {
  ssize_t existing = read_existing(name, content, capacity);
  if (existing < 0) {
    QZ_WARN(DEBUG_PHONE, "Error opening %ls (%m)", wide(path_get(p)));
    return false;
  }
  size_t end = static_cast<size_t>(offset) + length;
  // Keeps the longer of the two ends, so saving one section does not cut off those behind it: 2048
  // bytes at offset 0 over a 7631-byte file still write 7631.
  size_t total = end > static_cast<size_t>(existing) ? end : static_cast<size_t>(existing);
  // A file shorter than the offset leaves a gap that the read did not fill. With 100 existing
  // bytes and offset 2048, bytes 100 to 2047 are cleared.
  if (static_cast<size_t>(existing) < static_cast<size_t>(offset))
    std::memset(content + existing, 0, static_cast<size_t>(offset) - static_cast<size_t>(existing));
  std::memcpy(content + offset, data, length);
  // The temporary file sits in the same folder because rename cannot cross file systems.
  std::snprintf(temp, temp_size, "%s.XXXXXX", name);
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    QZ_WARN(DEBUG_PHONE, "Error opening %ls (%m)", wide(path_get(p)));
    return false;
  }
  // The data has to reach the disk before the rename, or a crash could leave the real name on a
  // partial file.
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, content, total) && fsync(fd) == 0;
  if (!ok) QZ_WARN(DEBUG_PHONE, "Error writing settings (%m)");
  // close can report a late write error, so the rename waits for its result as well.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp, name) != 0) {
    QZ_WARN(DEBUG_PHONE, "Error writing settings (%m)");
    ok = false;
  }
  if (!ok) {
    unlink(temp);
    return false;
  }
  return true;
}

}  // namespace

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t settings_get_u32(const uint8_t *at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// On entry *length is the room in buffer, on success the count read. A short file is no failure:
// an offset past its end gives true with a length of 0, which settings_validate_section then
// rejects.
bool settings_load(int64_t offset, void *buffer, size_t *length) {
  path p;
  char name[4096];
  if (!settings_path(&p, name, sizeof name)) return false;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      QZ_DEBUG(DEBUG_PHONE, "No settings file (%ls)", wide(path_get(&p)));
    else
      QZ_WARN(DEBUG_PHONE, "Error opening settings %ls (%m)", wide(path_get(&p)));
    return false;
  }
  // The file holds the sign-in: keep it the owner's alone.
  fchmod(fd, 0600);
  if (lseek(fd, offset, SEEK_SET) != offset) {
    QZ_WARN(DEBUG_PHONE, "Error seeking for settings (%m)");
    close(fd);
    return false;
  }
  size_t total = 0;
  while (total < *length) {
    ssize_t n = read(fd, static_cast<uint8_t *>(buffer) + total, *length - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      QZ_WARN(DEBUG_PHONE, "Error reading settings (%m)");
      close(fd);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  *length = total;
  if (offset == 0) QZ_DEBUG(DEBUG_PHONE, "Loaded settings from %ls", wide(path_get(&p)));
  return true;
}

// The outcome is only logged, so a failed copy does not stop the caller.
void settings_keep_damaged() {
  path p;
  char name[4096], aside[4096 + 64];
  if (!settings_path(&p, name, sizeof name)) return;
  int err = os_aside_copy(name, SETTINGS_DAMAGED_KEPT, aside, sizeof aside);
  if (err) QZ_WARN(DEBUG_PHONE, "Cannot keep the damaged settings: %s", strerror(err));
  else QZ_WARN(DEBUG_PHONE, "Kept the damaged settings as %s", aside);
}

bool settings_save(int64_t offset, const void *data, size_t length) {
  enum : size_t { MAX_FILE = 1 << 16 };
  path p, folder;
  char name[4096], temp[4096 + 16];
  if (!settings_path(&p, name, sizeof name) || !path_init_base_dir(&folder)) return false;
  // The length is tested first so that MAX_FILE - length cannot wrap. At offset 2048 the longest
  // data accepted is 65536 - 2048 = 63488 bytes.
  if (offset < 0 || length > MAX_FILE || static_cast<size_t>(offset) > MAX_FILE - length) {
    QZ_WARN(DEBUG_PHONE, "Error seeking for settings (%s)", "offset out of range");
    return false;
  }
  path_makedirs(&folder);
  auto *content = static_cast<uint8_t *>(small_alloc(MAX_FILE));
  if (!content) return false;
  bool ok = write_file(name, temp, sizeof temp, &p, content, MAX_FILE, offset, data, length);
  small_free(content);
  if (!ok) return false;
  char dir[4096];
  // The rename is an entry in the folder, so the folder is synced too. A failure here is ignored,
  // as the new file is already in place.
  if (path_cstr(&folder, dir, sizeof dir)) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  QZ_DEBUG(DEBUG_PHONE, "Saved settings file (%ls)", wide(path_get(&p)));
  return true;
}

void settings_build_image(const model_local_settings_t *l, uint8_t image[SETTINGS_FILE_SIZE]) {
  std::memset(image, 0, SETTINGS_FILE_SIZE);
  uint8_t *p1 = image + settings_section_offset[0] + SETTINGS_HEADER_SIZE;
  put_u32(p1 + 0, l->dhcp ? 1 : 0);
  std::memcpy(p1 + 4, &l->static_ip, 4);
  std::memcpy(p1 + 8, &l->netmask, 4);
  std::memcpy(p1 + 12, &l->gateway, 4);
  put_u32(p1 + 16, l->auto_discovery ? 1 : 0);
  std::memcpy(p1 + 20, &l->provisioning_ip, 4);
  put_u32(p1 + 24, l->net_port_speed);
  put_u32(p1 + 28, l->pc_port_speed);

  uint8_t *p2 = image + settings_section_offset[1] + SETTINGS_HEADER_SIZE;
  std::memcpy(p2 + 0, &l->nameserver, 4);
  put_u32(p2 + 4, l->language);
  put_wide(p2 + 8, l->user_name, MODEL_USER_NAME_LEN);
  std::memcpy(p2 + 1028, l->suid, 32);
  // Both flags must be set; with only one, the stored flag, login data and value all stay zero.
  bool login = l->auto_login && l->second_login;
  put_u32(p2 + 1060, login ? 1 : 0);
  if (login) {
    std::memcpy(p2 + 1064, l->login_data, sizeof l->login_data);
    put_u32(p2 + 1112, l->login_value);
  }

  uint8_t *p3 = image + settings_section_offset[2] + SETTINGS_HEADER_SIZE;
  const char *texts[6] = {l->camera_name, l->camera_id, l->microphone_name,
                          l->microphone_id, l->speaker_name, l->speaker_id};
  // Copies at most 511 bytes into each 512-byte slot, so the last byte stays zero and ends the
  // text.
  for (int i = 0; i < 6; i++) std::memcpy(p3 + 512 * i, texts[i], strnlen(texts[i], 511));
  put_u32(p3 + 3072, static_cast<uint32_t>(l->microphone_gain));
  put_wide(p3 + 3076, l->unlock_pin, 4);
  std::memcpy(p3 + 3128, l->ocr_host, strnlen(l->ocr_host, sizeof l->ocr_host - 1));
  std::memcpy(p3 + 3384, l->zel_mac, 6);
  for (size_t i = 0; i < MODEL_OCR_HOSTS; i++) put_address(p3 + 3390 + 20 * i, &l->ocr_hosts[i]);
  if (l->token_present) std::memcpy(p3 + 3550, l->token, sizeof l->token);
  put_u32(p3 + 4422, l->im_seq_num);
  p3[4426] = l->cached_credentials ? 1 : 0;

  // Headers come last because each CRC covers the whole payload, unused zero bytes included.
  // Section numbers start at 1, table indexes at 0.
  for (uint32_t s = 0; s < SETTINGS_SECTION_COUNT; s++) {
    uint8_t *section = image + settings_section_offset[s];
    put_header(section, s + 1, section + SETTINGS_HEADER_SIZE, settings_section_payload[s]);
  }
}

// The buffer must have room for SETTINGS_READ_SIZE bytes, whatever read_count is, because success
// clears everything behind the payload. Fields that a shorter payload lacks then read as zero.
bool settings_validate_section(uint8_t *buffer, size_t read_count, uint32_t section) {
  if (read_count < SETTINGS_HEADER_SIZE) return false;
  if (std::memcmp(buffer, magic, sizeof magic) != 0) {
    QZ_WARN(DEBUG_PHONE, "Settings magic does not match");
    return false;
  }
  uint32_t version = settings_get_u32(buffer + 8);
  // Section 1 may also carry number 2, which marks the longer of its two old layouts.
  if (version != section && !(section == 1 && version == 2)) {
    QZ_WARN(DEBUG_PHONE, "Unknown settings version (expected=%u, actual=%u)", section, version);
    return false;
  }
  uint32_t stored_crc = settings_get_u32(buffer + 12);
  uint32_t size = settings_get_u32(buffer + 16);
  // A size above the section's own cannot be ours, and size + 20 could wrap.
  if (size <= settings_section_payload[section - 1] && read_count >= size + SETTINGS_HEADER_SIZE) {
    uint32_t crc = crc32_calculate(buffer + SETTINGS_HEADER_SIZE, size);
    if (crc == stored_crc) {
      std::memset(buffer + SETTINGS_HEADER_SIZE + size, 0, SETTINGS_READ_SIZE - SETTINGS_HEADER_SIZE - size);
      return true;
    }
    QZ_WARN(DEBUG_PHONE, "CRC mismatch (calculated=0x%8.8X, actual=0x%8.8X)", crc, stored_crc);
  } else {
    QZ_WARN(DEBUG_PHONE, "Settings larger then expected (size=%i, header=%zd, size=%u)", static_cast<int>(read_count),
            static_cast<ssize_t>(SETTINGS_HEADER_SIZE), size);
  }
  // Only section 1 has an old layout. Such a section gets here because its first payload word,
  // dhcp, was taken for the size, and the check above failed on it.
  if (section != 1) return false;
  // The old layout: no size word, the payload right after the CRC.
  uint32_t legacy = version == 1 ? 32 : 36;
  if (read_count < 16 + legacy) return false;
  uint32_t crc = crc32_calculate(buffer + 16, legacy);
  if (crc != stored_crc) {
    QZ_WARN(DEBUG_PHONE, "Legacy CRC mismatch (calculated=0x%8.8X, actual=0x%8.8X)", crc, stored_crc);
    return false;
  }
  // The payload moves up 4 bytes to where the current layout has it. Source and target overlap, so
  // this has to be memmove.
  std::memmove(buffer + SETTINGS_HEADER_SIZE, buffer + 16, legacy);
  std::memset(buffer + SETTINGS_HEADER_SIZE + legacy, 0, SETTINGS_READ_SIZE - SETTINGS_HEADER_SIZE - legacy);
  return true;
}
