#pragma once
// The core's TLS client context, shared by the signalling connection and
// the phone's HTTP helpers.

#include "base/qzloop/qz_tls.h"

qz_tls_context *phone_tls_context();
