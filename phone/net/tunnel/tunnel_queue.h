#pragma once
// The 14 transmit queues (seven packet types, WAN and LAN side), the
// enqueue used by the stack, coalescing, pacing of each side, the
// minimum-bandwidth filler, and the send step that picks the next packet.

#include <cstdint>

#include "base/qzc/ds/pktbuf.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/tunnel/ptunnel_packet.h"

enum tunnel_packet_type : int {
  TUNNEL_PACKET_DATA = 0,
  TUNNEL_PACKET_BW_TEST = 1,
  TUNNEL_PACKET_MIN_BW = 2,
  TUNNEL_PACKET_AUDIO = 3,
  TUNNEL_PACKET_VIDEO = 4,
  TUNNEL_PACKET_PC = 5,
  TUNNEL_PACKET_DATA_LOW_PRIO = 6,
};

enum : int { TX_QUEUE_FIRST = 1, TX_QUEUE_COUNT = 14, TX_PACKET_TYPES = 7, TX_ENTRY_SIZE = 144 };
constexpr int64_t TUNNEL_MIN_BW_MAX = 50 * 1024 * 1024;

struct tunnel_rec;
struct tx_queue;

struct tx_entry {
  void *link;
  tx_queue *queue;
  tunnel_rec *tunnel;
  ptunnel_packet packet;
  pktbuf *pkt;  // freed with the entry
  uint32_t magic;
  qz_time enqueue_time;
  bool unlinked;  // out of its queue, its packet still to leave
};
static_assert(sizeof(tx_entry) <= TX_ENTRY_SIZE);

struct tx_queue {
  int queue_num;
  int capacity;
  bool full;
  void *queue_storage;
  ts_queue queue;
  tx_entry *peeked;
  tx_entry *last_queued;
};

extern tx_queue tx_queues[TX_QUEUE_COUNT];

const char *tx_queue_name(int queue_num);
int tunnel_queue_id(int tunnel_idx, int type);
// Takes the pktbuf in every case: queued, or freed when dropped.
void tunnel_pktbuf_send(int type, pktbuf *pkt, int tunnel_idx);
void tunnel_set_wan_pacing_bit_rate(int64_t rate);
void tunnel_set_lan_pacing_bit_rate(int64_t rate);
void tunnel_set_min_bw(uint32_t bits_per_second, int tunnel_idx);

// Queue storage for the 14 queues; false when it cannot be allocated.
bool tx_queues_create();
void tx_queues_destroy();
tx_entry *tx_queue_pop(tx_queue *queue);
int tx_queue_length(tx_queue *queue);
void drain_tx_queue(tx_queue *queue, int *counter);
void drain_tx_queues();
void tunnel_tx_entry_release(tx_entry *entry);
// Takes an entry whose packet is yet to leave out of its queue, which moves
// on to the next; its buffer stays until the entry is released. Send lock held.
void tunnel_tx_entry_unlink(tx_entry *entry);

// Pacing of one side.
struct pacing_rec {
  int64_t rate;  // bit/s, -1: none
  qz_time start_time;
  int64_t bytes_sent;
  uint64_t byte_quota;
  qz_time last_send_time;
  int64_t last_size;
  int64_t requested_rate;
};
qz_time calculate_next_paced_send(pacing_rec *pacing, qz_time now);

// What the scheduler chose for the send step of this pass.
struct tx_schedule {
  bool paced_send;
  bool lan;      // the side to serve
  bool min_bw;   // the side's min-bw queue is due
  qz_time deadline;
};
// Runs on the Tunnel thread while connected; deadline is the pass's own
// (-1 none) and is replaced by a paced send when that comes first.
void tunnel_queue_schedule(tx_schedule *schedule, qz_time deadline, qz_time now);
// The entry the send step serves next on a side, in the send order: audio,
// data, video and pc in turn (rr counts 1 to 7), low-priority data,
// bandwidth tests, then the min-bw filler when it is due. It stays peeked
// until its packet is released.
tx_entry *tunnel_queue_next_entry(bool lan, bool min_bw, int *rr);
// The send step; timer_tunnel is the endpoint whose timer ended the wait.
void tunnel_queue_send_step(const tx_schedule *schedule, tunnel_rec *timer_tunnel, int *rr_wan, int *rr_lan);
