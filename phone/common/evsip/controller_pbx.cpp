#include "phone/common/evsip/controller_pbx.h"

// Stand-in until this module is built: the least that lets the core start.
// It sends nothing.

bool controller_pbx_send_apns_token(const uint8_t *, size_t) { return false; }
