#include "phone/common/desktop/vm_recovery.h"

error_code vm_recovery_create() { return ERROR_SUCCESS; }
bool vm_recovery_connected() { return false; }

error_code vm_recovery_recv(void *, size_t, size_t *length) {
  if (length) *length = 0;
  return ERROR_NOT_CONNECTED;
}

error_code vm_recovery_send(const void *, size_t) { return ERROR_NOT_CONNECTED; }
