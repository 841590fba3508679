#include "phone/common/upgrade/upgrade_connection.h"

#include "base/qzc/debug/debug.h"

// Stand-in until the upgrade controller is built: the step starts and never
// finishes, so no upgrade server is ever contacted.

void controller_upgrade_start() { QZ_INFO(DEBUG_FW, "The upgrade check is not available: waiting"); }

void controller_upgrade_stop() {}

void controller_upgrade_reset() {}
