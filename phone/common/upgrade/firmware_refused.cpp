// The build this installation refused, kept in the data folder so that a
// service still asking for it does not have it fetched and refused again.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/qzc/debug/debug.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/upgrade/firmware_files.h"
#include "phone/common/upgrade/firmware_zip.h"

namespace {

constexpr char refused_name[] = "refused_build.dat";

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool firmware_refused_remember(uint32_t version, uint32_t revision, const char *why) {
  QZ_WARN(DEBUG_FW, "Build %p{fw}(%u) refused (%s): it is not fetched again while the service asks for it",
          static_cast<const void *>(&version), revision, why);
  uint8_t words[8];
  put_le32(words, version);
  put_le32(words + 4, revision);
  int data = firmware_open_data_folder(true);
  if (data < 0) return false;
  bool ok = firmware_replace_file_at(data, refused_name, words, sizeof words);
  close(data);
  return ok;
}

bool firmware_refused_is(uint32_t version, uint32_t revision) {
  char file[PATH_CHARS * 4];
  path p;
  if (!path_init_crash_dumps(&p) || path_append_c(&p, refused_name) != ERROR_SUCCESS ||
      !path_cstr(&p, file, sizeof file))
    return false;
  uint8_t words[8];
  return data_folder_read_regular(file, words, sizeof words) == static_cast<ssize_t>(sizeof words) &&
         le32(words) == version && le32(words + 4) == revision;
}

bool firmware_chunk_build(uint32_t n, uint32_t *version, uint32_t *revision) {
  uint8_t header[FIRMWARE_HEADER_SIZE];
  size_t size = sizeof header;
  firmware_chunk_record record;
  if (!firmware_chunk_read_header(false, n, header, &size) || !firmware_chunk_parse_header(header, size, &record) ||
      record.empty)
    return false;
  *version = record.version;
  // The header's revision word as the service names it.
  *revision = le32(header + 28);
  return true;
}
