#pragma once
// Provisioning and sign-in.

#include "base/qzc/debug/error.h"

void provisioning_sign_out();
