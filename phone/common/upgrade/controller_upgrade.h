#pragma once
// The upgrade controller.

#include <cstddef>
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

// What the setup and provisioning states show of the upgrade step.
// The status line's dictionary entry and its argument text (empty when none).
void controller_upgrade_get_osd_msg(uint32_t *entry, char *argument, size_t size);
// The dictionary entry of the last upgrade error; 0 when none.
uint32_t controller_upgrade_get_error_msg();
bool controller_upgrade_is_upgrading();
int32_t controller_upgrade_get_progress();
// Whether this build is too old for the service and must be replaced.
bool controller_upgrade_fw_upgrade_required();
