#include "phone/action/notification.h"

// Stand-in until the notification list is built: it never changes.

uint32_t notification_change_sequence() { return 0; }
