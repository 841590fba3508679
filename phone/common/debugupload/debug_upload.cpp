#include "phone/common/debugupload/debug_upload.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

error_code debug_upload_start(int flags) {
  (void)flags;
  return ERROR_SUCCESS;
}

void debug_upload_pause() {}

void debug_upload_unpause() {}
