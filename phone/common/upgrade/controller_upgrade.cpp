#include "phone/common/upgrade/controller_upgrade.h"

#include <cstdio>

#include "phone/common/buildinfo/build_info.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing; the check never finishes.

bool controller_upgrade_create(int listen_mask) {
  (void)listen_mask;
  return true;
}

void firmware_boot_history_clear() {}

void firmware_ocr_zip_created() {}

bool controller_upgrade_finished() { return false; }

// The installed build: chunk 0, this build's version as a release.
bool firmware_get_current_chunk(uint8_t *recovery, uint32_t *chunk, uint32_t *version, uint32_t *revision,
                                uint32_t *build_time) {
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(QZ_BUILD_VERSION, "%u.%u.%u", &major, &minor, &patch) != 3) return false;
  *recovery = 0;
  *chunk = 0;
  *version = 7u << 29 | (major & 0x1F) << 23 | (minor & 0x7F) << 16 | (patch & 0xFF) << 8;
  *revision = QZ_BUILD_NUMBER;
  *build_time = 0;
  return true;
}
