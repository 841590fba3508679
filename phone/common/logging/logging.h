#pragma once
// The core's file log: phone_log.txt in the data folder's "Logs", rotated
// by size.

#include <cstdint>

#include "base/qzc/debug/debug.h"

// The output, or null when the folder or the output cannot be made.
debug_output *logging_start(int32_t count, int64_t size);
// Forces the file's data to disk; safe from the crash handler's thread.
void logging_flush();
// For a later logging_start.
void logging_set_filename(const char *name);
