#include "phone/common/debugupload/debug_upload_logs.h"

// Stand-in until log uploads are built: nothing is uploaded.

error_code debug_upload_logs(bool, bool) { return ERROR_SUCCESS; }
