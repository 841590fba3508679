#pragma once
// The upgrade controller.

#include "base/qzc/debug/error.h"

bool controller_upgrade_create(int listen_mask);
// Clears the build store's boot history.
void firmware_boot_history_clear();
