// A controller whose first step finds a reboot due: the core built with it
// shows how a due reboot ends the process.
#include "phone/common/controller/controller.h"

bool controller_create() { return true; }
void controller_update() {}
bool controller_received_reboot() { return true; }
