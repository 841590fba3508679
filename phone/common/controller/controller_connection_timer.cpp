// How long a sign-in took, from the start of the connection steps to the
// signalling connection's report, and how it went.
#include "base/qzc/time/ratelimit.h"
#include "phone/common/controller/controller_connection.h"

namespace {

// One static stopwatch and three flags describe the sign-in being measured. Starting resets the
// watch but leaves the flags alone, the setters note how the connection was made, and finishing
// copies everything out and clears it for the next sign-in.
stopwatch watch;
uint32_t measurements;
bool fast_sign_in;
bool tls_resumed;
bool fast_open;

void clear_flags() { fast_sign_in = tls_resumed = fast_open = false; }

}  // namespace

void controller_connection_timer_start() {
  stopwatch_reset(&watch);
  stopwatch_start(&watch);
}

void controller_connection_timer_invalidate() {
  stopwatch_reset(&watch);
  clear_flags();
}

void controller_connection_timer_set_is_fast_sign_in(bool fast) { fast_sign_in = fast; }

void controller_connection_timer_set_evsip_tls_resume(bool resumed) { tls_resumed = resumed; }

void controller_connection_timer_set_evsip_tcp_fastopen(bool used) { fast_open = used; }

bool controller_connection_timer_finish_invalidate(controller_connection_timing *timing) {
  // If the watch isn't running, the caller's struct stays untouched; a second finish for the same
  // sign-in therefore returns false.
  if (!stopwatch_running(&watch)) return false;
  stopwatch_stop(&watch);
  timing->elapsed = stopwatch_get(&watch);
  timing->fast_sign_in = fast_sign_in;
  timing->tls_resumed = tls_resumed;
  timing->fast_open = fast_open;
  // Tested before the increment, so the first finished measurement still sees 0.
  timing->first_connection = measurements == 0;
  measurements++;
  controller_connection_timer_invalidate();
  return true;
}
