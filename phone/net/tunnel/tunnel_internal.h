#pragma once
// The engine's one record, shared by the engine, its queues and its
// buffers. Plain data in static storage: no destructor runs at exit while
// the Tunnel thread may still be working.

#include <atomic>

#include "base/qzc/debug/debug.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop.h"
#include "base/tunnel/ptunnel.h"
#include "base/tunnel/ptunnel_stats.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_queue.h"

struct tunnel_rec {
  bool is_local;
  ptunnel *ps;
  int reset_count;
  // Statistics lines: -1 until the tunnel has sent something worth counting.
  int64_t report_count;
  int fast_reports_left;
  qz_time next_report_time;
  ptunnel_stats last_counters;
  qz_time last_report_time;
};

struct min_bw_rec {
  int64_t bits_per_second;
  int tunnel_idx;
  tunnel_rec *tunnel;
  int64_t requested_rate;
  int requested_tunnel_idx;
  qz_time start_time;
  int64_t bytes;
};

struct pacing_slot {
  int count;
  qz_dur min_delay, max_delay, total_delay;
  int min_length, max_length;
  int64_t total_length;
};

struct pacing_stats_rec {
  qz_time last_report;
  pacing_slot queue[TX_PACKET_TYPES];
};

struct tunnel_transport {
  uint32_t type;
  tunnel_transport_ops ops;
};

struct tunnel_engine_rec {
  os_lock state_lock;
  os_lock send_lock;
  // Read without the send lock by senders deciding how long to wait for it.
  std::atomic<bool> send_lock_timeout;
  int tunnel_state;
  int event_fd;
  tunnel_config active;
  tunnel_config requested;
  bool request_pending;
  tunnel_transport transport;
  tunnel_rec stbc;
  tunnel_rec media[MEDIA_TUNNEL_COUNT];
  uint16_t local_media_port;
  pacing_rec wan, lan;
  pacing_stats_rec pacing_stats;
  min_bw_rec min_bw;
  int drop_counters[TX_PACKET_TYPES];
  os_lock capture_lock;
  debug_ratelimit log_limiter;
  qzloop *qzinki_loop;
  tunnel_event_cb event_cb;
};

extern tunnel_engine_rec tunnel_engine;
extern int tunnel_queue_event_fd;
// True on the Tunnel thread: what it queues itself is seen by its next
// pass without a wake-up through the queue descriptor.
extern thread_local bool tunnel_engine_thread;

// Helpers the queues use from the engine.
void tunnel_report_event(int event);
// Outer packets of one send step, in the order made, for the socket they
// share: the transport's for the STBC tunnel, the UDP socket for media.
enum : int { TUNNEL_OUTER_RUN = 8 };
struct tunnel_outer_run {
  int n = 0;
  tunnel_rec *tunnel[TUNNEL_OUTER_RUN];
  ptunnel_packet packet[TUNNEL_OUTER_RUN];
};
// Adds an outer packet, first sending the run when it is full or for the
// other socket; false when that send met a socket error (the transport
// error has then been handled). Send lock held, as to the flush.
bool tunnel_outer_run_add(tunnel_outer_run *run, tunnel_rec *tunnel, ptunnel_packet *outer);
// Sends the run in as few system calls as its socket allows, captures and
// counts what went, frees every packet; false on a socket error (handled).
bool tunnel_outer_run_flush(tunnel_outer_run *run);
tunnel_rec *tunnel_rec_by_index(int tunnel_idx);
// Reads the UDP socket's port and reports a change (Tunnel thread).
void tunnel_update_local_media_port();
// Writes 1 to an event descriptor; a full descriptor is already signalled.
bool tunnel_signal(int fd);

// Endpoint input of any tunnel: the packet goes to its endpoint, inner
// packets to the stack's interface (Tunnel thread).
void tunnel_endpoint_input(tunnel_rec *tunnel, ptunnel_packet *packet);

// Media tunnels on the Tunnel thread. Configure with the state lock held;
// an offered outer packet from the UDP socket is taken (true) or left to the
// caller; after input and with the send lock held, a connected endpoint
// makes its tunnel CONNECTED; a reset counts towards FAILED.
void tunnel_media_configure();
bool tunnel_media_offer(ptunnel_packet *packet);
void tunnel_media_after_input(tunnel_rec *tunnel);
void tunnel_media_connection_reset(ptunnel *ps);
// Every media tunnel back to IDLE with no request (engine destroyed).
void tunnel_media_forget();
