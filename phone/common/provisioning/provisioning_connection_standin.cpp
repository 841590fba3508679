#include "phone/common/provisioning/provisioning_connection.h"

#include "base/qzc/debug/debug.h"

// Stand-in until provisioning is built: the step starts and never finishes,
// so without a PBX address given the core waits here and contacts nobody.

bool provisioning_create() { return true; }

void provisioning_start() { QZ_INFO(DEBUG_PASTA, "Provisioning is not available: waiting"); }

void provisioning_stop() {}

void provisioning_reset() {}

int provisioning_get_status() { return 1; }

bool provisioning_is_pasta() { return true; }
