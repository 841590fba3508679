#pragma once
// The embedded resource archives.

#include "base/qzc/debug/error.h"

error_code presource_load_archives();
