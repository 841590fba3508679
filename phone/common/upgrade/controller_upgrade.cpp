#include "phone/common/upgrade/controller_upgrade.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool controller_upgrade_create(int listen_mask) {
  (void)listen_mask;
  return true;
}

void firmware_boot_history_clear() {}
