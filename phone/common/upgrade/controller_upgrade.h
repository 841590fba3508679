#pragma once
// The upgrade controller: asks the service's upgrade server where signalling
// listens and which build it requires, and when the running build is
// another, downloads, checks and unpacks it, writes the boot hint and has the
// core exit with code 42 so that the launcher starts it.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/common/upgrade/firmware_zip.h"

enum upgrade_state : int {
  UPGRADE_NEW = 0,
  UPGRADE_VERIFY_MMC,
  UPGRADE_STARTED,
  UPGRADE_GET_CONFIGURATION,
  UPGRADE_CONTACTING_PBX,
  UPGRADE_FOUND_PBX,
  UPGRADE_CHECK_FIRWMARE,
  UPGRADE_CHECK_BOOT_HISTORY,
  UPGRADE_FINISHED,
  UPGRADE_START_FIRMWARE_UPGRADE,
  UPGRADE_DOWNLOADING_FIRMWARE,
  UPGRADE_UPGRADING_FIRMWARE,
  UPGRADE_REBOOT,
  UPGRADE_MESSAGE,
  UPGRADE_ERROR,
  UPGRADE_MESSAGE_BOX,
  UPGRADE_RESTART_NETWORKING,
};

// The chunk type this client runs (7); false when a timer cannot be made.
bool controller_upgrade_create(int chunk_type);
void controller_upgrade_destroy();
void controller_upgrade_start();
void controller_upgrade_reset();
void controller_upgrade_stop();
void controller_upgrade_restart(int seconds);
// Whether the start-up upgrade check has finished.
bool controller_upgrade_finished();
bool controller_upgrade_fw_upgrade_required();
bool controller_upgrade_is_upgrading();
int controller_upgrade_get_progress();
bool controller_upgrade_is_backgrounded();
bool controller_upgrade_disabled();
// The status lines: a dictionary entry per line and its argument, text_size
// bytes per line in args.
void controller_upgrade_get_osd_msg(int lines, size_t text_size, uint32_t *entries, char *args);
void controller_upgrade_get_error_msg(uint32_t *entry);
upgrade_state controller_upgrade_get_state();
const char *upgrade_state_to_str(int state);
// What the local API's "setup" state shows: 0 idle, 1 checking, 2
// downloading, 3 server busy, 4 storing, 5 stored and restarting; and 1
// stored, 2 storing failed.
int controller_upgrade_get_ecapi_status();
int controller_upgrade_get_ecapi_upgrade();
