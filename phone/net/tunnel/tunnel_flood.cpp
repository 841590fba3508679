/*
 * Judges a pass by the time since s->start, which is forgotten when the socket is found empty or a
 * flood window ends.
 */
#include "phone/net/tunnel/tunnel_flood.h"

#include "base/qzc/debug/debug.h"

bool tunnel_flood_check(tunnel_flood_state *s, int available, qz_time now, qz_time *until) {
  if (available == 0) {
    s->start = 0;
    s->flooding = false;
    return false;
  }
  // A closed socket leaves the timing as it was.
  if (available < 0) return false;
  if (s->start == 0) s->start = now;
  int64_t age = qz_dur_to_ms(now - s->start);
  if (age >= 751 && age <= 1749) {
    if (!s->flooding) QZ_WARN(DEBUG_TUNNEL, "UDP flooding detected, ignoring socket for %ims", 1000);
    s->flooding = true;
    *until = now + qz_dur_from_ms(1750 - age);
    return true;
  }
  if (s->flooding) {
    s->flooding = false;
    s->start = 0;
  }
  return false;
}
