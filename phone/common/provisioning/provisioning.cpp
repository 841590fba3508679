#include "phone/common/provisioning/provisioning.h"

// Stand-in until this module is built: the least that lets the core start.
// Sign-out succeeds and does nothing. Without provisioning the core reaches
// the service only by "pbx_ip", as a phone with cached credentials does.

void provisioning_sign_out() {}

bool provisioning_cached_credentials() { return true; }
