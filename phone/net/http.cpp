#include "phone/net/http.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool http_create() {
  return true;
}
