#include "base/qzc/debug/debug.h"
#include "phone/common/debugupload/debug_upload.h"

// Stand-in until the upload is built: the order is logged and dropped.

void debug_upload_logs(int reason, int flags) { QZ_DEBUG(DEBUG_PHONE, "debug_upload_logs(%d, %d)", reason, flags); }
