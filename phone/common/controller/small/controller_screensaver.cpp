// The endpoint's own screensaver: the desktop's is the system's, so this one
// never runs.
#include "base/qzc/time/qz_time.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/small/controller_small.h"

void controller_screensaver_create() { (void)time_internal_clock(); }

void controller_screensaver_destroy() {}

bool controller_screensaver_is_active() { return false; }
