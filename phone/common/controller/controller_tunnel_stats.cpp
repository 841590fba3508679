// The service's requests for the tunnels' half-second statistics: one slot
// per tunnel, and one timer for the pending request due first; every
// pending request stays until it is reported or replaced.
#include <cinttypes>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/controller/controller_timer.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/net/tunnel/tunnel_stats.h"

namespace {

// Bounds the tunnel index: 0 to 9 name a slot and 10 is refused before slots is indexed.
constexpr uint32_t SLOTS = 10;
// Caps the count of a late request. One that is on time keeps period * 2, so 30 buckets for 15 s,
// until report() limits it to its array.
constexpr int64_t MAX_BUCKETS = 20;

struct stats_request {
  uint32_t id;
  // Stays after a report, as do count and report_time: the next request without reset carries on
  // from these three.
  int64_t first_bucket;
  uint32_t count;
  qz_time report_time;
  bool pending;
};
stats_request slots[SLOTS];
controller_timer report_timer;

qzloop_timer *timer() { return controller_timer_get(&report_timer, "controller-tunnel-stats"); }

// The pending slot due first, or none.
int first_pending() {
  int best = -1;
  for (uint32_t i = 0; i < SLOTS; i++)
    if (slots[i].pending && (best < 0 || slots[i].report_time < slots[best].report_time)) best = static_cast<int>(i);
  return best;
}

// Fetches the slot's buckets and sends them. The start and the count go to the engine by pointer,
// and what the call leaves in them is what goes out.
void report(uint32_t index) {
  stats_request &r = slots[index];
  ptunnel_stats_bucket buckets[PTUNNEL_STATS_BUCKETS];
  int64_t first = r.first_bucket;
  int32_t resets = 0;
  int32_t count = static_cast<int32_t>(r.count < uint32_t{PTUNNEL_STATS_BUCKETS} ? r.count : uint32_t{PTUNNEL_STATS_BUCKETS});
  tunnel_get_bucketed_stats(static_cast<int>(index), &first, &resets, buckets, &count);
  if (debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_TRACE)) {
    QZ_TRACE(DEBUG_TUNNEL, "\nTunnel stats (idx=%i, id=%i, resets=%i)", static_cast<int>(index),
             static_cast<int>(r.id), resets);
    for (int32_t i = 0; i < count; i++) {
      const ptunnel_stats_bucket &b = buckets[i];
      QZ_TRACE(DEBUG_TUNNEL, "\n-> rtt=%lld bytes=%lli/%lli loss=%lli:%lli:%lli:%lli:%lli",
               (long long)qz_dur_to_ms(b.rtt), (long long)b.rx_bytes, (long long)b.expected_bytes,
               (long long)b.loss_by_size[0], (long long)b.loss_by_size[1], (long long)b.loss_by_size[2],
               (long long)b.loss_by_size[3], (long long)b.loss_by_size[4]);
    }
  }
  if (count <= 0) QZ_WARN(DEBUG_PHONE, "No tunnel stats available");
  controller_pbx_send_tunnel_stats(index, r.id, first, resets, buckets, count);
  // update() relies on this to move on: first_pending() would otherwise give it the same due slot
  // again.
  r.pending = false;
}

void schedule();

// Reports the due slots, earliest first, then arms the timer for what is left. The clock is read
// again on each pass, so a slot that falls due during a report goes out in the same run.
void update(qzloop_timer *, void *) {
  for (int i = first_pending(); i >= 0 && slots[i].report_time <= time_internal_clock(); i = first_pending())
    report(static_cast<uint32_t>(i));
  schedule();
}

void schedule() {
  int i = first_pending();
  if (i < 0) {
    qzloop_timer_cancel(timer());
    return;
  }
  qz_dur left = slots[i].report_time - time_internal_clock();
  // An overdue report gets a delay of zero and still goes through the timer, so the caller's
  // request returns before it is sent.
  if (left < 0) left = 0;
  QZ_TRACE(DEBUG_PLOOP, "Schedule controller_tunnel_stats_update oneshot (%dms)", static_cast<int>(qz_dur_to_ms(left)));
  qzloop_timer_schedule_rel(timer(), left, update, nullptr);
}

}  // namespace

bool controller_tunnel_stats_request(uint32_t index, uint32_t request_id, uint32_t period, bool reset) {
  if (index >= SLOTS) {
    QZ_WARN(DEBUG_PHONE, "Invalid TUNNEL_STATS_TUNNEL_INDEX (%u)", index);
    return false;
  }
  stats_request &r = slots[index];
  if (r.pending) QZ_WARN(DEBUG_PHONE, "Overwriting previous stats request (id=%i)", static_cast<int>(r.id));
  r.pending = false;
  qz_time now = time_internal_clock();
  r.id = request_id;
  r.first_bucket += r.count;
  // Buckets are half a second long, so a period of 5 s asks for 10.
  r.count = period * 2;
  // Counted from the previous report time, not from now, so a request that comes a little late
  // doesn't shift the rhythm.
  r.report_time += qz_dur_from_secs(period);
  if (reset) {
    tunnel_reset_bucketed_stats(static_cast<int>(index));
    r.first_bucket = 0;
    r.report_time = now + qz_dur_from_secs(period);
  } else if (r.report_time < now) {
    // With a period of 2 s and a report time 30 s past, steps is 60 and 4 + 60 is capped to 20.
    // The 16 added buckets move the report time 8 s on, to 22 s ago. A period of 15 s starts at 30
    // buckets, so moved is -10 and the time goes back 5 s, to 35 s ago.
    int64_t steps = (now - r.report_time) / qz_dur_from_ms(500);
    int64_t count = r.count + steps > MAX_BUCKETS ? MAX_BUCKETS : r.count + steps;
    int64_t moved = count - static_cast<int64_t>(r.count);
    r.count = static_cast<uint32_t>(count);
    r.report_time += moved * qz_dur_from_ms(500);
  }
  QZ_INFO(DEBUG_PHONE, "New tunnel stats request (index=%i, id=%i, buckets=%lli->%lli ms_until_report=%lld)",
          static_cast<int>(index), static_cast<int>(request_id), (long long)r.first_bucket,
          (long long)(r.first_bucket + r.count), (long long)qz_dur_to_ms(r.report_time - now));
  r.pending = true;
  // Needed even when the timer is already armed, as the new request may be due before the one it
  // waits for.
  schedule();
  return true;
}
