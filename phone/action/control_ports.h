#pragma once
// The option handler of the local API's ports: one or more port numbers
// from 1 to 65535, comma-separated, stored as the text (const char *).

#include "base/qzc/debug/error.h"

error_code control_ports_handler(const char *name, const char *value, void *storage);
