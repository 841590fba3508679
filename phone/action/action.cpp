#include "phone/action/action.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool action_create() {
  return true;
}
