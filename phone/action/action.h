#pragma once
// The local API.

#include "base/qzc/debug/error.h"

bool action_create();
