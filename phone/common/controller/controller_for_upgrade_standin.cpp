#include "phone/common/controller/controller_for_upgrade.h"

#include "base/qzc/debug/debug.h"
#include "phone/common/ploop/core_exit.h"

// Stand-in until the controller step is built: nothing keeps a fast sign-in,
// and a reboot ends the core at once rather than at the next step.

void controller_reboot() {
  QZ_INFO(DEBUG_PHONE, "*** Need to reboot ... ***");
  core_exit(42);
}

void controller_connection_cache_upgrade_server_results(const qz_sock_addr *, uint32_t, uint32_t, uint32_t,
                                                        uint32_t) {}
