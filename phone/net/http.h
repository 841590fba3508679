#pragma once
// The phone's HTTP client.

#include "base/qzc/debug/error.h"

bool http_create();
