#include "phone/common/controller/controller.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool controller_create() {
  return true;
}

void controller_update() {}

bool controller_received_reboot() {
  return false;
}
