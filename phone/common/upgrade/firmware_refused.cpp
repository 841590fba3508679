// The build this installation refused, kept in the data folder so that a
// service still asking for it does not have it fetched and refused again.
#include "base/qzc/debug/debug.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/upgrade/firmware_zip.h"

bool firmware_refused_remember(uint32_t version, uint32_t revision, const char *why) {
  QZ_WARN(DEBUG_FW, "Build %p{fw}(%u) refused (%s): it is not fetched again while the service asks for it",
          static_cast<const void *>(&version), revision, why);
  return data_folder_write_refused_build(version, revision);
}

bool firmware_refused_is(uint32_t version, uint32_t revision) {
  uint32_t v, r;
  return data_folder_refused_build(&v, &r) && v == version && r == revision;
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
  *revision = static_cast<uint32_t>(header[28] | header[29] << 8 | header[30] << 16) |
              static_cast<uint32_t>(header[31]) << 24;
  return true;
}
