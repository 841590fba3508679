#include "phone/common/model/model.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool model_create() {
  return true;
}

error_code model_open_settings_store(qzloop *loop) {
  (void)loop;
  return ERROR_SUCCESS;
}

void model_set_apns_token(const uint8_t *, size_t) {}
