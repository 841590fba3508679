#include "phone/common/provisioning/provisioning_neighbours.h"

// Stand-ins until the upgrade controller's queries are built: upgrades run
// in the foreground.

bool controller_upgrade_disabled() { return false; }

bool controller_upgrade_is_backgrounded() { return false; }
