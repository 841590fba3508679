#pragma once
// The notification list the service keeps for the user.

#include <cstdint>

// Raised whenever the list changes.
uint32_t notification_change_sequence();
