// The connection steps cut down to the upgrade step: each time networking is
// configured the upgrade check runs. The core built with it shows a build
// upgrade end to end before the steps around it exist.
#include "phone/common/controller/controller.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/upgrade/controller_upgrade.h"

namespace {

void networking_configured(qzloop_message *message, void *) {
  if (message->word1 == 1) controller_upgrade_start();
}

}  // namespace

bool controller_create() {
  ploop_message_listen_simple(PMSG_NETWORKING_CONFIGURED_STATE, networking_configured, nullptr);
  return true;
}

void controller_update() {}

bool controller_received_reboot() { return false; }
