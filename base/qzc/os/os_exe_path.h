#pragma once
// The running executable's path.

#include <cstddef>

#include "base/qzc/wc/qz_wchar.h"

// An empty string when it cannot be read.
void os_get_exe_filepath(qz_wchar *buffer, size_t size);
