#pragma once
// A local upload of the logs, as the crash-report path asks for it.

#include "base/qzc/debug/error.h"

error_code debug_upload_logs(bool ask_device_for_logs, bool write_reason_file);
