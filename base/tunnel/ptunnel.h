#pragma once
// One endpoint of the tunnel protocol: the TCP-like handshake dressed as a
// TLS hello exchange, path-MTU probing on UDP, handshake retransmission,
// loss, reorder and round-trip accounting, and in state DATA the packing of
// inner IPv4 packets into outer packets and their unpacking. It owns no
// thread and no socket; one thread calls it. Nothing is allocated after
// creation except through the alloc_packet callback.

#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/tunnel/ptunnel_packet.h"
#include "base/tunnel/ptunnel_stats.h"

struct ptunnel;

enum {
  TUNNELLED_PACKET_SIZE = 1600,  // the largest buffer alloc_packet serves
  PTUNNEL_MIN_MTU = 576,
  PTUNNEL_MAX_MTU = 1500,
  PTUNNEL_ID_SIZE = 36,
  PTUNNEL_WINDOW_SIZE = 524288,
};

struct ptunnel_callbacks {
  // Fills the handle with a buffer of at least size bytes (at most
  // TUNNELLED_PACKET_SIZE), or leaves it empty (no data) when none is free.
  void (*alloc_packet)(ptunnel_packet *out, ptunnel *ps, int32_t size);
  void (*free_packet)(ptunnel *ps, ptunnel_packet *packet);
  void (*connection_reset)(ptunnel *ps);  // optional
};

struct ptunnel_config {
  debug_output *log_ctx;
  char debug_prefix[256];
  uint32_t tunnel_type;  // ptunnel_type
  char hello_marker[29];
  char id[PTUNNEL_ID_SIZE];
  bool is_server;
  uint32_t local_addr;  // network order
  uint8_t tos;
  bool no_window_limit;
  bool no_checksum;
  qz_dur retransmit_interval;  // 0: the attempt number times 1 s
  uint16_t src_port_base;
  uint16_t src_port_range;
  qz_sock_addr peer_addr;  // a server without a valid peer waits for any
  qz_dur heartbeat_interval;  // 0: 9 s
  qz_sock_addr proxy_target;  // type 1: when valid, asked of a SOCKS4 proxy
};

enum tunnel_state {
  TUNNEL_STATE_NEW,
  TUNNEL_STATE_LISTENING,
  TUNNEL_STATE_CONNECTING,
  TUNNEL_STATE_SYN_SENT,
  TUNNEL_STATE_SYN_RECEIVED,
  TUNNEL_STATE_SYN_ACK_SENT,
  TUNNEL_STATE_SYN_ACK_RECEIVED,
  TUNNEL_STATE_PROXY_REQUEST_SENT,
  TUNNEL_STATE_PROXY_REPLY_RECEIVED,
  TUNNEL_STATE_CLIENT_HELLO_SENT,
  TUNNEL_STATE_CLIENT_HELLO_RECEIVED,
  TUNNEL_STATE_SERVER_HELLO_SENT,
  TUNNEL_STATE_SERVER_HELLO_RECEIVED,
  TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT,
  TUNNEL_STATE_DATA,
  TUNNEL_STATE_RESET,
  TUNNEL_STATE_RESET_ACK,
  TUNNEL_STATE_RESET_SENT,
};
const char *ptunnel_state_name(int state);

#pragma pack(push, 1)
struct ptunnel_debug_info {
  uint32_t item_overhead;
  uint16_t syn_mss;
  uint8_t syn_window_shift;
  uint8_t spare1;
  uint16_t syn_ack_mss;
  uint8_t syn_ack_window_shift;
  uint8_t spare2;
  uint8_t client_hello[152];
  uint8_t spare3[4];
  uint8_t server_hello[79];
  uint8_t server_ccs_id[47];
  uint8_t client_ccs_id[47];
  uint8_t spare4;
  uint16_t ip_id;
  uint32_t next_seq_number;
  uint32_t ack_number;
  uint32_t free_window;
};
#pragma pack(pop)
static_assert(sizeof(ptunnel_debug_info) == 356, "356 bytes");

ptunnel *ptunnel_create(const ptunnel_callbacks *cbs);
ptunnel *ptunnel_create_no_reassembly(const ptunnel_callbacks *cbs);
void ptunnel_destroy(ptunnel *ps);
void ptunnel_init(ptunnel *ps, const ptunnel_config *config);
void ptunnel_reset(ptunnel *ps);
void ptunnel_reset_tunnel(ptunnel *ps);
bool ptunnel_is_valid(const ptunnel *ps);

// Produces at most one outer packet into *out (1), else 0. Handles taken
// from *waiting leave the chain and belong to the endpoint.
int ptunnel_send(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out);
int ptunnel_create_rst(ptunnel *ps, ptunnel_packet *out);
// 0: now; -1: nothing to send.
qz_time ptunnel_next_send_time(ptunnel *ps);
bool ptunnel_have_buffered_fragment(const ptunnel *ps);
// In DATA: the send window has no room for the largest outer packet's
// payload. Data then waits in the caller's chain (ptunnel_send takes none
// of it and returns 0) until the peer acknowledges more; acknowledgements
// still leave, so two full windows never wait on each other.
bool ptunnel_window_full(const ptunnel *ps);

// 1 when the packet was consumed (released or reused), 0 when rejected (the
// caller keeps it). Inner packets fill the empty handles of the out chain
// from its head; what the last call filled is emptied first, up to and
// including the first empty handle (the ones behind it must be empty).
int ptunnel_received(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out);
int ptunnel_reduce_mtu(ptunnel *ps, int32_t mtu);
bool ptunnel_DEBUG_ONLY_untunnel_data(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out);

bool ptunnel_set_src_port(ptunnel *ps, uint16_t port);
bool ptunnel_allow_dst_port_update(const ptunnel *ps);
bool ptunnel_update_dst_port(ptunnel *ps, uint16_t port);
uint32_t ptunnel_get_saddr(const ptunnel *ps);
uint32_t ptunnel_get_daddr(const ptunnel *ps);
uint16_t ptunnel_get_src_port(const ptunnel *ps);
uint16_t ptunnel_get_dst_port(const ptunnel *ps);
uint32_t ptunnel_get_tunnel_type(const ptunnel *ps);
uint8_t ptunnel_get_ip_protocol(const ptunnel *ps);
const char *ptunnel_get_id(const ptunnel *ps);
const char *ptunnel_get_peer_id(const ptunnel *ps);
bool ptunnel_is_server(const ptunnel *ps);
bool ptunnel_is_connected(const ptunnel *ps);
int32_t ptunnel_get_mtu(const ptunnel *ps);
const char *ptunnel_get_debug_prefix(const ptunnel *ps);
int ptunnel_get_state(const ptunnel *ps);
void ptunnel_get_debug_info(const ptunnel *ps, ptunnel_debug_info *info);
void ptunnel_get_stats(const ptunnel *ps, ptunnel_stats *stats);
void ptunnel_get_bucketed_stats(ptunnel *ps, int64_t *first_bucket, int32_t *reset_count,
                                ptunnel_stats_bucket *buckets, int32_t *count);
void ptunnel_reset_bucketed_stats(ptunnel *ps);
