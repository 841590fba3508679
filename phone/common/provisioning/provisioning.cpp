#include "phone/common/provisioning/provisioning.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

void provisioning_sign_out() {}
