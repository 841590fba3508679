#pragma once
// Host-name lookups of the phone.

#include <netdb.h>

#include "base/qzc/debug/error.h"

// The list is freed with freeaddrinfo.
error_code net_getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **list);
