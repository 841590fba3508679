// A controller whose first step finds a reboot due: the core built with it
// shows how a due reboot ends the process.
#include "phone/common/controller/controller.h"

// The real controllers run (other modules call into them); only the reboot
// question is answered here, through a link-time wrap.
extern "C" bool __wrap__Z26controller_received_rebootv() { return true; }
