#pragma once
// Detects a hung phone loop: every step pokes; a thread "Watchdog" counts
// the wake-ups that saw no poke and, at the allowed number, ends the
// process. Modules that expect a slow loop disable it with a named reason.

#include <cstdint>

#include "base/qzc/time/qz_time.h"

enum : int {
  WATCHDOG_REASONS = 16,
  WATCHDOG_REASON_SIZE = 254,
  WATCHDOG_DEFAULT_MAX_ERROR_COUNT = 120,
};

bool watchdog_create(bool hang_is_fatal);
void watchdog_poke();
// The slot index, or WATCHDOG_REASONS when every slot is taken.
int watchdog_disable(const char *reason);
// Until the deadline on the internal clock; nothing when it is past.
void watchdog_disable_until(const char *reason, qz_time deadline);
void watchdog_enable(int index);
// A longer allowance while start-up runs; not nested.
void watchdog_set_timeout(qz_dur timeout);
void watchdog_reset_timeout();
