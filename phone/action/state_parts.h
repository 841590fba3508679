#pragma once
// Shared pieces of the state parts' renderers.

#include <cstddef>
#include <cstdint>

#include "phone/action/action.h"

// Whether the caller's feature mask holds the bit.
inline bool state_caller_has(const action *a, int bit) { return a->features & (1ull << bit); }

// The service's wall clock: broken-down local time of the internal clock
// shifted by the snapshot's wall-clock offset.
struct tm;
void state_clock_wall_time(struct tm *out);
// Unix seconds according to the service.
int64_t state_clock_unix_seconds();
// The username being signed in, else the stored one, as UTF-8.
void state_signed_in_username(char *out, size_t size);
