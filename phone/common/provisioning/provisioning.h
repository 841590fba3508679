#pragma once
// Provisioning and sign-in.

#include "base/qzc/debug/error.h"

void provisioning_sign_out();
// Whether the phone holds confirmed sign-in credentials.
bool provisioning_cached_credentials();
