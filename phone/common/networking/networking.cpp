#include "phone/common/networking/networking.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing, and never reports networking configured.

bool networking_create() {
  return true;
}

const char *networking_get_interface() {
  return "";
}

bool networking_is_configured() {
  return false;
}
