#pragma once
// The phone's TLS client context.

#include "base/qzc/debug/error.h"

bool phone_tls_create();
