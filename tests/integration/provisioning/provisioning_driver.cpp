// Linked into a core of its own: the connection controller's PROVISIONING
// step, as far as this test needs it. Once networking is configured the
// core provisions; the outcome is logged.
#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/provisioning.h"

extern "C" bool __real__Z17controller_createv();

namespace {

void on_networking(qzloop_message *message, void *) {
  if (message->word1 == 1) provisioning_start();
}

void on_finished(qzloop_message *message, void *) {
  QZ_INFO(DEBUG_PASTA, "Provisioning driver: finished state %d", static_cast<int>(message->word1));
}

}  // namespace

extern "C" bool __wrap__Z17controller_createv() {
  if (!__real__Z17controller_createv()) return false;
  provisioning_create();
  ploop_message_listen_simple(PMSG_NETWORKING_CONFIGURED_STATE, on_networking, nullptr);
  ploop_message_listen_simple(PMSG_PROVISIONING_FINISHED_STATE, on_finished, nullptr);
  return true;
}
