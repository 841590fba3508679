/*
 * Queues the stack's packets by type and side, WAN or LAN, and decides when and in which order
 * they go to the tunnel endpoints. tunnel_pktbuf_send fills a queue; tunnel_queue_schedule then
 * picks a side and a time, and tunnel_queue_send_step acts on that choice and sends out what the
 * endpoints produce. An entry offered to an endpoint stays in its queue's peeked slot until it is
 * unlinked or released. send_lock guards the queues and the sending, while state_lock guards
 * requested rates, which take effect at the next schedule. tx_queues_create has to come before any
 * of this.
 */
#include "phone/net/tunnel/tunnel_queue.h"

#include <climits>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/os_socket.h"
#include "base/tunnel/ptunnel_debug.h"
#include "phone/net/tunnel/net_tunnelif_qzinki.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnel/tunnel_resets.h"

namespace {
// Set when an entry is queued and cleared on release, so that releasing something that is not a
// live entry trips the assert.
constexpr uint32_t ENTRY_MAGIC = 0x1020304;
// Each turn of a burst adds at most one outer packet, so a step makes no more than
// TUNNEL_OUTER_RUN of them.
constexpr int UNPACED_BURST = TUNNEL_OUTER_RUN;
// Indexed by packet type, as is each half of NAMES; tx_queues_create checks the queue table
// against it.
constexpr int CAPACITY[TX_PACKET_TYPES] = {50, 50, 50, 20, 100, 400, 50};
constexpr const char *NAMES[TX_QUEUE_COUNT] = {
    "wan-data", "wan-bw-test", "wan-min-bw", "wan-audio", "wan-video", "wan-pc", "wan-data-low-prio",
    "lan-data", "lan-bw-test", "lan-min-bw", "lan-audio", "lan-video", "lan-pc", "lan-data-low-prio"};

// Turns queue numbers 1 to 14 into ids 0 to 13, the same numbering tunnel_queue_id gives out.
int queue_id_of(const tx_queue *q) {
  QZ_ASSERT(q->queue_num >= 1 && q->queue_num <= TX_QUEUE_COUNT, "false: Unknown tx_queue_num");
  return q->queue_num - 1;
}

// Tells the stack once per change: full at capacity, free again at half.
// The entry offered to the endpoint (a packet sent in parts stays there
// until its last part) still holds one of the pool's entries: counted, so
// that the stack stops before the pool runs dry and a whole queue is dropped.
void update_full(tx_queue *q, int listed) {
  // With capacity 20, full is reported at 20 and free at 10. Nothing is reported in between, so a
  // queue hovering near its limit does not keep switching the stack on and off.
  int length = listed + (q->peeked ? 1 : 0);
  if (!q->full && length >= q->capacity) {
    q->full = true;
    net_tunnelif_qzinki_queue_full(queue_id_of(q), true);
  } else if (q->full && length <= q->capacity / 2) {
    q->full = false;
    net_tunnelif_qzinki_queue_full(queue_id_of(q), false);
  }
}

// Every change of a queue's list or of its peeked entry holds the send lock,
// and so does every caller here: no need for the queue's own lock, taken for
// each of up to 14 queues several times a pass.
bool queue_empty(const tx_queue *q) { return !q->peeked && slist_empty(&q->queue.list); }

// Whether the queue's next entry may go now. One whose endpoint's send
// window is full stays where it is, and so does everything behind it: the
// queue fills, the stack is told, and it stops reading from the sockets
// that send into it until the peer's acknowledgements make room.
bool queue_ready(const tx_queue *q) {
  const tx_entry *head = q->peeked ? q->peeked : static_cast<const tx_entry *>(slist_head(&q->queue.list));
  return head && !ptunnel_window_full(head->tunnel->ps);
}

bool fragment_ready(const tunnel_rec *t) {
  return ptunnel_have_buffered_fragment(t->ps) && !ptunnel_window_full(t->ps);
}

// Gives null when the queue's entries are all in use, which includes the peeked one; it does not
// wait.
tx_entry *take_entry(tx_queue *q) {
  os_cond_obtain(&q->queue.pool_cond);
  auto *e = static_cast<tx_entry *>(freelist_alloc_i(&q->queue.pool));
  os_cond_release(&q->queue.pool_cond);
  return e;
}

void drop_packet(pktbuf *pkt) {
  if (debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING)) {
    char text[1024];
    QZ_WARN(DEBUG_TUNNEL, "%12s :: %s", "Dropped",
            ptunnel_debug_print_packet_raw(pkt->data, pktbuf_size(pkt), text, sizeof text));
  }
  tunnel_pktbuf_free(pkt);
}

// LAN queues follow the seven WAN ones, so type 4 is index 4 on the WAN side and index 11 on the
// LAN side.
tx_queue *side_queue(bool lan, int type) { return &tx_queues[type + (lan ? TX_PACKET_TYPES : 0)]; }

bool tunnel_on_side(const tunnel_rec *t, bool lan) { return t->ps && t->is_local == lan; }

tunnel_rec *tunnel_at(int i) { return i == 0 ? &tunnel_engine.stbc : &tunnel_engine.media[i - 1]; }

// Minimum-bandwidth packets do not count as data here; tunnel_queue_schedule weighs them
// separately. A fragment buffered in an endpoint does count, since it may have to go out with no
// queue entry left to announce it.
bool side_has_data(bool lan) {
  for (int type = 0; type < TX_PACKET_TYPES; type++)
    if (type != TUNNEL_PACKET_MIN_BW && queue_ready(side_queue(lan, type))) return true;
  for (int i = 0; i <= (int)MEDIA_TUNNEL_COUNT; i++) {
    tunnel_rec *t = tunnel_at(i);
    if (tunnel_on_side(t, lan) && fragment_ready(t)) return true;
  }
  return false;
}

qz_time min_bw_next_send_time(qz_time now) {
  min_bw_rec *m = &tunnel_engine.min_bw;
  QZ_ASSERT(m->bits_per_second > 0);
  QZ_ASSERT(m->bits_per_second <= TUNNEL_MIN_BW_MAX);
  // The time by which the bytes sent so far plus 1000 more fit the rate. At 1000000 bit/s with
  // nothing sent that is 8 ms after start_time, and with 9000 bytes sent it is 80 ms.
  qz_time t = m->start_time + qz_dur_from_us((m->bytes * 8000000 + 8000000000LL) / m->bits_per_second);
  // Limits how far a burst of other traffic can push the next packet away. A rate of 1000000 gives
  // 12500 - 1000 = 11500 bytes, which puts the next call's result 100 ms after now. For low rates
  // the count goes negative, which the formula allows. This call still returns the time computed
  // before the reset.
  if (t - now > qz_dur_from_ms(100)) {
    m->start_time = now;
    // After a long idle time at most 100 ms of unused rate is kept, so there is no long catch-up
    // burst.
    m->bytes = m->bits_per_second / 80 - 1000;
  } else if (now - t > qz_dur_from_ms(100)) {
    m->start_time = now - qz_dur_from_ms(100);
    m->bytes = 0;
  } else if (m->bytes >= (1LL << 62)) {
    m->start_time = now;
    m->bytes = 0;
  }
  return t;
}

// Moves the head into the peeked slot, or returns the entry already there, so a packet sent in
// parts is offered again before anything behind it. The entry still belongs to the queue
// afterwards.
tx_entry *queue_give(tx_queue *q) {
  if (!queue_ready(q)) return nullptr;
  if (q->peeked) return q->peeked;
  tx_entry *e = tx_queue_pop(q);
  q->peeked = e;
  return e;
}

void update_pacing_stats(tx_entry *e, qz_time now) {
  pacing_stats_rec *s = &tunnel_engine.pacing_stats;
  int num = e->queue->queue_num;
  // Both sides share one slot per type: queue 12 becomes 5 and then slot 4, the same as queue 5.
  int slot = (num > TX_PACKET_TYPES ? num - TX_PACKET_TYPES : num) - 1;
  QZ_ASSERT(slot >= 0 && slot < TX_PACKET_TYPES, "q=%i", slot);
  pacing_slot *p = &s->queue[slot];
  qz_dur delay = now - e->enqueue_time;
  // Counts only the list, so the entry being offered is not part of the length. A packet offered
  // again for a further part is counted again.
  int length = tx_queue_length(e->queue);
  p->count++;
  if (delay < p->min_delay) p->min_delay = delay;
  if (delay > p->max_delay) p->max_delay = delay;
  p->total_delay += delay;
  if (length < p->min_length) p->min_length = length;
  if (length > p->max_length) p->max_length = length;
  p->total_length += length;
  if (now - s->last_report < qz_dur_from_secs(5)) return;
  int total = 0;
  for (auto &q : s->queue) total += q.count;
  if (total > 100 && debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_INFO)) {
    static const char *const labels[TX_PACKET_TYPES] = {"Misc", "BW", "PC", "Audio", "Video", "PC", "PC"};
    char line[1024];
    size_t at = 0;
    for (int i = 0; i < TX_PACKET_TYPES && at < sizeof line; i++) {
      // An empty slot still holds its extreme start values and a count of zero, so it prints zeros
      // and skips the divisions.
      const pacing_slot &q = s->queue[i];
      bool any = q.count > 0;
      at += (size_t)snprintf(line + at, sizeof line - at, "%s(%i, ms=%lld/%lld/%lld, sz=%i/%i/%i) ", labels[i],
                             q.count, any ? (long long)qz_dur_to_ms(q.min_delay) : 0LL,
                             any ? (long long)qz_dur_to_ms(q.total_delay / q.count) : 0LL,
                             any ? (long long)qz_dur_to_ms(q.max_delay) : 0LL, any ? q.min_length : 0,
                             any ? (int)(q.total_length / q.count) : 0, any ? q.max_length : 0);
    }
    // snprintf returns the length it wanted, so at can pass the end of the line. Only a line that
    // fitted has its trailing space cut; a truncated one is already terminated.
    if (at > 0 && at < sizeof line) line[at - 1] = '\0';
    QZ_INFO(DEBUG_TUNNEL, "[Packet Pacing] %s", line);
  }
  // The slots restart every period even when nothing was logged. The extremes are set so that the
  // first sample replaces both minimum and maximum.
  for (auto &q : s->queue) {
    q = pacing_slot{};
    q.min_delay = INT64_MAX;
    q.max_delay = INT64_MIN;
    q.min_length = INT_MAX;
    q.max_length = INT_MIN;
  }
  s->last_report = now;
}

// Hands one entry's packet (and what is coalesced behind it), or only the
// tunnel's own due packet, to its endpoint, and adds what comes out to the
// run of this step. False when the transport refused an outer packet.
bool send_for(tunnel_outer_run *run, tunnel_rec *tunnel, tx_entry *entry, bool timer) {
  ptunnel_packet out{};
  int produced;
  if (entry) {
    update_pacing_stats(entry, time_internal_clock());
    // The endpoint works on a copy of the packet record and may advance chain along the next
    // links. A chain still pointing at the copy afterwards means it did not move on.
    ptunnel_packet copy = entry->packet;
    ptunnel_packet *chain = &copy;
    tx_queue *q = entry->queue;
    produced = ptunnel_send(tunnel->ps, &chain, &out);
    // Dropped unless the endpoint took it (it then releases it itself).
    if (!produced && q->peeked == entry && chain == &copy) tunnel_tx_entry_release(entry);
  } else {
    produced = ptunnel_send(tunnel->ps, nullptr, &out);
  }
  // Producing nothing is not a failure: true lets a burst go on with the next entry.
  if (!produced || !out.data) return true;
  if (debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_TRACE)) {
    char text[1024];
    QZ_TRACE(DEBUG_TUNNEL, "%12s :: %s", timer ? "Time out" : "Send", ptunnel_debug_print_packet(&out, text, sizeof text));
  }
  pacing_rec *p = tunnel->is_local ? &tunnel_engine.lan : &tunnel_engine.wan;
  qz_time now = time_internal_clock();
  p->last_size = out.size;
  p->last_send_time = now;
  // Pacing is charged with the outer size, and before the transport has accepted the packet.
  p->bytes_sent += out.size;
  // Whatever leaves through this tunnel counts towards its minimum bandwidth, so ordinary traffic
  // puts off the next filler packet.
  if (tunnel_engine.min_bw.tunnel == tunnel) tunnel_engine.min_bw.bytes += out.size;
  return tunnel_outer_run_add(run, tunnel, &out);
}
}  // namespace

// The seven WAN queues, then the same seven for LAN. Position, number and capacity have to agree,
// as side_queue and the names go by position.
tx_queue tx_queues[TX_QUEUE_COUNT] = {
    {1, 50, false, nullptr, {}, nullptr, nullptr},  {2, 50, false, nullptr, {}, nullptr, nullptr},
    {3, 50, false, nullptr, {}, nullptr, nullptr},  {4, 20, false, nullptr, {}, nullptr, nullptr},
    {5, 100, false, nullptr, {}, nullptr, nullptr}, {6, 400, false, nullptr, {}, nullptr, nullptr},
    {7, 50, false, nullptr, {}, nullptr, nullptr},  {8, 50, false, nullptr, {}, nullptr, nullptr},
    {9, 50, false, nullptr, {}, nullptr, nullptr},  {10, 50, false, nullptr, {}, nullptr, nullptr},
    {11, 20, false, nullptr, {}, nullptr, nullptr}, {12, 100, false, nullptr, {}, nullptr, nullptr},
    {13, 400, false, nullptr, {}, nullptr, nullptr}, {14, 50, false, nullptr, {}, nullptr, nullptr},
};

const char *tx_queue_name(int queue_num) {
  if (queue_num == 0) return "null";
  if (queue_num >= 1 && queue_num <= TX_QUEUE_COUNT) return NAMES[queue_num - 1];
  return "unknown";
}

// The storage holds exactly capacity entries, so a queue's pool runs out at the same count at
// which update_full reports it full. A failed allocation stops at the assert, so the result is
// true whenever it returns.
bool tx_queues_create() {
  for (int i = 0; i < TX_QUEUE_COUNT; i++) {
    tx_queue *q = &tx_queues[i];
    QZ_ASSERT(TX_QUEUE_FIRST + i == q->queue_num);
    QZ_ASSERT(q->capacity == CAPACITY[i % TX_PACKET_TYPES]);
    size_t size = (size_t)q->capacity * TX_ENTRY_SIZE;
    q->queue_storage = small_alloc(size);
    QZ_ASSERT(q->queue_storage);
    ts_queue_init(&q->queue, q->queue_storage, TX_ENTRY_SIZE, size);
    q->full = false;
    q->peeked = q->last_queued = nullptr;
  }
  return true;
}

// Drain the queues first: once the storage is freed, the entries' pointers to their pktbufs are
// gone. Clearing queue_storage makes a second call harmless.
void tx_queues_destroy() {
  for (auto &q : tx_queues) {
    if (!q.queue_storage) continue;
    ts_queue_destroy(&q.queue);
    small_free(q.queue_storage);
    q.queue_storage = nullptr;
  }
}

int tx_queue_length(tx_queue *q) {
  os_cond_obtain(&q->queue.cond);
  int n = (int)slist_size(&q->queue.list);
  os_cond_release(&q->queue.cond);
  return n;
}

// Gives null on an empty list. The popped entry is then in neither the list nor the peeked slot,
// so the caller has to put it there or finish unlinking it.
tx_entry *tx_queue_pop(tx_queue *q) {
  os_cond_obtain(&q->queue.cond);
  auto *e = static_cast<tx_entry *>(slist_pop_front(&q->queue.list));
  int n = (int)slist_size(&q->queue.list);
  os_cond_release(&q->queue.cond);
  update_full(q, n);
  return e;
}

// An entry may leave only from the peeked slot or from the head of the list, so coalesced packets
// have to be let go in the order they were queued. The flag makes a repeated call do nothing, so
// an entry can be unlinked early and released later.
void tunnel_tx_entry_unlink(tx_entry *e) {
  if (e->unlinked) return;
  tx_queue *q = e->queue;
  if (q->peeked == e) {
    q->peeked = nullptr;
    update_full(q, tx_queue_length(q));
  } else {
    tx_entry *head = tx_queue_pop(q);
    QZ_ASSERT(head);
    QZ_ASSERT(e == head);
  }
  // Otherwise the next packet queued would write its link into an entry that may already be
  // reused.
  if (q->last_queued == e) q->last_queued = nullptr;
  e->unlinked = true;
}

// The queue pointer is read first because the entry may be taken again as soon as it is back in
// the pool. Unlinking comes before the pktbuf is freed, while the entry is still whole.
void tunnel_tx_entry_release(tx_entry *e) {
  tx_queue *q = e->queue;
  tunnel_tx_entry_unlink(e);
  QZ_ASSERT(e->magic == ENTRY_MAGIC, "0");
  e->magic = 0;
  tunnel_pktbuf_free(e->pkt);
  os_cond_obtain(&q->queue.pool_cond);
  freelist_free_i(&q->queue.pool, e);
  os_cond_signal(&q->queue.pool_cond);
  os_cond_release(&q->queue.pool_cond);
}

// Starts with the peeked entry, which is older than the listed ones. The loop only looks at the
// head, because the release pops it through tunnel_tx_entry_unlink, which insists on finding it
// there.
void drain_tx_queue(tx_queue *q, int *counter) {
  int n = 0;
  if (q->peeked) {
    tunnel_tx_entry_release(q->peeked);
    n++;
  }
  for (;;) {
    os_cond_obtain(&q->queue.cond);
    auto *head = static_cast<tx_entry *>(slist_head(&q->queue.list));
    os_cond_release(&q->queue.cond);
    if (!head) break;
    tunnel_tx_entry_release(head);
    n++;
  }
  if (counter) *counter += n;
  if (n) QZ_WARN(DEBUG_TUNNEL, "Drained %i packets from queue %s[%i]", n, tx_queue_name(q->queue_num), q->queue_num);
}

void drain_tx_queues() {
  int total = 0;
  for (auto &q : tx_queues) drain_tx_queue(&q, &total);
  QZ_LOG(DEBUG_TUNNEL, total > 0 ? DEBUG_LEVEL_WARNING : DEBUG_LEVEL_INFO, "Drained %i packets from tx_queues", total);
}

// The id reflects the tunnel's side at this moment; for a local tunnel type 3 gives 10. The side
// is chosen afresh when the packet is queued.
int tunnel_queue_id(int tunnel_idx, int type) {
  QZ_ASSERT(tunnel_idx >= 0 && tunnel_idx <= (int)MEDIA_TUNNEL_COUNT, "t");
  os_lock_obtain(&tunnel_engine.state_lock);
  bool local = tunnel_rec_by_index(tunnel_idx)->is_local;
  os_lock_release(&tunnel_engine.state_lock);
  return type + (local ? TX_PACKET_TYPES : 0);
}

// Takes over pkt on each path: it is queued, or freed when the lock, the connection or an entry is
// not to be had. Queueing, and the draining it may need, happen under send_lock.
void tunnel_pktbuf_send(int type, pktbuf *pkt, int tunnel_idx) {
  QZ_ASSERT(tunnel_idx >= 0 && tunnel_idx <= (int)MEDIA_TUNNEL_COUNT, "tunnel_idx=%i", tunnel_idx);
  tunnel_engine_rec &s = tunnel_engine;
  error_code locked;
  // After one sender has waited a full second in vain, later ones only try the lock, so they do
  // not each stall for a second. The schedule and the send step clear the flag once they hold the
  // lock.
  if (s.send_lock_timeout) {
    locked = os_lock_try(&s.send_lock);
  } else {
    locked = os_lock_obtain_timeout(&s.send_lock, time_internal_clock() + qz_dur_from_secs(1));
    if (locked != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_TUNNEL, "Timed out trying to send packet");
      s.send_lock_timeout = true;
    }
  }
  if (locked != ERROR_SUCCESS) {
    drop_packet(pkt);
    return;
  }
  // state_lock is taken inside send_lock here. tunnel_queue_schedule releases state_lock before it
  // takes send_lock; nesting them the other way round could deadlock.
  os_lock_obtain(&s.state_lock);
  bool connected = s.tunnel_state == TUNNEL_STATE_CONNECTED;
  os_lock_release(&s.state_lock);
  tunnel_rec *tunnel = tunnel_rec_by_index(tunnel_idx);
  // A media tunnel needs the tunnel to the service to be connected as well as its own.
  if (tunnel_idx > 0) connected = tunnel->ps && ptunnel_is_connected(tunnel->ps) && connected;
  if (!connected) {
    if (tunnel_idx == 0)
      QZ_LOG_RATELIMIT(&s.log_limiter, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "Cannot send, waiting for STBC tunnel to connect");
    else
      QZ_LOG_RATELIMIT(&s.log_limiter, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                       "Cannot send, waiting for media tunnel to connect (tunnel_idx=%i)", tunnel_idx);
    tunnel_pktbuf_free(pkt);
    os_lock_release(&s.send_lock);
    return;
  }
  // The range is tested here because the assert on type comes later. The counter is read once
  // without its lock to keep the usual path cheap, then checked again under capture_lock.
  if (type >= 0 && type < TX_PACKET_TYPES && s.drop_counters[type] > 0) {
    os_lock_obtain(&s.capture_lock);
    bool drop = s.drop_counters[type] > 0;
    if (drop) s.drop_counters[type]--;
    os_lock_release(&s.capture_lock);
    if (drop) {
      QZ_WARN(DEBUG_TUNNEL, "Dropping packet type %i (debug screen)", type);
      tunnel_pktbuf_free(pkt);
      os_lock_release(&s.send_lock);
      return;
    }
  }
  QZ_ASSERT(type >= 0 && type < TX_PACKET_TYPES, "0: Invalid packet type (%i)", type);
  tx_queue *q = side_queue(tunnel->is_local, type);
  tx_entry *e = take_entry(q);
  // Bandwidth test and minimum-bandwidth packets give way: only the new one is dropped. For the
  // other types the backlog of both sides is thrown away and the new packet is kept; one of the
  // two drained queues is q itself, which is why the second try is expected to succeed.
  if (!e) {
    if (type == TUNNEL_PACKET_BW_TEST || type == TUNNEL_PACKET_MIN_BW) {
      tunnel_pktbuf_free(pkt);
      os_lock_release(&s.send_lock);
      return;
    }
    QZ_DEBUG(DEBUG_TUNNEL, "Drop queueing WAN packets (queue=%i)", side_queue(false, type)->queue_num);
    drain_tx_queue(side_queue(false, type), nullptr);
    QZ_DEBUG(DEBUG_TUNNEL, "Drop queueing LAN packets (queue=%i)", side_queue(true, type)->queue_num);
    drain_tx_queue(side_queue(true, type), nullptr);
    e = take_entry(q);
    QZ_ASSERT(e, "tx");
  }
  memset(e, 0, sizeof *e);
  e->queue = q;
  e->tunnel = tunnel;
  e->packet.data = pkt->data;
  e->packet.size = (int32_t)pktbuf_size(pkt);
  // The endpoint may move the packet anywhere in its buffer (behind a part
  // of an earlier packet it packs first): the buffer is what follows the
  // pktbuf record, never the record itself.
  e->packet.mem.ptr = pkt->head;
  e->packet.mem.size = (uint32_t)pktbuf_allocated_size(pkt);
  e->pkt = pkt;
  // Leads free_packet from the packet back to this entry, so that releasing the packet releases
  // the entry and its pktbuf together.
  e->packet.user_ptr = e;
  e->magic = ENTRY_MAGIC;
  e->enqueue_time = time_internal_clock();
  if (debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_TRACE)) {
    char text[1024];
    QZ_TRACE(DEBUG_TUNNEL, "%12s :: %s", "Tunnel", ptunnel_debug_print_packet(&e->packet, text, sizeof text));
  }
  if (type == TUNNEL_PACKET_DATA) tunnel_resets_watch_outgoing(e->packet.data, static_cast<size_t>(e->packet.size));
  // Links this packet behind the previous one so the endpoint can coalesce them. Packets of
  // different tunnels stay unlinked, because a chain goes to a single endpoint.
  if (q->last_queued) {
    if (q->last_queued->tunnel == tunnel) q->last_queued->packet.next = &e->packet;
    else QZ_WARN(DEBUG_TUNNEL, "Cannot coalesce packets as outgoing tunnels differ");
  }
  q->last_queued = e;
  // Only another thread's first packet wakes the Tunnel thread, which
  // itself looks at the queues before it waits.
  bool all_empty = !tunnel_engine_thread;
  // Waiting minimum-bandwidth packets are ignored, since they may be held back for a while; a
  // packet that finds nothing else queued still signals.
  for (int i = 0; i < TX_QUEUE_COUNT && all_empty; i++)
    if (i % TX_PACKET_TYPES != TUNNEL_PACKET_MIN_BW && !queue_empty(&tx_queues[i])) all_empty = false;
  // The signal may come before the push because send_lock is still held: a thread woken by it has
  // to wait in tunnel_queue_schedule until the entry is in the list.
  if (all_empty && !tunnel_signal(tunnel_queue_event_fd)) QZ_WARN(DEBUG_TUNNEL, "os_eventfd_write() failed (%m)");
  ts_queue_push_i(&q->queue, e);
  update_full(q, tx_queue_length(q));
  os_lock_release(&s.send_lock);
}

namespace {
// Pacing 0 would divide by zero; the service's value is refused, not trusted.
void set_pacing(pacing_rec *p, int64_t rate, const char *side) {
  // Leaves -1, which turns pacing off, and 1 to INT32_MAX. The value is only recorded, and
  // tunnel_queue_schedule takes it over.
  if (rate == 0 || rate < -1 || rate > INT32_MAX) {
    QZ_WARN(DEBUG_TUNNEL, "Refused tunnel pacing target of %lld bit/s (%s)", (long long)rate, side);
    return;
  }
  if (rate == -1) QZ_INFO(DEBUG_TUNNEL, "Disabled pacing of tunnel packets (%s)", side);
  else QZ_INFO(DEBUG_TUNNEL, "New tunnel pacing target of %ikbit/s (%s)", (int)(rate / 1000), side);
  os_lock_obtain(&tunnel_engine.state_lock);
  p->requested_rate = rate;
  os_lock_release(&tunnel_engine.state_lock);
}
}  // namespace

void tunnel_set_wan_pacing_bit_rate(int64_t rate) { set_pacing(&tunnel_engine.wan, rate, "WAN"); }

void tunnel_set_lan_pacing_bit_rate(int64_t rate) { set_pacing(&tunnel_engine.lan, rate, "LAN"); }

// Zero turns the minimum off. The signal is sent only when going from zero to a rate; it precedes
// the new values, but state_lock is held until they are written, so the schedule reads them
// complete.
void tunnel_set_min_bw(uint32_t bits_per_second, int tunnel_idx) {
  if (bits_per_second > TUNNEL_MIN_BW_MAX || tunnel_idx < 0 || tunnel_idx > (int)MEDIA_TUNNEL_COUNT) {
    QZ_WARN(DEBUG_TUNNEL, "Refused minimum bandwidth of %u bit/s on tunnel %i", bits_per_second, tunnel_idx);
    return;
  }
  os_lock_obtain(&tunnel_engine.state_lock);
  if (bits_per_second != 0 && tunnel_engine.min_bw.requested_rate == 0 && !tunnel_signal(tunnel_queue_event_fd))
    QZ_WARN(DEBUG_TUNNEL, "os_eventfd_write() failed (%m)");
  tunnel_engine.min_bw.requested_rate = bits_per_second;
  tunnel_engine.min_bw.requested_tunnel_idx = tunnel_idx;
  os_lock_release(&tunnel_engine.state_lock);
}

// Returns when the side has earned room for 1500 bytes. At 12000000 bit/s, 10 ms earn 15000 bytes;
// with 15000 sent the credit is 0 and the next send is 1 ms away. With a credit of 3000 the result
// lies 1 ms in the past, so the send is already due.
qz_time calculate_next_paced_send(pacing_rec *p, qz_time now) {
  if (p->rate == -1) return now;
  if (p->start_time == -1) {
    p->start_time = now;
    p->bytes_sent = 0;
    p->byte_quota = 0;
    return now;
  }
  int64_t elapsed = qz_dur_to_us(now - p->start_time);
  uint64_t quota = elapsed < 0 ? 0 : (uint64_t)elapsed * (uint64_t)p->rate / 8000000u;
  // The quota can only grow while clock and rate are steady, so a smaller one, or a start in the
  // future, means the sums no longer hold, and counting starts over.
  if (elapsed < 0 || quota < p->byte_quota) {
    QZ_WARN(DEBUG_TUNNEL,
            "bytes_quota overflow; resetting pacing stats (sending_for_us=%lld bit_rate=%d prev_bytes_quota=%llu)",
            (long long)elapsed, (int)p->rate, (unsigned long long)p->byte_quota);
    p->start_time = now;
    p->bytes_sent = 0;
    p->byte_quota = 0;
    return now;
  }
  int64_t credit = (int64_t)quota - p->bytes_sent;
  p->byte_quota = quota;
  // Keeps at most 100 ms of credit, which is rate / 80 bytes: 150000 at 12000000 bit/s. Otherwise
  // a quiet side could later send a long unpaced burst.
  if (credit * 8000 / p->rate > 100) p->bytes_sent = (int64_t)quota - p->rate / 80;
  return now + qz_dur_from_us((1500 - credit) * 8000000 / p->rate);
}

void tunnel_queue_schedule(tx_schedule *out, qz_time deadline, qz_time now) {
  tunnel_engine_rec &s = tunnel_engine;
  os_lock_obtain(&s.state_lock);
  for (pacing_rec *p : {&s.wan, &s.lan})
    if (p->requested_rate != p->rate) {
      // A new rate restarts the count, because the quota is worked out from start_time as if one
      // rate had applied throughout.
      p->rate = p->requested_rate;
      p->start_time = -1;
    }
  min_bw_rec *m = &s.min_bw;
  if (m->requested_rate != m->bits_per_second) {
    if (m->bits_per_second == 0) {
      m->start_time = now;
      m->bytes = 0;
    }
    m->bits_per_second = m->requested_rate;
  }
  // A count belongs to one tunnel, so a change starts a new one. The null test makes the first
  // pass look up the record even if the index has not changed.
  if (m->requested_tunnel_idx != m->tunnel_idx || !m->tunnel) {
    m->start_time = now;
    m->bytes = 0;
    int i = m->requested_tunnel_idx;
    m->tunnel = i >= 0 && i <= (int)MEDIA_TUNNEL_COUNT ? tunnel_rec_by_index(i) : nullptr;
    m->tunnel_idx = i;
  }
  os_lock_release(&s.state_lock);

  os_lock_obtain(&s.send_lock);
  bool data[2] = {side_has_data(false), side_has_data(true)};
  qz_time next[2] = {calculate_next_paced_send(&s.wan, now), calculate_next_paced_send(&s.lan, now)};
  bool min_applies = false;
  bool min_lan = false;
  qz_time min_time = 0;
  if (m->bits_per_second != 0 && m->tunnel) {
    min_lan = m->tunnel->is_local;
    bool connected = m->tunnel == &s.stbc || (m->tunnel->ps && ptunnel_is_connected(m->tunnel->ps));
    min_applies = connected && queue_ready(side_queue(min_lan, TUNNEL_PACKET_MIN_BW));
    if (min_applies) min_time = min_bw_next_send_time(now);
  }
  s.send_lock_timeout = false;
  os_lock_release(&s.send_lock);

  out->paced_send = false;
  out->min_bw = false;
  out->deadline = deadline;
  if (!data[0] && !data[1] && !min_applies) return;
  bool min_mark[2] = {false, false};
  // A filler packet is considered only on a side with nothing else ready. It waits for the later
  // of the two times, so it does not break the side's pacing.
  if (min_applies && !data[min_lan]) {
    data[min_lan] = true;
    if (min_time > next[min_lan]) next[min_lan] = min_time;
    min_mark[min_lan] = true;
  }
  // The side due first wins and a tie goes to WAN: with WAN due in 2 ms and LAN in 1 ms, LAN is
  // chosen.
  bool lan = !data[0] || (data[1] && next[1] < next[0]);
  // The caller's own deadline comes first when it is earlier; -1 stands for no deadline.
  if (deadline != -1 && deadline < next[lan]) return;
  out->paced_send = true;
  out->lan = lan;
  out->min_bw = min_mark[lan];
  out->deadline = next[lan];
}

// Audio goes before everything else. Then data, video and PC take turns, followed by low-priority
// data, bandwidth tests and, if allowed, a minimum-bandwidth packet. rr has to stay within 1 to 7:
// at 5 the search runs through types 4, 5, 6, 0, 1, 2, 3, and the next one starts from 6. It does
// not move when audio was found.
tx_entry *tunnel_queue_next_entry(bool lan, bool min_bw, int *rr) {
  tx_entry *entry = queue_give(side_queue(lan, TUNNEL_PACKET_AUDIO));
  if (!entry) {
    for (int k = 0; k < TX_PACKET_TYPES && !entry; k++) {
      int type = (*rr - 1 + k) % TX_PACKET_TYPES;
      if (type == TUNNEL_PACKET_DATA || type == TUNNEL_PACKET_VIDEO || type == TUNNEL_PACKET_PC)
        entry = queue_give(side_queue(lan, type));
    }
    *rr = *rr % TX_PACKET_TYPES + 1;
  }
  if (!entry) entry = queue_give(side_queue(lan, TUNNEL_PACKET_DATA_LOW_PRIO));
  if (!entry) entry = queue_give(side_queue(lan, TUNNEL_PACKET_BW_TEST));
  if (!entry && min_bw) entry = queue_give(side_queue(lan, TUNNEL_PACKET_MIN_BW));
  return entry;
}

void tunnel_queue_send_step(const tx_schedule *schedule, tunnel_rec *timer_tunnel, int *rr_wan, int *rr_lan) {
  tunnel_engine_rec &s = tunnel_engine;
  os_lock_obtain(&s.send_lock);
  // An unpaced side would be served again at once by the next pass: up to
  // a few packets go now, without a wait between them for each.
  bool unpaced = schedule && schedule->paced_send && (schedule->lan ? s.lan : s.wan).rate == -1;
  int burst = unpaced ? UNPACED_BURST : 1;
  // What the endpoints make leaves together, in order, at the step's end.
  tunnel_outer_run run;
  for (int k = 0; k < burst; k++) {
    tx_entry *entry = nullptr;
    tunnel_rec *fragment_tunnel = nullptr;
    if (schedule && schedule->paced_send) {
      bool lan = schedule->lan;
      // The schedule timed just one filler packet, so only the first turn of a burst may take one.
      entry = tunnel_queue_next_entry(lan, schedule->min_bw && k == 0, lan ? rr_lan : rr_wan);
      // Buffered fragments get their turn when no queue on this side gave an entry; the first
      // tunnel that has one ready is used.
      for (int i = 0; !entry && !fragment_tunnel && i <= (int)MEDIA_TUNNEL_COUNT; i++) {
        tunnel_rec *t = tunnel_at(i);
        if (tunnel_on_side(t, lan) && fragment_ready(t)) fragment_tunnel = t;
      }
    }
    bool sent;
    if (entry) sent = send_for(&run, entry->tunnel, entry, false);
    else if (fragment_tunnel) sent = send_for(&run, fragment_tunnel, nullptr, false);
    else if (timer_tunnel && k == 0) sent = send_for(&run, timer_tunnel, nullptr, true);
    else break;
    // Once the transport has refused a packet, the rest of the burst stays queued for a later
    // step.
    if (!sent) break;
  }
  // Runs before the lock is released and also after an early break, so packets already collected
  // still go out.
  tunnel_outer_run_flush(&run);
  s.send_lock_timeout = false;
  os_lock_release(&s.send_lock);
}
