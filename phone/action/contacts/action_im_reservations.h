#pragma once
// Store paths handed to the user interface and not yet written.

#include <ctime>
#include <cstddef>

#include "base/qzc/os/path.h"

constexpr size_t ACTION_IM_RESERVATIONS_MAX = 64;
// How long an unused reservation is kept once the cap is reached.
constexpr time_t ACTION_IM_RESERVATION_KEPT_S = 600;

// False (after a log line) when the cap of unused reservations is reached
// and none is old enough to give up; true otherwise, the oldest unused one
// removed when that made room.
bool action_im_reservation_room();
// Counts a freshly reserved file.
void action_im_reservation_made(const char *file);
