// The send window on the sending side. Data is never retransmitted, so the
// window is flow control alone: when the peer has not acknowledged enough,
// data waits (the engine's queues fill and the stack stops reading from the
// sockets behind them) rather than the connection being reset. A type-2
// endpoint whose peer stays silent sends a heartbeat now and then, which the
// peer counts and acknowledges, so that a lost acknowledgement cannot hold
// the data for good; a window that stays shut anyway ends in a reset.
#include "base/tunnel/ptunnel_internal.h"

namespace {
qz_dur probe_interval() { return qz_dur_from_secs(1); }
qz_dur stall_limit() { return qz_dur_from_secs(10); }
}  // namespace

uint32_t ptunnel_free_window(const ptunnel *ps) {
  return ps->conn.acked_seq_number + PTUNNEL_WINDOW_SIZE - ps->conn.next_seq_number;
}

bool ptunnel_window_full(const ptunnel *ps) {
  if (!ptunnel_is_connected(ps) || ps->config.no_window_limit) return false;
  // Room for the largest payload, and a heartbeat's worth kept for the probe.
  uint32_t largest = (uint32_t)ps->mtu - (uint32_t)ptunnel_headers_size(ps);
  return ptunnel_free_window(ps) < largest + PTUNNEL_HEARTBEAT_ITEM;
}

namespace {
void start_waiting(ptunnel *ps, qz_time now) {
  ps->conn.window_full_since = ps->conn.window_progress = now;
  ps->conn.window_probe_time = now + probe_interval();
  PLOG(ps, DEBUG_LEVEL_DEBUG, "Send window full, holding data (window_size=%u, seq=%u, acked_seq_number=%u)",
       ptunnel_free_window(ps), ps->conn.next_seq_number, ps->conn.acked_seq_number);
}
}  // namespace

void ptunnel_window_sent(ptunnel *ps, qz_time now) {
  if (ps->conn.window_full_since == -1 && ptunnel_window_full(ps)) start_waiting(ps, now);
}

void ptunnel_window_acked(ptunnel *ps, qz_time now) {
  if (ps->conn.window_full_since == -1) return;
  if (!ptunnel_window_full(ps)) {
    PLOG(ps, DEBUG_LEVEL_DEBUG, "Send window open again after %lldms",
         (long long)qz_dur_to_ms(now - ps->conn.window_full_since));
    ps->conn.window_full_since = -1;
    return;
  }
  ps->conn.window_progress = now;
  ps->conn.window_probe_time = now + probe_interval();
}

qz_time ptunnel_window_next_time(const ptunnel *ps) {
  if (!ptunnel_window_full(ps) || ps->conn.window_full_since == -1) return -1;
  if (ps->config.tunnel_type == PTUNNEL_TYPE_UDP) return ps->conn.window_probe_time;
  return ps->conn.window_progress + stall_limit();
}

ptunnel_window_step ptunnel_window_held(ptunnel *ps, qz_time now) {
  if (ps->conn.window_full_since == -1) start_waiting(ps, now);
  if (now - ps->conn.window_progress >= stall_limit()) {
    PLOG(ps, DEBUG_LEVEL_WARNING,
         "Send window shut for %lldms without an acknowledgement (window_size=%u, seq=%u, acked_seq_number=%u)",
         (long long)qz_dur_to_ms(now - ps->conn.window_progress), ptunnel_free_window(ps), ps->conn.next_seq_number,
         ps->conn.acked_seq_number);
    ptunnel_set_state(ps, TUNNEL_STATE_RESET);
    return PTUNNEL_WINDOW_STALLED;
  }
  if (ps->config.tunnel_type != PTUNNEL_TYPE_UDP || now < ps->conn.window_probe_time) return PTUNNEL_WINDOW_HOLD;
  ps->conn.window_probe_time = now + probe_interval();
  return PTUNNEL_WINDOW_PROBE;
}

bool ptunnel_window_allows(ptunnel *ps, size_t bytes, bool log_size_t) {
  if (ps->config.no_window_limit) return true;
  uint32_t free_window = ptunnel_free_window(ps);
  if ((size_t)free_window >= bytes) return true;
  if (log_size_t)
    PLOG(ps, DEBUG_LEVEL_WARNING,
         "Sending packet would exceed window size (to_send=%zu, window_size=%u, seq=%u, acked_seq_number=%u)", bytes,
         free_window, ps->conn.next_seq_number, ps->conn.acked_seq_number);
  else
    PLOG(ps, DEBUG_LEVEL_WARNING,
         "Sending packet would exceed window size (to_send=%u, window_size=%u, seq=%u, acked_seq_number=%u)",
         (unsigned)bytes, free_window, ps->conn.next_seq_number, ps->conn.acked_seq_number);
  ptunnel_set_state(ps, TUNNEL_STATE_RESET);
  return false;
}
