#pragma once
// Recovery links of attached video monitors; none on the desktop.

#include <cstddef>

#include "base/qzc/debug/error.h"

error_code vm_recovery_create();
bool vm_recovery_connected();
error_code vm_recovery_recv(void *buffer, size_t size, size_t *length);
error_code vm_recovery_send(const void *data, size_t length);

error_code vmqkt_recovery_create();
bool vmqkt_recovery_connected();
error_code vmqkt_recovery_reset();
error_code vmqkt_recovery_hello();
error_code vmqkt_recovery_send(const void *data, size_t length);
error_code vmqkt_recovery_disconnect();
