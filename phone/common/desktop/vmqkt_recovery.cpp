#include "phone/common/desktop/vm_recovery.h"

error_code vmqkt_recovery_create() { return ERROR_SUCCESS; }
bool vmqkt_recovery_connected() { return false; }
error_code vmqkt_recovery_reset() { return ERROR_NOT_CONNECTED; }
error_code vmqkt_recovery_hello() { return ERROR_NOT_CONNECTED; }
error_code vmqkt_recovery_send(const void *, size_t) { return ERROR_NOT_CONNECTED; }
error_code vmqkt_recovery_disconnect() { return ERROR_SUCCESS; }
