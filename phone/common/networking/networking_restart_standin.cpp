// Stand-in until networking is built: a restart only starts the connection
// sequence again, through the hook the connection steps install.
#include "base/qzc/debug/debug.h"
#include "phone/common/networking/networking.h"

namespace {

void (*restart_hook)();

}  // namespace

void networking_standin_set_restart_hook(void (*hook)()) { restart_hook = hook; }

void networking_restart() {
  QZ_INFO(DEBUG_PHONE, "networking_restart()");
  if (restart_hook) restart_hook();
}
