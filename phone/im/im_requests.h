#pragma once
// Messaging requests that signalling sends on messaging's behalf.

#include <cstdint>

struct controller_message_t;

// The built acknowledgement, allocated with small_alloc: the caller sends
// and frees it. Null when it cannot be built.
controller_message_t *controller_im_acknowledge(uint32_t value);
