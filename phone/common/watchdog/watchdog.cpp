/*
 * Judges whether the watched loop still runs by counting its pokes from a separate thread. Each
 * pass of that thread sleeps, then takes and clears the poke count under the lock; a pass without
 * a poke is a miss, and enough misses in a row declare a hang. Disables are counted holds, most
 * with a named slot and some with a deadline that the pass itself expires; while one is held,
 * misses are logged but not counted. Changes that start a new period of judgement add a poke, so
 * that time before them is not held against the loop.
 */
#include "phone/common/watchdog/watchdog.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/os/qz_thread_fault.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/common/watchdog/watchdog_internal.h"

namespace {

// One named hold on the watchdog. The other fields mean something only while in_use is set.
struct disable_slot {
  bool in_use;
  char reason[WATCHDOG_REASON_SIZE + 1];
  qz_time deadline;  // -1: until enabled again
};

// Everything below but the thread's own counters is under `lock`. Plain
// zero-initialised storage: the thread may outlive every destructor.
os_lock lock;
// Starts at 1 so that the first pass does not count a miss before the loop has had a chance to
// poke.
int64_t poke_count = 1;
int max_error_count = WATCHDOG_DEFAULT_MAX_ERROR_COUNT;
// Counts holds, not slots: it exceeds the slots in use when a hold found the table full.
int disabled_count;
disable_slot disable_state[WATCHDOG_REASONS];
bool triggered_whilst_disabled;
bool hang_is_fatal;

int64_t previous_wake_us = -1;
// Misses in a row. It also picks the length of the next sleep.
int error_count;

bool disable_watchdog_option;
// The thread whose loop is watched (the watchdog's creator), for its stack.
qz_thread watched_thread = -1;

// CLOCK_BOOTTIME goes on through a suspend, which lets a pass notice that the machine was stopped.
int64_t boottime_us() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const watchdog_clock real_clock = {time_internal_clock, boottime_us, time_sleep};
const watchdog_clock *clock_in_use = &real_clock;

void copy_reason(char *to, const char *reason) { snprintf(to, WATCHDOG_REASON_SIZE + 1, "%s", reason ? reason : ""); }

// Under the lock.
void decrement_disabled_count(int idx, const char *message) {
  // WATCHDOG_REASONS itself is a valid index: it stands for a hold that got no slot, so only the
  // count is lowered.
  QZ_ASSERT(idx >= 0 && idx <= WATCHDOG_REASONS, "idx=%i", idx);
  if (idx < WATCHDOG_REASONS) {
    QZ_ASSERT(disable_state[idx].in_use);
    disable_state[idx].in_use = false;
  }
  disabled_count--;
  QZ_ASSERT(disabled_count >= 0);
  if (disabled_count == 0) {
    // The first wake-up after re-enabling must not count a miss.
    poke_count++;
    if (triggered_whilst_disabled) {
      QZ_DEBUG(DEBUG_PHONE, "%s", message);
      triggered_whilst_disabled = false;
    }
  }
}

// Where the loop hangs: the watched thread's own short backtrace.
void woof() {
  char text[1024] = "";
  strbuf sb;
  strbuf_init(&sb, text, sizeof text);
  if (watched_thread >= 0) qz_thread_format_mini_backtrace_for_thread(&sb, watched_thread);
  QZ_DEBUG(DEBUG_PHONE, "**WOOF**  %s", text);
}

void *watchdog_thread(void *) {
  if (disable_watchdog_option) {
    // The thread stays alive but never makes a pass, so neither misses nor deadlines are looked
    // at.
    for (;;) clock_in_use->sleep(qz_dur_from_secs(10));
  }
  for (;;) watchdog_thread_pass();
}

}  // namespace

QZ_INITDATA(watchdog_register_options) {
  cmdline_option_register("disable_watchdog", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                          &disable_watchdog_option,
                          "Do not check that the core's main loop keeps running (for debuggers)", nullptr);
}

void watchdog_watch_thread(qz_thread thread) { watched_thread = thread; }

bool watchdog_create(bool fatal) {
  // The caller becomes the watched thread. This and the fatality are set before the new thread
  // starts, so its first pass already sees them.
  watchdog_watch_thread(qz_thread_self());
  os_lock_obtain(&lock);
  hang_is_fatal = fatal;
  os_lock_release(&lock);
  qz_thread thread;
  if (qz_thread_create(&thread, watchdog_thread, nullptr, "Watchdog", -1) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PHONE, "Failed to create thread");
    return false;
  }
  return true;
}

void watchdog_poke() {
  os_lock_obtain(&lock);
  poke_count++;
  os_lock_release(&lock);
}

// Each call takes a hold of its own, even for a reason already in the table, and its index must go
// back to watchdog_enable once.
int watchdog_disable(const char *reason) {
  os_lock_obtain(&lock);
  disabled_count++;
  int idx = WATCHDOG_REASONS;
  for (int i = 0; i < WATCHDOG_REASONS; i++) {
    if (!disable_state[i].in_use) {
      idx = i;
      disable_state[i].in_use = true;
      copy_reason(disable_state[i].reason, reason);
      disable_state[i].deadline = -1;
      break;
    }
  }
  os_lock_release(&lock);
  return idx;
}

void watchdog_disable_until(const char *reason, qz_time deadline) {
  if (deadline <= clock_in_use->now()) return;
  char text[WATCHDOG_REASON_SIZE + 1];
  // Cut to the slot's size before comparing, so that an overlong reason still matches its stored
  // copy.
  copy_reason(text, reason);
  os_lock_obtain(&lock);
  for (disable_slot &slot : disable_state) {
    // Only a hold with a deadline is extended, and never shortened. One from watchdog_disable with
    // the same text belongs to its caller and is left alone.
    if (slot.in_use && slot.deadline != -1 && strcmp(slot.reason, text) == 0) {
      if (deadline > slot.deadline) slot.deadline = deadline;
      os_lock_release(&lock);
      return;
    }
  }
  disabled_count++;
  for (disable_slot &slot : disable_state) {
    if (!slot.in_use) {
      slot.in_use = true;
      memcpy(slot.reason, text, sizeof text);
      slot.deadline = deadline;
      break;
    }
  }
  os_lock_release(&lock);
}

void watchdog_enable(int index) {
  os_lock_obtain(&lock);
  decrement_disabled_count(index, "WATCHDOG re-enabled after triggering");
  os_lock_release(&lock);
}

void watchdog_set_timeout(qz_dur timeout) {
  os_lock_obtain(&lock);
  QZ_ASSERT(max_error_count == WATCHDOG_DEFAULT_MAX_ERROR_COUNT, "Nested watchdog_set_timeout not supported!");
  poke_count++;
  const qz_dur first = qz_dur_from_ms(2500);
  if (timeout <= first)
    max_error_count = 1;
  else
    max_error_count = static_cast<int>((timeout - first) / qz_dur_from_ms(500)) + 2;
  os_lock_release(&lock);
}

void watchdog_reset_timeout() {
  os_lock_obtain(&lock);
  // Makes the next pass clear error_count. The hang test is an equality, so a count already above
  // the default would otherwise step past it.
  poke_count++;
  max_error_count = WATCHDOG_DEFAULT_MAX_ERROR_COUNT;
  os_lock_release(&lock);
}

void watchdog_thread_pass() {
  int64_t woke = clock_in_use->elapsed_us();
  if (previous_wake_us != -1 && woke - previous_wake_us >= 61000000) {
    // The process or the machine was stopped: its loop cannot be judged.
    QZ_WARN(DEBUG_PHONE, "Watchdog thread not run for "
                         "%llds", static_cast<long long>((woke - previous_wake_us) / 1000000));
    // Takes the lock itself, so it has to run before this pass obtains it.
    watchdog_disable_until("Possible space-time eddy", clock_in_use->now() + qz_dur_from_secs(120));
  }
  previous_wake_us = woke;
  // Sleeps without the lock so that pokes are not held up. After a miss the wake-ups come faster,
  // to notice soon when the loop recovers.
  clock_in_use->sleep(qz_dur_from_ms(error_count == 0 ? 2500 : 500));

  os_lock_obtain(&lock);
  qz_time now = clock_in_use->now();
  qz_time latest = -1;
  for (int i = 0; i < WATCHDOG_REASONS; i++) {
    disable_slot &slot = disable_state[i];
    if (!slot.in_use || slot.deadline == -1) continue;
    if (now >= slot.deadline) {
      // Releasing the last hold adds a poke, so deadlines are expired before the count is read
      // below. The scan then starts over with latest recomputed; it ends because each restart has
      // freed a slot.
      decrement_disabled_count(i, "WATCHDOG triggered before disable timeout");
      latest = -1;
      i = -1;
      continue;
    }
    if (slot.deadline > latest) latest = slot.deadline;
  }
  // Count and allowance are taken in one locked section, so a pass that sees a changed allowance
  // also sees the poke that came with it.
  int64_t pokes = poke_count;
  poke_count = 0;
  int disabled = disabled_count;
  int allowed = max_error_count;

  if (latest != -1 || disabled != 0) {
    // The 32 spare bytes per slot hold the separator and the remaining seconds.
    char text[WATCHDOG_REASONS * (WATCHDOG_REASON_SIZE + 32)];
    strbuf sb;
    strbuf_init(&sb, text, sizeof text);
    bool first = true;
    for (const disable_slot &slot : disable_state) {
      if (!slot.in_use) continue;
      if (!first) strbuf_append(&sb, ", ");
      first = false;
      strbuf_append(&sb, slot.reason);
      if (slot.deadline != -1) strbuf_appendf(&sb,
          " (%llds)", static_cast<long long>(qz_dur_to_secs(slot.deadline - now)));
    }
    if (pokes == 0) triggered_whilst_disabled = true;
    // The text is a copy on the stack, so logging and the backtrace can run without the lock.
    os_lock_release(&lock);
    if (pokes == 0) {
      QZ_DEBUG(DEBUG_PHONE, "WATCHDOG late whilst disabled: %s", text);
      woof();
    }
    error_count = 0;
    return;
  }
  os_lock_release(&lock);

  if (pokes > 0) {
    if (error_count > 0) QZ_DEBUG(DEBUG_PHONE, "WATCHDOG late (error_count=%i)", error_count);
    error_count = 0;
    return;
  }
  woof();
  error_count++;
  // Equality declares a hang once; later misses log only the backtrace until a poke clears the
  // count. The default 120 misses take 2.5 + 119 * 0.5 = 62 s.
  if (error_count == allowed) {
    if (hang_is_fatal) QZ_ASSERT(0, "WATCHDOG triggered!!! (error_count=%i)", error_count);
    QZ_ERROR(DEBUG_PHONE, "WATCHDOG triggered!!! (error_count=%i)", error_count);
  }
}

void watchdog_set_clock(const watchdog_clock *clock) { clock_in_use = clock ? clock : &real_clock; }

// The last two counters belong to the watchdog thread and are written without the lock, so no pass
// may be running meanwhile. The clock and the watched thread are kept.
void watchdog_reset_state(bool fatal) {
  os_lock_obtain(&lock);
  poke_count = 1;
  max_error_count = WATCHDOG_DEFAULT_MAX_ERROR_COUNT;
  disabled_count = 0;
  memset(disable_state, 0, sizeof disable_state);
  triggered_whilst_disabled = false;
  hang_is_fatal = fatal;
  os_lock_release(&lock);
  previous_wake_us = -1;
  error_count = 0;
}

int watchdog_allowed_misses() {
  os_lock_obtain(&lock);
  int n = max_error_count;
  os_lock_release(&lock);
  return n;
}

int watchdog_miss_count() { return error_count; }
