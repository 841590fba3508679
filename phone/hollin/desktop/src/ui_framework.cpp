// The on-screen interface of the service's own devices; the desktop's lives
// in another process.
#include "phone/hollin/desktop/src/hollin.h"

bool ui_framework_create() { return true; }
int ui_framework_get_width() { return 0; }
int ui_framework_get_height() { return 0; }
bool ui_create() { return true; }
void ui_poll() {}
bool ui_render() { return false; }
