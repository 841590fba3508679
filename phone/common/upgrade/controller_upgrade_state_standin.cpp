#include "phone/common/upgrade/controller_upgrade.h"

// Stand-ins until the upgrade controller is built: no status line, no error,
// nothing downloading and no build required.

void controller_upgrade_get_osd_msg(uint32_t *entry, char *argument, size_t size) {
  *entry = 0;
  if (size) argument[0] = 0;
}

uint32_t controller_upgrade_get_error_msg() { return 0; }

bool controller_upgrade_is_upgrading() { return false; }

int32_t controller_upgrade_get_progress() { return 0; }

bool controller_upgrade_fw_upgrade_required() { return false; }
