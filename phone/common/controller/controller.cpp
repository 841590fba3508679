#include "phone/common/controller/controller.h"

#include "phone/common/controller/controller_calls.h"
#include "phone/common/controller/controller_invites.h"
#include "phone/common/ploop/ploop.h"

// Stand-in until this module is built: the least that lets the core start
// and keep its signalling connection.

bool controller_create() {
  if (!controller_connection_create()) return false;
  if (!controller_calls_create(ploop_get(), ploop_message_queue_get())) return false;
  controller_invites_create();
  return true;
}

void controller_update() {}

bool controller_received_reboot() {
  return false;
}
