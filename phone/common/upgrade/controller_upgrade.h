#pragma once
// The upgrade controller.

#include <cstdint>

#include "base/qzc/debug/error.h"

bool controller_upgrade_create(int listen_mask);
// Clears the build store's boot history.
void firmware_boot_history_clear();
// A crash report was packed at start-up: counted against the installed build.
void firmware_ocr_zip_created();
// Whether the start-up upgrade check has finished.
bool controller_upgrade_finished();
// The running build: recovery flag, chunk number, version word (as %p{fw}
// prints it), revision and build time (0 when absent).
bool firmware_get_current_chunk(uint8_t *recovery, uint32_t *chunk, uint32_t *version, uint32_t *revision,
                                uint32_t *build_time);
