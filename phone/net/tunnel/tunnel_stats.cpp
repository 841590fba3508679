/*
 * Decides when a tunnel's statistics lines are due, writes them, and answers requests for its
 * counters. No timer runs here: tunnel_update_stats is called as outer packets are sent or
 * accepted, and a due report comes with the first such call at or after next_report_time.
 * report_count is negative until a first sent packet that is no reset, then counts the reports
 * written. The schedule is kept under the engine's state_lock, the drop counters under
 * capture_lock.
 */
#include "phone/net/tunnel/tunnel_stats.h"

#include <cinttypes>
#include <cstdio>

#include "base/tunnel/ptunnel_helper.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_real_tcp.h"

namespace {

// The first report is due 2 s after the start and 15 fast ones each set another 2 s, so 16 lines
// come in the first 32 s of steady traffic.
constexpr int FAST_REPORTS = 15;
constexpr int64_t FAST_SECS = 2, LOSSY_SECS = 10, QUIET_SECS = 90, BUSY_SECS = 20;

tunnel_rec *rec_of(int index) {
  return index >= 0 && index <= static_cast<int>(MEDIA_TUNNEL_COUNT) ? tunnel_rec_by_index(index) : nullptr;
}

// An outer packet whose own flags say reset.
bool is_reset(const ptunnel_packet *p) {
  ptunnel_ip_view v;
  if (!ptunnel_helper_ip_view(p->data, static_cast<size_t>(p->size), &v)) return false;
  // The flags are byte 8 behind the 8-byte UDP header, so at least 17 transport bytes are needed.
  if (v.protocol == PTUNNEL_IPPROTO_UDP) return v.transport_size > 8 + 8 && (v.transport[8 + 8] & PTUNNEL_RST);
  if (v.protocol == PTUNNEL_IPPROTO_TCP) return v.transport_size > 13 && (v.transport[13] & 0x04);
  return false;
}

int appendf(char *line, int at, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Returns the new end, for the next call to go on from. vsnprintf returns the length it wanted, so
// the end is capped at 1023: 50 characters at 1000 give 1023, not 1050, and later calls add
// nothing. SIZE has to match the line buffer in report.
int appendf(char *line, int at, const char *format, ...) {
  constexpr int SIZE = 1024;
  if (at >= SIZE - 1) return at;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + at, static_cast<size_t>(SIZE - at), format, args);
  va_end(args);
  return n < 0 ? at : (at + n < SIZE - 1 ? at + n : SIZE - 1);
}

void report(tunnel_rec *t, qz_time now) {
  tunnel_engine_rec &e = tunnel_engine;
  ptunnel_stats c;
  ptunnel_get_stats(t->ps, &c);
  bool stbc = t == &e.stbc;
  bool real_tcp = stbc && e.transport.type == TUNNEL_TRANSPORT_REAL_TCP;
  char line[1024];
  int at = appendf(line, 0, "[%s Cur] TX(%lli, %lli) RX(%lli, %lli), RTT=%lldms", ptunnel_get_debug_prefix(t->ps),
                   (long long)c.tx_packets, (long long)c.tx_bytes, (long long)c.rx_packets, (long long)c.rx_bytes,
                   (long long)qz_dur_to_ms(c.rtt));
  if (!(real_tcp && c.loss_count <= 0)) {
    at = appendf(line, at, ", Loss(%lli, ", (long long)c.loss_count);
    for (int i = 0; i < PTUNNEL_LOSS_CLASSES; i++)
      at = appendf(line, at, i + 1 < PTUNNEL_LOSS_CLASSES ? "%lli-" : "%lli", (long long)c.loss_by_size[i]);
    at = appendf(line, at, ", %lli) Reorder(%lli, %llims)", (long long)c.lost_bytes, (long long)c.reorder_count,
                 (long long)qz_dur_to_ms(c.reorder_delay));
  }
  tunnel_transport_stats tcp;
  if (real_tcp && tunnel_real_tcp_get_stats(&tcp)) {
    at = appendf(line, at, ", TCP: ");
    if (tcp.rtt_ms >= 0) at = appendf(line, at, "RTT=%ims ", tcp.rtt_ms);
    if (tcp.rto_ms >= 0) at = appendf(line, at, "RTO=%ims ", tcp.rto_ms);
    if (tcp.retransmitted > 0) at = appendf(line, at, "RTX=%i ", tcp.retransmitted);
    if (tcp.rto_count > 0) at = appendf(line, at, "RTOC=%i ", tcp.rto_count);
  }
  QZ_INFO(DEBUG_TUNNEL, "%s", line);
  double loss = 0;
  int64_t rx_rate = 0, tx_rate = 0;
  // A first report has no saved counters to compare with: it prints no interval line, and its loss
  // and rates stay 0 for the choice below.
  if (t->report_count > 0) {
    int64_t ms = qz_dur_to_ms(now - t->last_report_time);
    const ptunnel_stats &l = t->last_counters;
    int64_t tx_bytes = c.tx_bytes - l.tx_bytes, rx_bytes = c.rx_bytes - l.rx_bytes;
    int64_t lost = c.lost_bytes - l.lost_bytes;
    if (ms > 0) {
      // Bits per millisecond are kbit/s: 250000 bytes in 20000 ms give 100.
      tx_rate = tx_bytes * 8 / ms;
      rx_rate = rx_bytes * 8 / ms;
    }
    loss = lost + rx_bytes > 0 ? lost * 100.0 / static_cast<double>(lost + rx_bytes) : 0;
    QZ_INFO(DEBUG_TUNNEL, "[%s Int] TX(%lli, %lli, %llikb/s) RX(%lli, %lli, %llikb/s) Loss(%lli, %.2f%%), Reorder(%lli)",
            ptunnel_get_debug_prefix(t->ps), (long long)(c.tx_packets - l.tx_packets), (long long)tx_bytes,
            (long long)tx_rate, (long long)(c.rx_packets - l.rx_packets), (long long)rx_bytes, (long long)rx_rate,
            (long long)lost, loss, (long long)(c.reorder_count - l.reorder_count));
  }
  t->report_count++;
  int64_t next;
  // The order matters: fast reports come before loss, loss before idleness. With no fast ones
  // left, 5000 bytes lost against 95000 received is 5% and gives 10 s, while rates of 10 and 10
  // kbit/s without loss give 90 s.
  if (t->fast_reports_left > 0) {
    t->fast_reports_left--;
    next = FAST_SECS;
  } else if (loss >= 5.0) {
    next = LOSSY_SECS;
  } else if (rx_rate <= 10 && tx_rate <= 10) {
    next = QUIET_SECS;
  } else {
    next = BUSY_SECS;
  }
  // Counted from now, not from the missed due time, so a quiet spell is not followed by a burst of
  // reports.
  t->next_report_time = now + qz_dur_from_secs(next);
  t->last_counters = c;
  t->last_report_time = now;
}

}  // namespace

void tunnel_update_stats(tunnel_rec *t, const ptunnel_packet *sent) {
  tunnel_engine_rec &e = tunnel_engine;
  qz_time now = time_internal_clock();
  os_lock_obtain(&e.state_lock);
  if (t->report_count < 0) {
    if (sent && sent->data && sent->size > 0 && !is_reset(sent)) {
      t->report_count = 0;
      t->fast_reports_left = FAST_REPORTS;
      t->next_report_time = now + qz_dur_from_secs(FAST_SECS);
    }
  } else if (now >= t->next_report_time) {
    report(t, now);
  }
  os_lock_release(&e.state_lock);
}

void tunnel_get_debug_info(tunnel_debug_info *info) {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  info->tunnel_state = e.tunnel_state;
  bool connected = e.tunnel_state == TUNNEL_STATE_CONNECTED;
  info->transport_type = connected ? static_cast<int>(e.transport.type) : 0;
  info->server_port = connected ? ptunnel_get_dst_port(e.stbc.ps) : 0;
  os_lock_release(&e.state_lock);
}

void tunnel_increase_stbc_tunnel_stats_reporting(int seconds) {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  // 30 gives 15 fast reports, -1 to 1 give one, and -2 or less none beyond the report due in 2 s.
  // A tunnel not started yet has both values overwritten by its first packet.
  e.stbc.fast_reports_left = seconds >= 2 ? seconds / 2 : (seconds < -1 ? 0 : 1);
  e.stbc.next_report_time = time_internal_clock() + qz_dur_from_secs(FAST_SECS);
  os_lock_release(&e.state_lock);
}

void tunnel_get_bucketed_stats(int index, int64_t *first_bucket, int32_t *reset_count, ptunnel_stats_bucket *buckets,
                               int32_t *count) {
  tunnel_rec *t = rec_of(index);
  if (!t || !t->ps) {
    *count = 0;
    return;
  }
  os_lock_obtain(&tunnel_engine.state_lock);
  ptunnel_get_bucketed_stats(t->ps, first_bucket, reset_count, buckets, count);
  os_lock_release(&tunnel_engine.state_lock);
}

void tunnel_reset_bucketed_stats(int index) {
  tunnel_rec *t = rec_of(index);
  if (!t || !t->ps) return;
  os_lock_obtain(&tunnel_engine.state_lock);
  ptunnel_reset_bucketed_stats(t->ps);
  os_lock_release(&tunnel_engine.state_lock);
}

void tunnel_drop_next_packet(int type) {
  if (type < 0 || type >= TX_PACKET_TYPES) return;
  os_lock_obtain(&tunnel_engine.capture_lock);
  tunnel_engine.drop_counters[type]++;
  os_lock_release(&tunnel_engine.capture_lock);
}
