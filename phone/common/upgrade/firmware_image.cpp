/*
 * Decides whether an image in memory is acceptable, running the cheap header comparisons first,
 * then the CRC over the image, and the signature last. The first failed step ends the check, so
 * later steps can rely on the header having been parsed and the size being at least
 * FIRMWARE_HEADER_SIZE.
 */
#include "phone/common/upgrade/firmware_image.h"

#include "base/hash/crc32.h"
#include "base/qzc/debug/debug.h"
#include "phone/common/upgrade/firmware_signature.h"
#include "phone/common/upgrade/firmware_zip.h"

bool firmware_image_check(const uint8_t *image, size_t size, const firmware_image_expect *expect) {
  firmware_chunk_record record;
  if (size < FIRMWARE_HEADER_SIZE || !firmware_chunk_parse_header(image, size, &record) || record.empty) {
    QZ_ERROR(DEBUG_FW, "Failed to parse firmware header");
    return false;
  }
  if (record.type != expect->chunk_type) {
    QZ_ERROR(DEBUG_FW, "Firmware chunk type %u is not %u", record.type, expect->chunk_type);
    return false;
  }
  // Bits 23 to 27 of the version word must be at least 2: 0x01000000 gives 2 and passes,
  // 0x00800000 gives 1 and is refused.
  if ((record.version >> 23 & 0x1F) <= 1) {
    QZ_ERROR(DEBUG_FW, "HACK: firmware version %u: not downgrading", record.version >> 23 & 0x1F);
    return false;
  }
  // Another build than the one asked for would be fetched again at every start.
  if (record.version != expect->version || record.revision != expect->revision) {
    QZ_ERROR(DEBUG_FW, "Firmware is %s(%u), not the build asked for", record.version_text, record.revision);
    return false;
  }
  // The range starts after the CRC word and includes the signature bytes, so the CRC has to be
  // computed after signing.
  uint32_t crc = crc32_calculate(image + FIRMWARE_CRC_FROM, static_cast<int64_t>(size - FIRMWARE_CRC_FROM));
  if (crc != record.crc) {
    QZ_ERROR(DEBUG_FW, "Firmware CRC32 failed (expected=0x%8.8X, calculated=0x%8.8X)", record.crc, crc);
    return false;
  }
  return firmware_image_verify(image, size, expect->public_key_file);
}
