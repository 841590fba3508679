/*
 * Fixes the time allowed for connecting at 30 seconds.
 */
#include "phone/common/evsip/controller_evsip.h"

int64_t controller_evsip_connect_timeout_secs() { return 30; }
