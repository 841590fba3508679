#include "base/qzc/debug/debug.h"
#include "phone/common/debugupload/debug_upload_logs.h"

// Stand-in until log uploads are built: the order is logged and dropped.

error_code debug_upload_logs(bool ask_device, bool keep_reason) {
  QZ_DEBUG(DEBUG_PHONE, "debug_upload_logs(%d, %d)", ask_device ? 1 : 0, keep_reason ? 1 : 0);
  return ERROR_SUCCESS;
}
