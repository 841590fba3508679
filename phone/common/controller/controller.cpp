#include "phone/common/controller/controller.h"

// Stand-in until this module is built: the least that lets the core start
// and keep its signalling connection.

bool controller_create() {
  return controller_connection_create();
}

void controller_update() {}

bool controller_received_reboot() {
  return false;
}
