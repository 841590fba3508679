#pragma once
// The debug-upload service.

#include "base/qzc/debug/error.h"

error_code debug_upload_start(int flags);
void debug_upload_pause();
void debug_upload_unpause();

