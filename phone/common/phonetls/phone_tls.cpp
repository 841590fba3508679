#include "phone/common/phonetls/phone_tls.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool phone_tls_create() {
  return true;
}
