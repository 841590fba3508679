#include "phone/resources/presource.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

error_code presource_load_archives() {
  return ERROR_SUCCESS;
}
