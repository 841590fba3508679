#pragma once
// The upgrade controller.

#include "base/qzc/debug/error.h"

bool controller_upgrade_create(int listen_mask);
